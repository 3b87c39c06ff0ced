// A host whose answers the test scripts: page requests get the scripted
// replies in order, then a reply that stays (an empty page unless set);
// snapshot requests get the reply set for their path, else a reply that
// stays (404 unless set); heartbeats get 200. Records the page queries and
// snapshot paths asked for. One request per connection, so that stopping
// never waits on a kept-alive connection.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

namespace testing_support {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type;
};

// The query of one page request as the host received it.
struct ScriptedPageRequest {
  std::string from;
  std::optional<std::string> after_id;  // nullopt: no after_id in the query
  std::string limit;
};

class ScriptedHost {
 public:
  ScriptedHost();  // serving on a loopback port; a failure is a fixture failure
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  std::string url() const { return server_.url(); }

  void AddPage(std::string json) { AddReply({200, std::move(json), "application/json"}); }
  void AddReply(ScriptedReply reply);
  // The reply to every page request once the scripted ones are used up.
  void SetLaterPages(ScriptedReply reply);
  void AddSnapshot(const std::string& path, std::string jpeg);
  // The reply to a snapshot request for a path without a snapshot of its own.
  void SetOtherSnapshots(ScriptedReply reply);

  std::vector<ScriptedPageRequest> PageRequests() const;
  std::vector<std::string> SnapshotRequests() const;

 private:
  mutable std::mutex mu_;
  std::vector<ScriptedReply> pages_;                          // guarded by mu_
  ScriptedReply later_pages_{200, "[]", "application/json"};  // guarded by mu_
  std::map<std::string, ScriptedReply> snapshots_;            // guarded by mu_
  ScriptedReply other_snapshots_{404, "", "text/plain"};      // guarded by mu_
  std::vector<ScriptedPageRequest> page_requests_;            // guarded by mu_
  std::vector<std::string> snapshot_requests_;                // guarded by mu_
  LoopbackServer server_{std::nullopt, {.max_requests = 1}};
};

}  // namespace testing_support
