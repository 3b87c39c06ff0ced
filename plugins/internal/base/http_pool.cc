#include "plugins/internal/base/http_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace base::http_internal {
namespace {

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The part of a URL that libcurl's parser gives back, or null.
std::unique_ptr<char, void (*)(void*)> UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) text = nullptr;
  return {text, &curl_free};
}

}  // namespace

std::string OriginKey(std::string_view url) {
  // One spelling of the origin, as libcurl connects to it: a URL spelt
  // "HTTP://127.1:080" goes where "http://127.0.0.1:80" goes.
  const std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  if (parsed &&
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    const auto scheme = UrlPart(parsed.get(), CURLUPART_SCHEME, 0);
    const auto host = UrlPart(parsed.get(), CURLUPART_HOST, 0);
    const auto port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) {
      return AsciiLower(scheme.get()) + "://" + AsciiLower(host.get()) + ":" + port.get();
    }
  }
  // What libcurl cannot parse it cannot connect to either; the text up to
  // the path stands for it.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, url.find_first_of("/?#", scheme_end + 3)));
}

namespace {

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

// curl passes values below CURL_LOCK_DATA_LAST; clamp anyway.
std::size_t LockIndex(curl_lock_data data) {
  const auto i = static_cast<std::size_t>(data);
  return i < CURL_LOCK_DATA_LAST ? i : 0;
}

// Notes where `socket` goes: the origin of the URL the slot's request is at
// now (after redirects, maybe another than it asked for), and the one it
// asked for.
void Name(Slot::Socket& socket, const Slot& slot) {
  const char* url = nullptr;
  if (curl_easy_getinfo(slot.easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return;
  }
  socket.origin = OriginKey(url);
  socket.asked_origin = slot.asked_origin;
  socket.tls = std::string_view(url).starts_with("https:");
}

// CURLOPT_OPENSOCKETFUNCTION: a connection's socket, noted in its slot with
// where it goes, so that a connection kept after a redirect is known too.
curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    Slot& slot = *static_cast<Slot*>(self);
    slot.sockets.push_back({fd});
    Name(slot.sockets.back(), slot);
  } catch (const std::bad_alloc&) {
    // No exception crosses libcurl; the connection fails instead.
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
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

// The largest TLS record payload that cannot hold an HTTP status line: an
// alert (2 bytes) with its record overhead (TLS 1.3: content type and a
// 16-byte tag; TLS 1.2 AEAD: an 8-byte nonce and the tag) fits, the
// shortest status line ("HTTP/1.1 200\r\n\r\n", 16 bytes) with the
// same overhead does not.
constexpr std::size_t kClosingRecordMax = 26;

// True when the bytes waiting on a TLS socket can only be the peer's way
// of closing: whole records, each an alert or too short to hold an answer.
// A server that drops an idle connection sends its close_notify alert,
// which TLS 1.3 dresses as application data.
bool OnlyClosingRecords(std::string_view bytes) {
  constexpr unsigned char kAlert = 21;
  constexpr unsigned char kApplicationData = 23;
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    if (bytes.size() < 5) return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    const std::size_t length =
        (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
    if (bytes.size() < 5 + length) return false;
    if (type != kAlert && !(type == kApplicationData && length <= kClosingRecordMax)) return false;
    bytes.remove_prefix(5 + length);
  }
  return true;
}

// True when a readable idle socket holds bytes of an answer nobody asked
// for, rather than only its peer's close (end of stream, a reset, or over
// TLS a closing record).
bool HoldsStrayAnswer(const Slot::Socket& socket) {
  char peek[256];
  const ssize_t n = ::recv(socket.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  if (!socket.tls) return true;
  return !OnlyClosingRecords(std::string_view(peek, static_cast<std::size_t>(n)));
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

ConnectionPool::ConnectionPool() {
  init_ = GlobalInit();
  if (init_ != CURLE_OK) return;
  trust_ = std::make_unique<TrustStore>();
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
  const std::string origin = OriginKey(url);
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
  slot->asked_origin = origin;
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
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&slot));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&slot));
  return rc;
}

void ConnectionPool::NoteConnection(Slot& slot) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(slot.easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) return;
  const auto socket = std::find_if(slot.sockets.begin(), slot.sockets.end(),
                                   [fd](const Slot::Socket& s) { return s.fd == fd; });
  if (socket == slot.sockets.end()) return;
  long version = 0;
  if (curl_easy_getinfo(slot.easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      version >= CURL_HTTP_VERSION_2_0) {
    socket->multiplexed = true;
  }
  try {
    Name(*socket, slot);
  } catch (const std::bad_alloc&) {
    // This runs as a body is closed, from a destructor: the connection
    // stays unnamed instead, so a stray answer on it is not held against
    // its origin, and the connection is still dropped for it.
    socket->origin.clear();
    socket->asked_origin.clear();
  }
}

void ConnectionPool::DropUnsolicited(Slot& slot) {
  bool condemned_all = true;
  for (const Slot::Socket& s : slot.sockets) {
    if (s.multiplexed || !Readable(s.fd)) continue;
    if (!s.origin.empty() && HoldsStrayAnswer(s)) {
      // The origin asked for is caught too: the next request to it would
      // follow the same redirect to the same peer.
      std::lock_guard lock(caught_mu_);
      for (const std::string& origin : {s.origin, s.asked_origin}) {
        if (!origin.empty() && std::find(caught_.begin(), caught_.end(), origin) == caught_.end()) {
          caught_.push_back(origin);
        }
      }
    }
    condemned_all = Condemn(s.fd) && condemned_all;
  }
  if (condemned_all) return;
  // Out of descriptors: close every connection of the slot instead.
  if (CURLM* fresh = curl_multi_init()) {
    curl_multi_cleanup(slot.multi);
    slot.multi = fresh;
  }
}

bool ConnectionPool::AnswersOutOfTurn(std::string_view url) const {
  const std::string origin = OriginKey(url);
  std::lock_guard lock(caught_mu_);
  return std::find(caught_.begin(), caught_.end(), origin) != caught_.end();
}

}  // namespace base::http_internal
