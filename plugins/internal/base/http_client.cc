#include "plugins/internal/base/http_client.h"

#include <string_view>
#include <utility>

#include "plugins/internal/base/http_pool.h"
#include "plugins/internal/base/http_syntax.h"
#include "plugins/internal/base/http_transfer.h"

namespace base {
namespace {

// Refuses what would change the request's meaning on the wire. Neither the
// value nor an invalid name goes into the message: either may be a secret.
Status CheckRequest(const HttpRequest& request) {
  if (!IsHttpToken(request.method)) return Fail("invalid HTTP method");
  for (const auto& [name, value] : request.headers.entries()) {
    if (!IsHttpToken(name)) return Fail("invalid HTTP header field name");
    if (!IsHttpFieldValue(value))
      return Fail("invalid HTTP header field value for \"" + name + "\"");
  }
  return {};
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), pool_(std::make_unique<http_internal::ConnectionPool>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(HttpRequest request) const {
  using std::chrono::milliseconds;
  const Context& ctx = request.context;
  if (ctx.Cancelled()) return Fail(CancelledError());

  // The overall limit is the sooner of the client's and the context's.
  http_internal::TimeLimit limit;
  limit.start = Context::Clock::now();
  limit.client_timeout = timeout_;
  limit.limit_ms = timeout_.count() > 0 ? static_cast<long>(timeout_.count()) : 0;
  if (const auto deadline = ctx.deadline()) {
    if (limit.start >= *deadline) return Fail(DeadlineExceededError());
    const auto left = std::chrono::ceil<milliseconds>(*deadline - limit.start).count();
    if (limit.limit_ms == 0 || left < limit.limit_ms) {
      limit.limit_ms = static_cast<long>(left);
      limit.deadline_governs = true;
    }
  }

  if (pool_->init() != CURLE_OK) {
    return Fail(Error::Wrap("initialize libcurl", Error(curl_easy_strerror(pool_->init()))));
  }
  if (request.method.empty()) request.method = "GET";
  if (Status checked = CheckRequest(request); !checked) return Fail(std::move(checked).error());

  std::unique_ptr<http_internal::Slot> slot = pool_->Take(request.url);
  if (!slot) return Fail("create curl handle");
  auto transfer =
      std::make_unique<http_internal::Transfer>(*pool_, std::move(slot), std::move(request), limit);
  if (Status started = transfer->Start(); !started) return Fail(std::move(started).error());
  if (Status head = transfer->AwaitHead(); !head) return Fail(std::move(head).error());

  HttpResponse response;
  response.status = transfer->status();
  response.headers = transfer->TakeHeaders();
  response.body = HttpBody(std::move(transfer));
  return response;
}

HttpClient& DefaultHttpClient() {
  // Never destroyed, so that a thread still sending at exit finds it intact.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace base
