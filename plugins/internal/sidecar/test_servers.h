// Loopback servers for the kit's tests: one that records what it receives,
// one that holds every request until it goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/internal/testing/loopback_server.h"

namespace sidecar_test {

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
};

// Header values under `name`, matched exactly as the name arrived.
inline std::vector<std::string> exactHeader(const Received& r, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : r.headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

inline bool hasHeader(const Received& r, const std::string& name) {
  return r.headers.count(name) > 0;
}

// A server that records every request and answers with a chosen status.
class RecordingServer {
 public:
  RecordingServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.body, req.headers});
      res.status = status_;
      if (!reply_.empty()) res.set_content(reply_, "text/plain");
    };
    server_.server().Post(".*", handle);
    server_.server().Get(".*", handle);
    // One request per connection, so that stopping never waits for an idle
    // kept-alive connection to time out.
    server_.server().set_keep_alive_max_count(1);
    server_.Start();
  }

  std::string url() const { return server_.url(); }
  void Answer(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::vector<Received> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The one request received so far; fails the test otherwise.
  Received only() {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Received{} : all.front();
  }

 private:
  std::mutex mu_;
  std::vector<Received> requests_;
  int status_ = 200;
  std::string reply_;
  testing_support::LoopbackServer server_;
};

// A server that accepts requests and holds each one until the server goes away.
class HangingServer {
 public:
  HangingServer() {
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    });
    server_.Start();
  }
  ~HangingServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  std::string url() const { return server_.url(); }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int entered_ = 0;
  testing_support::LoopbackServer server_;
};

// A loopback URL on which nothing listens (the server is gone again).
inline std::string closedURL() {
  testing_support::LoopbackServer gone;
  gone.Start();
  std::string url = gone.url();
  gone.Stop();
  return url;
}

}  // namespace sidecar_test
