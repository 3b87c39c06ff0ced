// libcurl takes the URL apart for each request and copies its query for the
// request line; libcurl 7.88 ignores a failure of that copy and sends the
// request without the query. This executable gives libcurl an allocator that
// can fail one chosen allocation (it must be set before libcurl's first use,
// so it has a process of its own), fails each allocation of a request in
// turn, and checks that the client never reports an answer to a request that
// went out other than asked as the answer to the request it was asked to send.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "plugins/internal/base/http_client.h"
#include "testing/recording_server.h"

namespace {

// The allocation that fails, counting from 1 since the count was reset;
// 0: none.
std::atomic<long> failing{0};
std::atomic<long> allocations{0};

bool Fails() { return ++allocations == failing.load(); }
void* Allocate(std::size_t size) { return Fails() ? nullptr : std::malloc(size); }
void* Reallocate(void* p, std::size_t size) { return Fails() ? nullptr : std::realloc(p, size); }
void* AllocateZeroed(std::size_t n, std::size_t size) {
  return Fails() ? nullptr : std::calloc(n, size);
}
char* Copy(const char* text) {
  if (Fails()) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void Release(void* p) { std::free(p); }

struct Allocator {
  Allocator() {
    installed = curl_global_init_mem(CURL_GLOBAL_DEFAULT, Allocate, Release, Reallocate, Copy,
                                     AllocateZeroed) == CURLE_OK;
  }
  bool installed = false;
};
Allocator allocator [[gnu::init_priority(101)]];

TEST(LostQuery, NoAllocationThatFailsMakesAnotherRequestsAnswerTheAnswer) {
  ASSERT_TRUE(allocator.installed);
  testing_support::RecordingServer server;
  server.Answer(200, "[]", "application/json");
  const base::HttpClient client;
  const std::string target = "/page?after_id=42&order=asc";
  int lost = 0;
  for (const char* method : {"GET", "POST"}) {
    base::HttpRequest request;
    request.method = method;
    request.url = server.url() + target;
    if (std::strcmp(method, "POST") == 0) request.body = "{}";
    // A clean request counts the allocations of one.
    allocations = 0;
    base::Result<base::HttpResponse> clean = client.Do(request);
    ASSERT_TRUE(clean) << clean.error().message();
    clean->body.Close();
    const long points = allocations.load();
    for (long point = 1; point <= points; ++point) {
      SCOPED_TRACE(std::string(method) + ", allocation " + std::to_string(point) + " of " +
                   std::to_string(points) + " fails");
      server.Clear();
      allocations = 0;
      failing = point;
      base::Result<base::HttpResponse> answer = client.Do(request);
      failing = 0;
      const auto seen = server.requests();
      if (answer) {
        answer->body.Close();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, target);
      } else if (!seen.empty() && seen.back().target != target) {
        ++lost;
        EXPECT_EQ(seen.back().target, "/page");
        EXPECT_EQ(answer.error().message(), "request sent without its query");
      }
    }
  }
  std::cout << "requests that went out without their query: " << lost << std::endl;
}

}  // namespace
