/*
 * Replays recorded requests through libcurl and stops at the first that fails. The constructor
 * builds each request's header list once, and Run performs the transfers in order, on one handle
 * per peer. Requests are held by pointer, so the sequence must outlive the client and stay
 * unchanged.
 */
#include "bench/floor_client.h"

#include <curl/curl.h>

#include <array>

namespace bench {

struct FloorClient::Prepared {
  const FloorRequest* request = nullptr;
  curl_slist* headers = nullptr;
};

namespace {

// The headers a service request sets itself; curl adds the rest on its own.
constexpr const char* kOwnHeaders[] = {"Authorization", "Content-Type", "X-Tesk-Plugin",
                                       "X-Tesk-Delivery-Id", "X-Tesk-Signature"};

// libcurl treats a count other than the one it offered as a write error, so the full size is
// returned.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* p) {
  static_cast<std::string*>(p)->append(data, size * n);
  return size * n;
}

}  // namespace

FloorClient::FloorClient(const std::vector<FloorRequest>& sequence, std::string ca_file)
    : ca_file_(std::move(ca_file)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  prepared_.reserve(sequence.size());
  for (const FloorRequest& r : sequence) {
    Prepared p;
    p.request = &r;
    for (const char* name : kOwnHeaders) {
      if (!r.request.HasHeader(name)) continue;
      p.headers = curl_slist_append(
          p.headers, (std::string(name) + ": " + r.request.HeaderValue(name)).c_str());
    }
    // An empty value removes the header; otherwise libcurl may send Expect: 100-continue with a
    // large body and wait for the answer.
    p.headers = curl_slist_append(p.headers, "Expect:");
    prepared_.push_back(p);
  }
}

FloorClient::~FloorClient() {
  for (Prepared& p : prepared_) curl_slist_free_all(p.headers);
}

std::string FloorClient::Run() {
  std::array<CURL*, 2> easy{curl_easy_init(), curl_easy_init()};
  std::string body;
  body.reserve(1 << 20);
  for (CURL* e : easy) {
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  }
  std::string failure;
  for (const Prepared& p : prepared_) {
    const FloorRequest& r = *p.request;
    CURL* e = easy[r.peer == 0 ? 0 : 1];
    body.clear();
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, p.headers);
    if (r.request.method == "POST") {
      // The size is given because a body may hold zero bytes. libcurl does not copy the data,
      // which lives in the recording.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(r.request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.request.body.data());
    } else {
      // Resets the method, as the handle may have sent a POST before.
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status < 200 || status > 299) {
      failure = "floor request " + r.request.method + " " + r.url + ": " + curl_easy_strerror(rc) +
                " status " + std::to_string(status);
      break;
    }
  }
  for (CURL* e : easy) curl_easy_cleanup(e);
  return failure;
}

}  // namespace bench
