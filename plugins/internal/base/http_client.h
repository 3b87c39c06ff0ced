// HTTP client over libcurl, safe to share between threads.
//
// One client keeps one pool of kept-alive connections, TLS sessions and DNS
// answers for every thread that uses it. Each request makes exactly one
// attempt (redirects to http and https followed, at most 10), ends at once
// when its context's stop fires, and ends with a time-out error when the
// client's overall limit or the context's deadline passes, whichever is
// sooner. A request with a body is sent again whole on 301, 302, 307 and
// 308, and followed with a GET on 303. An Authorization header and the URL's
// credentials go only to the scheme, host and port first asked. Response
// heads are read up to a fixed size. No cookies are kept. The trust store is
// the system's, or SSL_CERT_FILE / SSL_CERT_DIR when set.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/internal/base/context.h"
#include "plugins/internal/base/error.h"

namespace base {

// Header list with replace semantics; names are kept in canonical
// capitalisation ("x-tesk-plugin" becomes "X-Tesk-Plugin").
class HttpHeaders {
 public:
  // Replaces every earlier value of `name` (compared without regard to case).
  void Set(std::string_view name, std::string_view value);
  // Adds one more value under `name`, keeping the earlier ones.
  void Add(std::string_view name, std::string_view value);
  // The first value of `name`, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "content-type" -> "Content-Type": first letter and each letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderName(std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent with its length; empty means no body
  Context context;
  // Most response body bytes to keep. 0 reads nothing. Beyond the limit the
  // transfer stops and HttpResponse::body_truncated is set.
  std::size_t body_limit = 0;
  // Never through a proxy, whatever http_proxy, https_proxy or no_proxy say.
  bool bypass_proxy = false;
};

struct HttpResponse {
  int status = 0;        // the final status, after redirects
  HttpHeaders headers;   // headers of the final response
  std::string body;      // at most body_limit bytes, only for 2xx statuses
  bool body_truncated = false;  // the body went on past body_limit
};

class HttpClient {
 public:
  // `timeout` is the overall limit per request, redirects and body included;
  // zero means no limit of the client's own.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and returns the final response for any status, or the
  // transport's error (connection, TLS, redirect, time-out, cancellation).
  // A cancellation error satisfies Is(kCancelled); a time-out satisfies
  // Is(kDeadlineExceeded). Thread-safe.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  struct Shared;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

// The process-wide client for records that hold none: default settings and
// no overall limit of its own (the request's context still applies).
HttpClient& DefaultHttpClient();

}  // namespace base
