// Internal to the HTTP client: the slots that carry requests, with their
// kept-alive connections, and what all slots share (TLS sessions, DNS
// answers, the trust store).
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/http_trust.h"

namespace base::http_internal {

// The key a kept connection's origin is known by: "scheme://host:port" as
// libcurl reads the URL (scheme and host in lower case, an IPv4 address in
// its dotted form, the port as a number, the scheme's default filled in).
std::string OriginKey(std::string_view url);

// One easy handle on a multi handle of its own. The multi handle owns the
// connection cache, so kept-alive connections stay with the slot; a slot
// carries one request at a time.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The piece of an answer's body handed to the reader; kept with the slot
  // so that its room is allocated once.
  std::string window;
  // The origins (OriginKey) of its latest requests, most recent first:
  // where its kept-alive connections go.
  std::vector<std::string> origins;
  // The origin its current request asked for.
  std::string asked_origin;
  // The sockets of its connections, open or kept alive. A socket that
  // carries HTTP/2 frames its answers by stream and may hear from its peer
  // at any time; an HTTP/1 socket must be silent between answers.
  struct Socket {
    int fd;
    bool multiplexed = false;
    // Where it goes (OriginKey), the origin asked for by the latest request
    // that led to it (another when redirected), and whether it speaks TLS.
    std::string origin{};
    std::string asked_origin{};
    bool tls = false;
  };
  std::vector<Socket> sockets;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();
};

// Connections are not shared through a share handle: libcurl documents a
// shared connection cache as unsafe for concurrent threads. Instead each
// idle slot keeps its own connections, and a request takes a slot for its
// whole run, so a connection is never used by two threads at once. Thread-safe.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The outcome of initialising libcurl; nothing works unless it is CURLE_OK.
  CURLcode init() const { return init_; }

  // An idle slot, or a new one, for a request to `url`; null when curl
  // cannot make handles. Of the idle slots, the latest given back that has
  // carried a request to the same origin, so that a connection kept alive
  // for it is used again: when the service's two threads overlap, each
  // slot's connections would otherwise wait idle until the peer closes
  // them, and every request that lands on the other slot would connect
  // (and shake hands) anew.
  std::unique_ptr<Slot> Take(std::string_view url);
  // Takes back a slot whose easy handle is detached from its multi handle.
  void Give(std::unique_ptr<Slot> slot);

  // Sets the socket callbacks of a request on `easy`, so that the slot
  // knows the sockets of its connections.
  static CURLcode TrackSockets(CURL* easy, Slot& slot);
  // Notes, on the connection that carried the slot's latest request (which
  // ended well), where it goes, whether it speaks TLS and whether it is
  // HTTP/2.
  static void NoteConnection(Slot& slot);
  // Ends every idle HTTP/1 connection of the slot that is readable: bytes
  // its peer wrote out of turn (an answer nobody asked for) or its close.
  // Such bytes would otherwise be read as the answer to the next request
  // sent on it. An origin whose peer wrote more than a close is remembered
  // (see AnswersOutOfTurn). Call only between requests.
  void DropUnsolicited(Slot& slot);
  // True once a connection to the origin of `url` was found holding bytes
  // nobody asked for. HTTP/1.1 matches answers to requests by their order
  // alone, so such a peer's second answer to one request can arrive after
  // the next request went out and be taken for its answer; only a
  // connection per request keeps its answers apart.
  bool AnswersOutOfTurn(std::string_view url) const;

  // The certificates that every TLS connection of the client trusts.
  const TrustStore& trust() const { return *trust_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  CURLcode init_ = CURLE_OK;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<TrustStore> trust_;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by pool_mu_

  mutable std::mutex caught_mu_;
  std::vector<std::string> caught_;  // origins; guarded by caught_mu_
};

}  // namespace base::http_internal
