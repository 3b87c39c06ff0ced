/*
 * Answers detection pages, snapshots and heartbeats over HTTP from an in-memory feed. The
 * constructor registers the routes, and each handler checks the token, copies the settings it
 * needs under mu_ and builds its answer after releasing the lock. Tests switch the behaviour
 * through setters that take the same mutex, so a change applies to later requests while answers
 * under way keep the buffer they began with. Page requests and heartbeats are recorded even when
 * refused. Stop() must raise its flag before stopping the server, because handlers may be waiting
 * for it.
 */
#include "testing/fake_host.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

namespace testing_support {
namespace {

// A plain decimal integer within int64: no sign other than "-", no space.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t value = 0;
  // The empty test comes first because front() needs a character.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 and is
  // refused only by the end check. A value beyond int64, such as 9223372036854775808, is refused
  // by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One value per key: a repeated key is ambiguous and refused.
base::Result<std::optional<std::string>> SingleParam(const httplib::Request& req,
                                                     const std::string& key) {
  // An absent key is a success holding no value, so the caller decides whether it was required;
  // from=1&from=2 is a failure.
  const std::size_t n = req.get_param_value_count(key);
  if (n == 0) return std::optional<std::string>();
  if (n > 1) return base::Fail(key + " is given " + std::to_string(n) + " times");
  return std::optional<std::string>(req.get_param_value(key));
}

// Answers with `body` from the shared buffer, without copying it.
void SetSharedContent(httplib::Response& res, std::shared_ptr<const std::string> body,
                      const char* content_type) {
  // The size is read before the pointer moves into the lambda. The lambda then owns a share of the
  // buffer, which keeps it alive until the response is done, even if a setter replaces it
  // meanwhile.
  const std::size_t size = body->size();
  res.set_content_provider(
      size, content_type,
      [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
}

template <typename T>
void KeepLast(std::deque<T>& kept, T item, std::size_t n) {
  // Dropping the oldest item first keeps the deque at n items or fewer. It needs n above zero, and
  // callers hold the mutex that guards the deque.
  if (kept.size() == n) kept.pop_front();
  kept.push_back(std::move(item));
}

}  // namespace

base::Result<PageQuery> ParsePageQuery(const httplib::Request& req) {
  PageQuery q;
  std::optional<std::string> values[5];
  // The order must match the names bound from values below. It also decides which repeated key is
  // reported first.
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
    // The cap is applied in int64 before the cast, so limit=500 becomes 200 and a huge limit is
    // not an error.
    q.limit = static_cast<std::size_t>(
        std::min<std::int64_t>(*n, static_cast<std::int64_t>(kMaxPageLimit)));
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

FakeHost::FakeHost(std::string camera, std::string token,
                   const std::optional<ServerCertificate>& tls)
    : FakeHost(
          FakeHostOptions{.cameras = {std::move(camera)}, .token = std::move(token), .tls = tls}) {}

// The feed and the server are built from options_, not from the parameter, which has been moved
// from by then. This relies on options_ being declared before them.
FakeHost::FakeHost(FakeHostOptions options)
    : options_(std::move(options)),
      feed_(options_.cameras, options_.max_per_camera),
      server_(options_.tls, options_.keep_alive) {
  httplib::Server& s = server_.server();
  // The group matches a single path segment, so the longer snapshot path does not fall into this
  // route.
  s.Get(R"(/api/plugin/detections/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) { ServePage(req, res); });
  s.Get(R"(/api/plugin/detections/([^/]+)/([^/]+)/snapshot\.jpg)",
        [this](const httplib::Request& req, httplib::Response& res) { ServeSnapshotOf(req, res); });
  s.Post("/api/plugin/heartbeat",
         [this](const httplib::Request& req, httplib::Response& res) { ServeHeartbeat(req, res); });
  // Refuse() always writes a body, so a 404 with an empty one means that no route matched. The
  // test keeps refusals from being logged twice.
  s.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      Log("404 " + req.method + " " + req.path + ": no such endpoint");
    }
  });
}

FakeHost::~FakeHost() { Stop(); }

base::Status FakeHost::Start(int port) { return server_.Start(port); }

void FakeHost::Stop() {
  {
    // Setting the flag under the mutex means a heartbeat about to wait cannot miss the wake-up.
    // Nothing sets it back, so after a stop heartbeats no longer hang.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

// Each of the three snapshot setters clears the other two modes, which is what makes the last call
// win. A null buffer leaves no mode set and so brings back the default body.
void FakeHost::ServeSnapshot(std::shared_ptr<const std::string> jpeg) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(jpeg);
  render_ = nullptr;
  endless_snapshots_ = false;
}

void FakeHost::RenderSnapshots(SnapshotRenderer render) {
  std::lock_guard lock(mu_);
  render_ = std::move(render);
  snapshot_ = nullptr;
  endless_snapshots_ = false;
}

void FakeHost::ServeEndlessSnapshots() {
  std::lock_guard lock(mu_);
  endless_snapshots_ = true;
  render_ = nullptr;
  snapshot_ = nullptr;
}

void FakeHost::ServeFixedPage(std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  fixed_page_ = std::move(body);
}

void FakeHost::SetHeartbeatStatus(int status) {
  std::lock_guard lock(mu_);
  heartbeat_status_ = status;
}

void FakeHost::HangHeartbeats() {
  std::lock_guard lock(mu_);
  hang_heartbeats_ = true;
}

std::vector<HeartbeatRecord> FakeHost::Heartbeats() const {
  std::lock_guard lock(mu_);
  return {heartbeats_.begin(), heartbeats_.end()};
}

std::vector<std::string> FakeHost::HeartbeatBodies() const {
  std::vector<std::string> bodies;
  // Heartbeats() takes mu_ itself, so this method must not hold it. The bodies are moved out of
  // the returned copy, not out of the record.
  for (HeartbeatRecord& beat : Heartbeats()) bodies.push_back(std::move(beat.body));
  return bodies;
}

std::vector<std::string> FakeHost::PageQueries() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const PageRequest& r : page_requests_) out.push_back(r.query);
  return out;
}

// Locks separately from PageQueries(), so the two lists match index by index only if no page
// request arrives between the calls.
std::vector<std::chrono::steady_clock::time_point> FakeHost::PageQueryTimes() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const PageRequest& r : page_requests_) out.push_back(r.when);
  return out;
}

void FakeHost::Log(const std::string& line) const {
  // Handlers call this without holding mu_, so the callback may read the host's records.
  if (options_.log) options_.log(line);
}

void FakeHost::Refuse(const httplib::Request& req, httplib::Response& res, int status,
                      const std::string& reason) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", reason}}.dump(), "application/json");
  Log(std::to_string(status) + " " + req.method + " " + req.target + ": " + reason);
}

bool FakeHost::Authorized(const httplib::Request& req, httplib::Response& res,
                          std::string* camera) {
  // Cleared first, so that the shared token, or no check at all, leaves it empty, which Granted()
  // reads as access to every camera.
  camera->clear();
  if (options_.token.empty() && options_.camera_tokens.empty()) return true;
  const std::string sent = req.get_header_value("Authorization");
  // An empty shared token is skipped, so that with only camera tokens set a bare "Bearer " is not
  // compared as a match.
  if (!options_.token.empty() && sent == "Bearer " + options_.token) return true;
  // The map is walked in order of camera id, so if two cameras had the same token, the first id
  // would win.
  for (const auto& [id, token] : options_.camera_tokens) {
    if (sent == "Bearer " + token) {
      *camera = id;
      return true;
    }
  }
  Refuse(req, res, 401,
         req.has_header("Authorization") ? "wrong bearer token" : "no Authorization header");
  return false;
}

bool FakeHost::Granted(const httplib::Request& req, httplib::Response& res,
                       const std::string& camera) {
  std::string owner;
  if (!Authorized(req, res, &owner)) return false;
  if (owner.empty() || owner == camera) return true;
  Refuse(req, res, 403, "the token of " + owner + " is not granted camera " + camera);
  return false;
}

void FakeHost::ServePage(const httplib::Request& req, httplib::Response& res) {
  const std::size_t query_at = req.target.find('?');
  {
    // Recording comes before the token check, so refused requests are counted too. The query is
    // kept undecoded: a target ending in ?from=5 is stored as from=5, and one without a question
    // mark as an empty string.
    std::lock_guard lock(mu_);
    KeepLast(page_requests_,
             {query_at == std::string::npos ? std::string() : req.target.substr(query_at + 1),
              std::chrono::steady_clock::now()},
             kKept);
    // Counted once recorded, so that a request counted can be read.
    page_request_count_.fetch_add(1);
  }
  const std::string camera = req.matches[1];
  if (!Granted(req, res, camera)) return;
  std::shared_ptr<const std::string> fixed;
  {
    std::lock_guard lock(mu_);
    fixed = fixed_page_;
  }
  // A fixed page still needs a valid token, but it is sent before the camera and the query are
  // checked, so neither an unknown camera nor a bad query is refused.
  if (fixed) return SetSharedContent(res, std::move(fixed), "application/json");
  if (!feed_.HasCamera(camera)) return Refuse(req, res, 404, "unknown camera " + camera);
  auto query = ParsePageQuery(req);
  if (!query) return Refuse(req, res, 400, query.error().message());
  std::size_t count = 0;
  res.set_content(feed_.PageJson(camera, *query, &count), "application/json");
  if (options_.verbose) {
    Log("GET " + req.target + " -> " + std::to_string(count) + " detections");
  }
}

void FakeHost::ServeSnapshotOf(const httplib::Request& req, httplib::Response& res) {
  const std::string camera = req.matches[1];
  if (!Granted(req, res, camera)) return;
  const std::string id_text = req.matches[2];
  const std::optional<std::int64_t> id = ParseDecimal(id_text);
  std::shared_ptr<const std::string> shared;
  SnapshotRenderer render;
  bool endless = false;
  {
    // All three settings are copied under one lock, so a setter called meanwhile cannot leave this
    // request with a mix of two modes.
    std::lock_guard lock(mu_);
    shared = snapshot_;
    render = render_;
    endless = endless_snapshots_;
  }
  // Only a renderer needs the detection itself; the others only that it exists.
  std::optional<HostDetection> d;
  if (id && render) d = feed_.Find(camera, *id);
  // The id is tested before it is used; one that is not a number gets the same 404 as one that
  // does not exist.
  if (!(id && (render ? d.has_value() : feed_.Has(camera, *id)))) {
    return Refuse(req, res, 404, "no detection " + id_text + " of camera " + camera);
  }
  std::size_t size = 0;
  if (endless) {
    // The provider is called again and again with a growing offset: first it sends the JPEG start,
    // then 64 KiB pieces. Returning false ends the stream once the host is stopping.
    res.set_chunked_content_provider("image/jpeg",
                                     [this](std::size_t offset, httplib::DataSink& sink) {
                                       static const std::string kPiece(64 * 1024, '\x55');
                                       if (offset == 0) return sink.write("\xff\xd8\xff\xe0", 4);
                                       {
                                         // The lock is released before the write, so a slow client
                                         // does not block the other handlers.
                                         std::lock_guard lock(mu_);
                                         if (stopping_) return false;
                                       }
                                       return sink.write(kPiece.data(), kPiece.size());
                                     });
    if (options_.verbose) Log("GET " + req.path + " -> endless");
    return;
  }
  if (shared) {
    size = shared->size();
    SetSharedContent(res, std::move(shared), "image/jpeg");
  } else if (render) {
    // The renderer runs outside the lock, so a slow one holds up only its own request. The
    // detection is present here because the check above required it.
    auto jpeg = render(*d);
    if (!jpeg) return Refuse(req, res, 500, jpeg.error().message());
    size = jpeg->size();
    res.set_content(std::move(*jpeg), "image/jpeg");
  } else {
    std::string jpeg = "\xff\xd8\xff\xe0jpeg-" + id_text + "\xff\xd9";
    size = jpeg.size();
    res.set_content(std::move(jpeg), "image/jpeg");
  }
  if (options_.verbose) Log("GET " + req.path + " -> " + std::to_string(size) + " bytes");
}

// The token is checked first, which may already fill in the 401, but the heartbeat is recorded in
// any case. The answer is completed only after a possible hang.
void FakeHost::ServeHeartbeat(const httplib::Request& req, httplib::Response& res) {
  std::string camera;
  const bool authorized = Authorized(req, res, &camera);
  HeartbeatRecord beat{.body = req.body, .camera = camera};
  const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
  beat.well_formed = !doc.is_discarded() && doc.is_object() && doc.contains("ready") &&
                     doc["ready"].is_boolean() && doc.contains("health") &&
                     doc["health"].is_string();
  if (beat.well_formed) {
    beat.ready = doc["ready"].get<bool>();
    beat.health = doc["health"].get<std::string>();
  }
  bool changed = false;
  int status = 0;
  {
    std::unique_lock lock(mu_);
    // Only accepted heartbeats update the last health, so a refused one cannot cause or hide a
    // change. A camera's first heartbeat counts as a change.
    if (authorized && beat.well_formed) {
      std::pair<bool, std::string> health{beat.ready, beat.health};
      const auto last = last_health_.find(camera);
      changed = last == last_health_.end() || last->second != health;
      last_health_[camera] = std::move(health);
    }
    KeepLast(heartbeats_, beat, kKept);
    // Counted once recorded, so that a heartbeat counted can be read.
    heartbeat_count_.fetch_add(1);
    // Waiting releases mu_, so other heartbeats can be recorded while this one hangs; refused ones
    // hang as well. The status is read after the wait and so reflects the latest setting.
    cv_.wait(lock, [this] { return !hang_heartbeats_ || stopping_; });
    status = heartbeat_status_;
  }
  if (!authorized) return;
  if (!beat.well_formed) {
    return Refuse(req, res, 400, "heartbeat body must be {\"ready\":bool,\"health\":text}");
  }
  res.status = status;
  if (changed || options_.verbose) {
    Log(std::string("heartbeat") + (camera.empty() ? "" : " " + camera) + ": " +
        (beat.ready ? "ready" : "NOT READY") + ", \"" + beat.health + "\"");
  }
}

}  // namespace testing_support
