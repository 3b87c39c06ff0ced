#include "tools/pelorin-sim/host_server.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "tools/pelorin-sim/snapshot.h"

namespace pelorin_sim {
namespace {

// A plain decimal integer within int64: no sign other than "-", no space.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One value per key: a repeated key is ambiguous and refused.
base::Result<std::optional<std::string>> SingleParam(const httplib::Request& req,
                                                     const std::string& key) {
  const std::size_t n = req.get_param_value_count(key);
  if (n == 0) return std::optional<std::string>();
  if (n > 1) return base::Fail(key + " is given " + std::to_string(n) + " times");
  return std::optional<std::string>(req.get_param_value(key));
}

}  // namespace

base::Result<PageQuery> ParsePageQuery(const httplib::Request& req) {
  PageQuery q;
  std::optional<std::string> values[5];
  const char* keys[5] = {"from", "after_id", "limit", "order", "cursor"};
  for (int i = 0; i < 5; ++i) {
    auto v = SingleParam(req, keys[i]);
    if (!v) return base::Fail(v.error());
    values[i] = std::move(*v);
  }
  const auto& [from, after_id, limit, order, cursor] = values;

  if (!from) return base::Fail("from is required");
  const auto from_ms = ParseDecimal(*from);
  if (!from_ms) return base::Fail("from must be a decimal integer, not \"" + *from + "\"");
  q.from_ms = *from_ms;

  if (after_id) {
    const auto id = ParseDecimal(*after_id);
    if (!id || *id < 1) {
      return base::Fail("after_id must be a positive decimal integer, not \"" + *after_id + "\"");
    }
    q.after_id = *id;
  }
  if (limit) {
    const auto n = ParseDecimal(*limit);
    if (!n || *n < 1) return base::Fail("limit must be a positive integer, not \"" + *limit + "\"");
    q.limit = static_cast<std::size_t>(std::min<std::int64_t>(*n, kMaxPageLimit));
  }
  if (order && *order != "asc") return base::Fail("order must be asc, not \"" + *order + "\"");
  if (cursor && *cursor != "ingest") {
    return base::Fail("cursor must be ingest, not \"" + *cursor + "\"");
  }
  auto source = SingleParam(req, "source");
  if (!source) return base::Fail(source.error());
  q.source = source->value_or("");
  return q;
}

HostServer::HostServer(HostSettings settings, const DetectionStore& store, LineSink out)
    : settings_(std::move(settings)), store_(store), out_(std::move(out)) {
  httplib::Server& s = listener_.server();
  s.Get(R"(/api/plugin/detections/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) { ServePage(req, res); });
  s.Get(R"(/api/plugin/detections/([^/]+)/([^/]+)/snapshot\.jpg)",
        [this](const httplib::Request& req, httplib::Response& res) { ServeSnapshot(req, res); });
  s.Post("/api/plugin/heartbeat",
         [this](const httplib::Request& req, httplib::Response& res) { ServeHeartbeat(req, res); });
  s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      out_("host  404 " + req.method + " " + req.path + ": no such endpoint");
    }
  });
}

HostServer::~HostServer() { Stop(); }

base::Status HostServer::Start(int port) { return listener_.Start(port); }

void HostServer::Stop() { listener_.Stop(); }

std::vector<HeartbeatRecord> HostServer::Heartbeats() const {
  std::lock_guard lock(mu_);
  return {heartbeats_.begin(), heartbeats_.end()};
}

void HostServer::Refuse(const httplib::Request& req, httplib::Response& res, int status,
                        const std::string& reason) {
  res.status = status;
  nlohmann::json doc = {{"error", reason}};
  res.set_content(doc.dump(), "application/json");
  out_("host  " + std::to_string(status) + " " + req.method + " " + req.target + ": " + reason);
}

bool HostServer::Authorized(const httplib::Request& req, httplib::Response& res,
                            std::string* camera) {
  camera->clear();
  if (settings_.token.empty() && settings_.camera_tokens.empty()) return true;
  const std::string sent = req.get_header_value("Authorization");
  if (!settings_.token.empty() && sent == "Bearer " + settings_.token) return true;
  for (const auto& [id, token] : settings_.camera_tokens) {
    if (sent == "Bearer " + token) {
      *camera = id;
      return true;
    }
  }
  Refuse(req, res, 401,
         req.has_header("Authorization") ? "wrong bearer token" : "no Authorization header");
  return false;
}

bool HostServer::Granted(const httplib::Request& req, httplib::Response& res,
                         const std::string& camera) {
  std::string owner;
  if (!Authorized(req, res, &owner)) return false;
  if (owner.empty() || owner == camera) return true;
  Refuse(req, res, 403, "the token of " + owner + " is not granted camera " + camera);
  return false;
}

void HostServer::ServePage(const httplib::Request& req, httplib::Response& res) {
  const std::string camera = req.matches[1];
  if (!Granted(req, res, camera)) return;
  if (!store_.HasCamera(camera)) return Refuse(req, res, 404, "unknown camera " + camera);
  auto query = ParsePageQuery(req);
  if (!query) return Refuse(req, res, 400, query.error().message());
  const std::vector<SimDetection> page = store_.Page(camera, *query);
  res.set_content(PageJson(page), "application/json");
  if (settings_.verbose) {
    out_("host  GET " + req.target + " -> " + std::to_string(page.size()) + " detections");
  }
}

void HostServer::ServeSnapshot(const httplib::Request& req, httplib::Response& res) {
  const std::string camera = req.matches[1];
  if (!Granted(req, res, camera)) return;
  const std::string id_text = req.matches[2];
  const auto id = ParseDecimal(id_text);
  std::optional<SimDetection> d;
  if (id) d = store_.Find(camera, *id);
  if (!d) return Refuse(req, res, 404, "no detection " + id_text + " of camera " + camera);
  auto jpeg = RenderSnapshot(*d);
  if (!jpeg) return Refuse(req, res, 500, jpeg.error().message());
  res.set_content(std::move(*jpeg), "image/jpeg");
  if (settings_.verbose) {
    out_("host  GET " + req.path + " -> " + std::to_string(res.body.size()) + " bytes");
  }
}

void HostServer::ServeHeartbeat(const httplib::Request& req, httplib::Response& res) {
  std::string camera;
  if (!Authorized(req, res, &camera)) return;
  const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("ready") ||
      !doc["ready"].is_boolean() || !doc.contains("health") || !doc["health"].is_string()) {
    return Refuse(req, res, 400, "heartbeat body must be {\"ready\":bool,\"health\":text}");
  }
  HeartbeatRecord beat{camera, doc["ready"].get<bool>(), doc["health"].get<std::string>()};
  bool changed;
  {
    // Compared with the last beat of the same camera: beats of several
    // services interleave, and each service's health changes on its own.
    std::lock_guard lock(mu_);
    const auto last = last_beat_.find(camera);
    changed = last == last_beat_.end() || last->second.ready != beat.ready ||
              last->second.health != beat.health;
    last_beat_[camera] = beat;
    if (heartbeats_.size() == kKeptHeartbeats) heartbeats_.pop_front();
    heartbeats_.push_back(beat);
  }
  res.status = 204;
  if (changed || settings_.verbose) {
    out_(std::string("host  heartbeat") + (camera.empty() ? "" : " " + camera) + ": " +
         (beat.ready ? "ready" : "NOT READY") + ", \"" + beat.health + "\"");
  }
}

}  // namespace pelorin_sim
