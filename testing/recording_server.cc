/*
 * Serves GET and POST through one handler that stores a copy of the request, waits if told to
 * hold, and then answers with the reply set at that moment. The handler runs on the server's
 * threads and shares the record, the reply and the hold flags with the test's calls under mu_. One
 * condition variable carries two signals: a request has arrived, and the hold is over.
 */
#include "testing/recording_server.h"

#include <chrono>
#include <utility>

#include "testing/fixture_failure.h"

namespace testing_support {

std::vector<std::string> RecordedRequest::Header(const std::string& name) const {
  std::vector<std::string> values;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::vector<std::string> RecordedRequest::ExactHeader(const std::string& name) const {
  std::vector<std::string> values;
  // The map's own lookup ignores case, so this compares the stored names byte for byte: "x-id"
  // does not find "X-Id".
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string RecordedRequest::HeaderValue(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

RecordedRequest RecordOf(const httplib::Request& req) {
  return {req.method, req.target, req.body, req.headers};
}

RecordingServer::RecordingServer() : server_(std::nullopt, KeepAlive{.max_requests = 1}) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back(RecordOf(req));
    // Held handlers and WaitForRequest() sleep on the same variable; waking just one could pick a
    // held handler and leave the test asleep.
    cv_.notify_all();
    // The wait gives up mu_, so the test can read requests or call Release() meanwhile. The reply
    // is read afterwards, so an Answer() made during the hold applies to this request. After 60
    // seconds it is answered even without a release.
    if (hold_) cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    res.status = status_;
    if (!content_type_.empty() || !body_.empty()) res.set_content(body_, content_type_);
  };
  // Every path, decoded line breaks included.
  server_.server().Get("[\\s\\S]*", handle);
  server_.server().Post("[\\s\\S]*", handle);
  if (base::Status started = server_.Start(); !started) {
    FixtureFailure("recording server: " + started.error().message());
  }
}

RecordingServer::~RecordingServer() {
  Release();
  server_.Stop();
}

void RecordingServer::Answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void RecordingServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void RecordingServer::Release() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back, so a Hold() after it no longer makes requests wait.
    released_ = true;
  }
  cv_.notify_all();
}

bool RecordingServer::WaitForRequest() const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !requests_.empty(); });
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string ClosedURL() {
  LoopbackServer gone;
  if (base::Status started = gone.Start(); !started) {
    FixtureFailure("closed URL: " + started.error().message());
  }
  // Taken while the server runs, so the URL names the port it really had.
  std::string url = gone.url();
  gone.Stop();
  return url;
}

}  // namespace testing_support
