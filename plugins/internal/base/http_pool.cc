#include "plugins/internal/base/http_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace base::http_internal {
namespace {

// "scheme://authority" of a checked URL: what a kept-alive connection is
// for, as far as choosing a slot goes.
std::string_view OriginOf(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

// As many origins as a slot's connection cache keeps connections.
constexpr std::size_t kRememberedOrigins = 4;

void Remember(std::vector<std::string>& origins, std::string_view origin) {
  const auto known = std::find(origins.begin(), origins.end(), origin);
  if (known != origins.end()) {
    std::rotate(origins.begin(), known, known + 1);
    return;
  }
  if (origins.size() == kRememberedOrigins) origins.pop_back();
  origins.insert(origins.begin(), std::string(origin));
}

CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// True when `dir` holds certificates under their subject hash ("1a2b3c4d.0"),
// as OpenSSL's directory lookup needs them.
bool IsHashedDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name.size() >= 10 && name[8] == '.' &&
        name.find_first_not_of("0123456789abcdef") == 8 &&
        name.find_first_not_of("0123456789", 9) == std::string_view::npos) {
      hashed = true;
      break;
    }
  }
  ::closedir(d);
  return hashed;
}

// curl passes values below CURL_LOCK_DATA_LAST; clamp anyway.
std::size_t LockIndex(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

// CURLOPT_OPENSOCKETFUNCTION: a connection's socket, noted in its slot.
curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Slot*>(self)->sockets.push_back({fd});
  return fd;
}

// CURLOPT_CLOSESOCKETFUNCTION. A connection keeps the callback it was opened
// with, so this runs for every socket OpenSocket made, whatever the easy
// handle's options are by then.
int CloseSocket(void* self, curl_socket_t fd) {
  std::vector<Slot::Socket>& sockets = static_cast<Slot*>(self)->sockets;
  std::erase_if(sockets, [fd](const Slot::Socket& s) { return s.fd == fd; });
  return ::close(fd);
}

// True when `fd` has bytes to read, or its peer closed or reset it.
bool Readable(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Makes `fd` read as closed by its peer, so that libcurl's check of a kept
// connection before its reuse finds it dead and closes it. libcurl has no
// call that closes one cached connection, and closing the descriptor under
// it would let the number be reused by another file.
bool Condemn(int fd) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  ::close(pair[1]);
  const bool replaced = ::dup3(pair[0], fd, O_CLOEXEC) == fd;
  ::close(pair[0]);
  return replaced;
}

}  // namespace

Slot::~Slot() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// The trust store of every TLS connection of one client. curl parses its CA
// bundle anew into each connection's SSL_CTX (its CA cache does not apply
// when a CA directory is set too, as it is by default), which costs some
// milliseconds of CPU and about half a megabyte per connection for the
// system bundle; one store, parsed once and referenced by every connection,
// costs that once.
struct ConnectionPool::Trust {
  std::string ca_file;  // parsed whole when the first connection needs it
  std::vector<std::string> ca_dirs;  // hashed directories: certificates read on demand
  // True when curl runs on the OpenSSL this file is built against, so that
  // the SSL_CTX it hands to OnSslCtx is one we may touch.
  bool own = false;

  std::mutex mu;
  X509_STORE* store = nullptr;  // guarded by mu; made at the first TLS connection
  std::mutex verify_mu;         // held while a chain is verified against `store`

  // SSL_CERT_FILE and SSL_CERT_DIR when set, as other programs read them.
  // Without SSL_CERT_FILE, the system's hashed certificate directory serves
  // where there is one: a connection then reads only the certificates its
  // chain needs (about 1 KiB each) instead of the whole parsed bundle (some
  // 900 KiB for 144 certificates) that an idle process would keep.
  Trust() {
    const std::string env_file = EnvOrEmpty("SSL_CERT_FILE");
    const std::string env_dir = EnvOrEmpty("SSL_CERT_DIR");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    own = info != nullptr && info->ssl_version != nullptr &&
          std::string_view(info->ssl_version) ==
              std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
    // curl's own locations, for what the environment does not name.
    std::string system_file, system_dir;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
        system_file = path;
      }
      path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) {
        system_dir = path;
      }
      curl_easy_cleanup(probe);
    }
    if (!own) {
      // curl loads the locations itself.
      ca_file = env_file.empty() ? system_file : env_file;
      if (!env_dir.empty() || !system_dir.empty()) ca_dirs = {env_dir.empty() ? system_dir : env_dir};
      return;
    }
    const bool system_hashed = !system_dir.empty() && IsHashedDirectory(system_dir);
    ca_file = !env_file.empty() ? env_file : system_hashed ? std::string() : system_file;
    if (!env_dir.empty()) ca_dirs.push_back(env_dir);
    if (!system_dir.empty() && (env_dir.empty() || env_file.empty())) ca_dirs.push_back(system_dir);
  }
  ~Trust() { X509_STORE_free(store); }

  // Same locations and verification flags as curl's own store (`model`).
  // Null when a location cannot be loaded; the next connection tries again,
  // as curl would.
  X509_STORE* Store(X509_STORE* model) {
    std::lock_guard lock(mu);
    if (store != nullptr) return store;
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr) return nullptr;
    bool ok = X509_VERIFY_PARAM_set1(X509_STORE_get0_param(fresh), X509_STORE_get0_param(model)) == 1;
    if (ok && !ca_file.empty()) ok = X509_STORE_load_file(fresh, ca_file.c_str()) == 1;
    for (const std::string& dir : ca_dirs) {
      if (ok) ok = X509_STORE_load_path(fresh, dir.c_str()) == 1;
    }
    if (!ok) {
      ERR_clear_error();
      X509_STORE_free(fresh);
      return nullptr;
    }
    store = fresh;
    return store;
  }

  // Verifies a peer's chain against the shared store, one chain at a time.
  // A directory lookup adds the certificates it reads to the store while it
  // verifies, and OpenSSL 3.0 does not guard all of that against a second
  // thread verifying at the same moment (the heartbeat and a pass do).
  static int Verify(X509_STORE_CTX* chain, void* self) {
    std::lock_guard lock(static_cast<Trust*>(self)->verify_mu);
    return X509_verify_cert(chain);
  }

  // CURLOPT_SSL_CTX_FUNCTION: curl calls it for each new TLS connection once
  // every other TLS option is applied.
  static CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* self) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = static_cast<Trust*>(self)->Store(SSL_CTX_get_cert_store(ctx));
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);  // takes its own reference
    SSL_CTX_set_cert_verify_callback(ctx, &Verify, self);
    return CURLE_OK;
  }
};

ConnectionPool::ConnectionPool() {
  init_ = GlobalInit();
  if (init_ != CURLE_OK) return;
  trust_ = std::make_unique<Trust>();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// Easy handles must be gone before the share they use.
ConnectionPool::~ConnectionPool() {
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void ConnectionPool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionPool*>(self)->locks_[LockIndex(data)].lock();
}

void ConnectionPool::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionPool*>(self)->locks_[LockIndex(data)].unlock();
}

std::unique_ptr<Slot> ConnectionPool::Take(std::string_view url) {
  const std::string_view origin = OriginOf(url);
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      auto chosen = std::prev(idle_.end());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        const std::vector<std::string>& seen = (*it)->origins;
        if (std::find(seen.begin(), seen.end(), origin) != seen.end()) {
          chosen = std::prev(it.base());
          break;
        }
      }
      slot = std::move(*chosen);
      idle_.erase(chosen);
    }
  }
  if (!slot) {
    slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
    // curl_easy_reset keeps the share.
    if (share_ != nullptr) curl_easy_setopt(slot->easy, CURLOPT_SHARE, share_);
  }
  Remember(slot->origins, origin);
  return slot;
}

void ConnectionPool::Give(std::unique_ptr<Slot> slot) {
  curl_easy_reset(slot->easy);
  slot->window.clear();
  std::lock_guard lock(pool_mu_);
  idle_.push_back(std::move(slot));
}

CURLcode ConnectionPool::TrackSockets(CURL* easy, Slot& slot) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&slot));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&slot));
  return rc;
}

void ConnectionPool::NoteProtocol(Slot& slot) {
  long version = 0;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(slot.easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version < CURL_HTTP_VERSION_2_0 ||
      curl_easy_getinfo(slot.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) {
    return;
  }
  for (Slot::Socket& s : slot.sockets) {
    if (s.fd == fd) s.multiplexed = true;
  }
}

void ConnectionPool::DropUnsolicited(Slot& slot) {
  bool condemned_all = true;
  for (const Slot::Socket& s : slot.sockets) {
    if (!s.multiplexed && Readable(s.fd)) condemned_all = Condemn(s.fd) && condemned_all;
  }
  if (condemned_all) return;
  // Out of descriptors: close every connection of the slot instead.
  if (CURLM* fresh = curl_multi_init()) {
    curl_multi_cleanup(slot.multi);
    slot.multi = fresh;
  }
}

CURLcode ConnectionPool::ApplyTrust(CURL* easy) {
  CURLcode rc = CURLE_OK;
  auto set = [&rc, easy](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  if (trust_->own) {
    // curl loads no locations itself; OnSslCtx hands every connection the
    // client's one store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &Trust::OnSslCtx);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust_.get()));
  } else {
    if (!trust_->ca_file.empty()) set(CURLOPT_CAINFO, trust_->ca_file.c_str());
    if (!trust_->ca_dirs.empty()) set(CURLOPT_CAPATH, trust_->ca_dirs.front().c_str());
  }
  return rc;
}

}  // namespace base::http_internal
