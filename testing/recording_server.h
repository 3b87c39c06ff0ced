// A loopback server that records every request it receives and answers each
// with the reply set last; it can also hold requests until released.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

namespace testing_support {

// One request as a server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: raw path and query
  std::string body;
  httplib::Headers headers;

  // Values under `name` (matched without regard to case).
  std::vector<std::string> Header(const std::string& name) const;
  // Values under `name` matched exactly as the name arrived on the wire.
  std::vector<std::string> ExactHeader(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // The first value under `name` (without regard to case), or "".
  std::string HeaderValue(const std::string& name) const;
};

RecordedRequest RecordOf(const httplib::Request& req);

class RecordingServer {
 public:
  // Serves at once, on a loopback port the system picks; one request per
  // connection, so that no idle kept-alive connection holds up the stop.
  RecordingServer();
  ~RecordingServer();  // releases held requests, then stops
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url() const { return server_.url(); }
  // The status, body and Content-Type of every later answer; with neither a
  // body nor a type the answer carries no Content-Type at all.
  void Answer(int status, std::string body = "", std::string content_type = "");
  // Requests wait inside the handler until Release() or the end of the server.
  void Hold();
  void Release();
  // True once a request has arrived, within a generous bound.
  bool WaitForRequest() const;

  std::vector<RecordedRequest> requests() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_;
  std::string content_type_;
  bool hold_ = false;
  bool released_ = false;
  LoopbackServer server_;
};

// A loopback URL on which nothing listens.
std::string ClosedURL();

}  // namespace testing_support
