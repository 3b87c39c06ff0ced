// A stand-in for the host in tests: a loopback server that records every
// request it receives and answers each with the reply set last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/internal/testing/loopback_server.h"

namespace exporter_test {

struct HostRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: raw path and query
  httplib::Headers headers;

  std::vector<std::string> header(const std::string& name) const {
    std::vector<std::string> values;
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
  }
};

class FakeHost {
 public:
  FakeHost() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      requests_.push_back({req.method, req.target, req.headers});
      cv_.notify_all();
      if (hold_) cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.status = status_;
      // The server adds no Content-Type of its own to an empty body.
      if (!contentType_.empty() || !body_.empty()) res.set_content(body_, contentType_);
    };
    // Every path, decoded line breaks included.
    server_.server().Get("[\\s\\S]*", handle);
    server_.server().Post("[\\s\\S]*", handle);
    // One request per connection: an idle kept-alive connection would hold
    // the server's stop for the keep-alive time.
    server_.server().set_keep_alive_max_count(1);
    server_.Start();
  }
  ~FakeHost() {
    Release();
    server_.Stop();
  }

  std::string url() const { return server_.url(); }

  void Answer(int status, std::string body = "", std::string contentType = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }

  // Requests wait inside the handler until Release() or the end of the host.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // True once a request has arrived, within a generous bound.
  bool WaitForRequest() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !requests_.empty(); });
  }

  std::vector<HostRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The one request received so far; fails the test otherwise.
  HostRequest only() {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? HostRequest{} : all.front();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HostRequest> requests_;
  int status_ = 200;
  std::string body_;
  std::string contentType_;
  bool hold_ = false;
  bool released_ = false;
  testing_support::LoopbackServer server_;
};

// A loopback URL on which nothing listens.
inline std::string closedURL() {
  testing_support::LoopbackServer gone;
  gone.Start();
  std::string url = gone.url();
  gone.Stop();
  return url;
}

}  // namespace exporter_test
