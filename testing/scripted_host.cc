/*
 * Plays a host over loopback HTTP: the handlers set up in the constructor record page queries and
 * snapshot paths and pick a reply from what the test has scripted. They run on the server's
 * threads while the test adds replies and reads the records, so both sides take mu_. A reply is
 * chosen when its request arrives, so a test can go on scripting while the host serves.
 */
#include "testing/scripted_host.h"

#include <utility>

#include "testing/fixture_failure.h"

namespace testing_support {

ScriptedHost::ScriptedHost() {
  auto& s = server_.server();
  s.Get(R"(/api/plugin/detections/[^/]+)",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          ScriptedPageRequest page{req.get_param_value("from"), std::nullopt,
                                   req.get_param_value("limit")};
          if (req.has_param("after_id")) page.after_id = req.get_param_value("after_id");
          // The count of pages recorded so far is the index of the next reply, so this request is
          // recorded only after the choice. With two replies scripted, the third request finds a
          // count of 2 and gets later_pages_. A reply added after its turn has passed is not
          // served.
          const ScriptedReply& reply =
              page_requests_.size() < pages_.size() ? pages_[page_requests_.size()] : later_pages_;
          page_requests_.push_back(std::move(page));
          res.status = reply.status;
          res.set_content(reply.body, reply.content_type);
        });
  // The page route does not take these paths: its last part stops at a slash and the pattern must
  // match the whole path.
  s.Get(R"(/api/plugin/detections/[^/]+/.+)",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          snapshot_requests_.push_back(req.path);
          const auto found = snapshots_.find(req.path);
          const ScriptedReply& reply = found != snapshots_.end() ? found->second : other_snapshots_;
          res.status = reply.status;
          res.set_content(reply.body, reply.content_type);
        });
  s.Post("/api/plugin/heartbeat",
         [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  if (base::Status started = server_.Start(); !started) {
    FixtureFailure("scripted host: " + started.error().message());
  }
}

void ScriptedHost::AddReply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  pages_.push_back(std::move(reply));
}

void ScriptedHost::SetLaterPages(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  later_pages_ = std::move(reply);
}

void ScriptedHost::AddSnapshot(const std::string& path, std::string jpeg) {
  std::lock_guard lock(mu_);
  // A second snapshot for the same path replaces the first.
  snapshots_[path] = ScriptedReply{200, std::move(jpeg), "image/jpeg"};
}

void ScriptedHost::SetOtherSnapshots(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  other_snapshots_ = std::move(reply);
}

std::vector<ScriptedPageRequest> ScriptedHost::PageRequests() const {
  std::lock_guard lock(mu_);
  return page_requests_;
}

std::vector<std::string> ScriptedHost::SnapshotRequests() const {
  std::lock_guard lock(mu_);
  return snapshot_requests_;
}

}  // namespace testing_support
