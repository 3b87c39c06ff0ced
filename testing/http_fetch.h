// A whole answer read through a limit, for tests of the HTTP client and of
// the peers it talks to.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "plugins/internal/base/http_client.h"

namespace testing_support {

struct FetchedAnswer {
  int status = 0;
  base::HttpHeaders headers;
  std::string body;        // at most the limit's bytes
  bool truncated = false;  // the body went on past the limit
};

// Sends `request` and reads the body through `limit` bytes, as a caller that
// uses the body does. An error from sending or from reading the body.
inline base::Result<FetchedAnswer> Fetch(const base::HttpClient& client, base::HttpRequest request,
                                         std::size_t limit = std::size_t{1} << 20) {
  base::Result<base::HttpResponse> response = client.Do(std::move(request));
  if (!response) return base::Fail(std::move(response).error());
  FetchedAnswer answer;
  answer.status = response->status;
  answer.headers = std::move(response->headers);
  base::Result<bool> more = response->body.ReadUpTo(limit, answer.body);
  if (!more) return base::Fail(std::move(more).error());
  answer.truncated = *more;
  return answer;
}

}  // namespace testing_support
