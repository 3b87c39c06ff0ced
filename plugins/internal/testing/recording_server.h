// A loopback server that records every request it receives and answers each
// with the reply set last; it can also hold requests until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/internal/testing/loopback_server.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: raw path and query
  std::string body;
  httplib::Headers headers;

  // Values under `name` (matched without regard to case).
  std::vector<std::string> header(const std::string& name) const;
  // Values under `name` matched exactly as the name arrived on the wire.
  std::vector<std::string> exactHeader(const std::string& name) const;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class RecordingServer {
 public:
  RecordingServer();
  ~RecordingServer();  // releases held requests, then stops

  std::string url() const { return server_.url(); }
  // The status, body and Content-Type of every later answer; with neither a
  // body nor a type the answer carries no Content-Type at all.
  void Answer(int status, std::string body = "", std::string contentType = "");
  // Requests wait inside the handler until Release() or the end of the server.
  void Hold();
  void Release();
  // True once a request has arrived, within a generous bound.
  bool WaitForRequest();

  std::vector<RecordedRequest> requests() const;
  // The one request received so far; fails the test otherwise.
  RecordedRequest only() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_;
  std::string contentType_;
  bool hold_ = false;
  bool released_ = false;
  LoopbackServer server_;
};

// A loopback URL on which nothing listens.
std::string ClosedURL();

}  // namespace testing_support
