#include "plugins/internal/base/http_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&slot));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&slot));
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

}  // namespace base::http_internal
