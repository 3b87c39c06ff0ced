/*
 * Records requests on the server's threads and lets the test's thread inspect them and steer the
 * replies. The handler stores the request under mu_, wakes WaitForRequest(), waits for Release()
 * if holding is on, and then fills in the reply. One condition variable serves both waits, each
 * with its own predicate.
 */
#include "plugins/internal/testing/recording_server.h"

#include <gtest/gtest.h>

#include <utility>

namespace testing_support {

std::vector<std::string> RecordedRequest::header(const std::string& name) const {
  std::vector<std::string> values;
  // The container compares names without regard to case, so the range covers every spelling of the
  // name.
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::vector<std::string> RecordedRequest::exactHeader(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

RecordingServer::RecordingServer() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back({req.method, req.target, req.body, req.headers});
    cv_.notify_all();
    // Waiting gives up mu_, so the test can read requests or call Answer() meanwhile; the reply is
    // read afterwards and takes such a change. The bound frees the server thread if nobody
    // releases it.
    if (hold_) cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    res.status = status_;
    if (!contentType_.empty() || !body_.empty()) res.set_content(body_, contentType_);
  };
  // Every path, decoded line breaks included.
  server_.server().Get("[\\s\\S]*", handle);
  server_.server().Post("[\\s\\S]*", handle);
  // One request per connection: an idle kept-alive connection would hold
  // the server's stop for the keep-alive time.
  server_.server().set_keep_alive_max_count(1);
  // Started last, once the handlers and limits are in place.
  server_.Start();
}

RecordingServer::~RecordingServer() {
  // Must come before Stop(), which would otherwise wait for a held handler to run out its 60
  // seconds.
  Release();
  server_.Stop();
}

void RecordingServer::Answer(int status, std::string body, std::string contentType) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  contentType_ = std::move(contentType);
}

void RecordingServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void RecordingServer::Release() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back, so requests arriving after a release pass through as well.
    released_ = true;
  }
  cv_.notify_all();
}

bool RecordingServer::WaitForRequest() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !requests_.empty(); });
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest RecordingServer::only() const {
  auto all = requests();
  // A failed expectation does not end the function, hence the empty record when nothing arrived.
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? RecordedRequest{} : all.front();
}

void RecordingServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string ClosedURL() {
  // Binds a real port and gives it up again, so the URL is well formed but its listener is gone.
  LoopbackServer gone;
  gone.Start();
  std::string url = gone.url();
  gone.Stop();
  return url;
}

}  // namespace testing_support
