// HTTP client over libcurl, safe to share between threads.
//
// One client keeps one pool of kept-alive connections, TLS sessions and DNS
// answers for every thread that uses it. Each request makes exactly one
// attempt (redirects to http and https followed, at most 10), ends at once
// when its context's stop fires, and ends with a time-out error when the
// client's overall limit or the context's deadline passes, whichever is
// sooner; the limit covers the whole exchange, reading the body included.
// A request with a body is sent again whole on 301, 302, 307 and 308, and
// followed with a GET on 303. An Authorization header and the URL's
// credentials go only to the scheme, host and port first asked. Response
// heads are read up to a fixed size, and a head whose framing is in doubt
// (two lengths, an invalid length, a 101 nobody asked for) fails the
// request. A kept-alive connection is used again only while its peer has
// been silent since its last answer. A 2xx that comes while the request's
// body is still going out does not cut the body short. No cookies are kept.
// Name lookups never hold up a stop or a time limit. Proxies come from
// http_proxy, https_proxy and no_proxy, as libcurl reads them. The trust
// store is the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
#pragma once

#include <chrono>
#include <memory>

#include "plugins/internal/base/error.h"
#include "plugins/internal/base/http_message.h"

namespace base {

namespace http_internal {
class ConnectionPool;
}

class HttpClient {
 public:
  // `timeout` is the overall limit per request, redirects and body included;
  // zero means no limit of the client's own.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and returns as soon as the status line and headers of
  // the final response are in, for any status, or the transport's error
  // (connection, TLS, redirect, time-out, cancellation) when none arrived.
  // A cancellation error satisfies Is(kCancelled); a time-out satisfies
  // Is(kDeadlineExceeded). Thread-safe.
  [[nodiscard]] Result<HttpResponse> Do(HttpRequest request) const;

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<http_internal::ConnectionPool> pool_;
};

// The process-wide client for records that hold none: default settings and
// no overall limit of its own (the request's context still applies).
HttpClient& DefaultHttpClient();

}  // namespace base
