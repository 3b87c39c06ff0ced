/*
 * Turns each webhook post into a status, a stored record and a printed line. The webhook server
 * hands every post to Receive, which checks the signature, lets ReadBody fill the record and
 * settles on a status. It then compares the delivery with earlier ones, saves the snapshot if
 * wanted, stores the record, wakes waiters and prints. The history, the random generator and the
 * counters are shared and guarded by mu_, while file writing and printing run without the lock.
 */
#include "tools/pelorin-sim/webhook_receiver.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/pelorin-sim/base64.h"
#include "tools/pelorin-sim/generator.h"

namespace pelorin_sim {
namespace {

// Reads the fields the printed line shows. A body that is not the service's
// document gives an error naming what is wrong.
base::Status ReadBody(const std::string& body, DeliveryRecord& r) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value and
  // not as a throw.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("body is not a JSON object");
  // A missing or non-string field reads as empty and is not an error, so the line can still be
  // printed.
  auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.camera_id = text(doc, "camera_id");
  const auto det = doc.find("detection");
  if (det == doc.end() || !det->is_object()) return base::Fail("body has no detection object");
  r.detection_id = text(*det, "id");
  r.label = text(*det, "label");
  // Left at 0 when absent or not an integer; Receive then prints an age of 0.0.
  if (auto t = det->find("time_ms"); t != det->end() && t->is_number_integer()) {
    r.time_ms = t->get<std::int64_t>();
  }
  if (auto c = det->find("confidence"); c != det->end() && c->is_number()) {
    r.confidence = c->get<double>();
  }
  // A delivery without a snapshot is valid, but one that is present and unreadable refuses the
  // body. Fields read up to that point stay in the record.
  if (auto e = doc.find("evidence_jpeg_base64"); e != doc.end()) {
    if (!e->is_string()) return base::Fail("evidence_jpeg_base64 is not a string");
    auto jpeg = DecodeBase64(e->get_ref<const std::string&>());
    if (!jpeg) return base::Fail("evidence_jpeg_base64 is not valid base64");
    r.has_snapshot = true;
    r.snapshot = std::move(*jpeg);
  }
  return {};
}

// The whole text must be a number: "812" gives 812, while "", "12a" and a value too large for 64
// bits give 0. It breaks ties between detections of the same time.
std::int64_t NumericId(std::string_view id) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size() ? n : 0;
}

// Fixed(0.9, 2) gives "0.90". snprintf cuts text that would exceed 31 characters.
std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

std::string SanitizeFileName(std::string_view delivery_id) {
  std::string out;
  for (char c : delivery_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    out += keep ? c : '_';
  }
  // Keeps the name from being empty, "." or "..", or a hidden file: "../x" becomes ".._x" above
  // and "_.._x" here.
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// rng_ reads settings_, not the moved-from parameter; this works because settings_ is declared
// before it.
WebhookReceiver::WebhookReceiver(ReceiverSettings settings, LineSink out)
    : settings_(std::move(settings)),
      out_(std::move(out)),
      rng_(settings_.seed),
      // Deliveries are kept here, with what was read from them; an idle
      // kept-alive connection holds up the stop, so it is kept short.
      webhook_({.keep_alive = {.idle = std::chrono::seconds(1)}, .keep = 0}) {
  // Set before Start, so no delivery arrives without an answer. It captures this, so the object
  // must stay in place while the server runs.
  webhook_.SetResponder(
      [this](const testing_support::FakeWebhook::Delivery& d) { return Receive(d); });
}

WebhookReceiver::~WebhookReceiver() { Stop(); }

base::Status WebhookReceiver::Start(int port) {
  if (!settings_.save_dir.empty()) {
    // With an error code, a failure becomes a returned status and not an exception. A folder that
    // already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(settings_.save_dir, ec);
    if (ec) {
      return base::Fail("create snapshot folder " + settings_.save_dir + ": " + ec.message());
    }
  }
  return webhook_.Start(port);
}

void WebhookReceiver::Stop() { webhook_.Stop(); }

std::vector<DeliveryRecord> WebhookReceiver::Deliveries() const {
  std::lock_guard lock(mu_);
  return {deliveries_.begin(), deliveries_.end()};
}

bool WebhookReceiver::WaitForAccepted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // accepted_ counts every 2xx answer since construction, repeats included, and does not drop when
  // old records are discarded. The result is false if the time runs out first.
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

int WebhookReceiver::Receive(const testing_support::FakeWebhook::Delivery& d) {
  DeliveryRecord r;
  r.body = d.body;
  r.delivery_id = d.HeaderValue("X-Tesk-Delivery-Id");
  // Keeps a missing header (no value) apart from an empty one, which count as unsigned and bad.
  // The view points into signature_header, which must live until the check is done.
  std::optional<std::string_view> signature;
  const std::string signature_header = d.HeaderValue("X-Tesk-Signature");
  if (d.HasHeader("X-Tesk-Signature")) signature = signature_header;
  r.signature = CheckSignature(settings_.secret, d.body, signature);

  // The body is read for the printed line in any case, but the answer
  // judges the signature first: a forged delivery is refused as such.
  const base::Status body_ok = ReadBody(d.body, r);
  std::string problem;
  if (!settings_.secret.empty() && r.signature != SignatureCheck::kOk) {
    r.status = 401;
    problem = "signature rejected";
  } else if (!body_ok) {
    r.status = 400;
    problem = body_ok.error().message();
  } else if (r.delivery_id.empty()) {
    r.status = 400;
    problem = "no X-Tesk-Delivery-Id header";
  }

  std::string note;
  {
    std::lock_guard lock(mu_);
    // Status 0 means nothing has refused the delivery yet. Draws lie in [0, 1), so a rate of 1
    // fails every one of these and a rate of 0 draws nothing.
    if (r.status == 0) {
      const bool fail = settings_.fail_rate > 0 &&
                        std::uniform_real_distribution<double>(0, 1)(rng_) < settings_.fail_rate;
      r.status = fail ? 503 : 204;
      if (fail) problem = "simulated failure";
    }
    // Looks up the previous answer before this one replaces it below. After a 204 the note says
    // "accepted before", after a 503 "retry after 503".
    if (auto seen = last_status_.find(r.delivery_id); seen != last_status_.end()) {
      r.repeat = true;
      note = seen->second / 100 == 2
                 ? "  REPEAT (accepted before)"
                 : "  REPEAT (retry after " + std::to_string(seen->second) + ")";
    }
    if (r.status / 100 == 2) {
      // Pairs compare by time, then by id: after (100, 10), both (100, 8) and (50, 11) are out of
      // order. Repeats are expected to be late and are not marked.
      const std::pair<std::int64_t, std::int64_t> position{r.time_ms, NumericId(r.detection_id)};
      auto last = last_accepted_.find(r.camera_id);
      if (!r.repeat && last != last_accepted_.end() && position < last->second) {
        r.out_of_order = true;
        note += "  OUT OF ORDER";
      }
      // The position only moves forward, so one late delivery does not make the next late one look
      // in order.
      if (last == last_accepted_.end() || last->second < position) {
        last_accepted_[r.camera_id] = position;
      }
    }
    if (!r.delivery_id.empty()) last_status_[r.delivery_id] = r.status;
  }

  // Only authentic deliveries are written to disk.
  const bool authentic = r.status != 400 && r.status != 401;
  // A simulated 503 is saved too, and its retry overwrites the same file.
  if (authentic && r.has_snapshot && !settings_.save_dir.empty() && !r.delivery_id.empty()) {
    const std::filesystem::path path =
        std::filesystem::path(settings_.save_dir) / (SanitizeFileName(r.delivery_id) + ".jpg");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(r.snapshot.data(), static_cast<std::streamsize>(r.snapshot.size()));
    // Closing flushes first, so the check below catches a failed open, write or flush alike. The
    // sender's answer stays the same.
    file.close();
    if (!file) note += "  (cannot save " + path.string() + ")";
  }

  const double age_s = r.time_ms > 0 ? static_cast<double>(WallClockMS() - r.time_ms) / 1000 : 0;
  std::string line =
      "hook  " + (r.delivery_id.empty() ? std::string("(no delivery id)") : r.delivery_id);
  // A delivery refused for its signature still shows these fields when its body could be read.
  if (body_ok) {
    line += "  " + r.label + " " + Fixed(r.confidence, 2) +
            "  sig=" + std::string(SignatureCheckName(r.signature)) + "  snapshot=" +
            (r.has_snapshot ? std::to_string(r.snapshot.size()) + " bytes" : std::string("none")) +
            "  age=" + Fixed(age_s, 1) + "s";
  }
  line += "  -> " + std::to_string(r.status);
  if (!problem.empty()) line += " " + problem;
  line += note;

  const int status = r.status;
  {
    std::lock_guard lock(mu_);
    // Counted under the same lock that stores the record, so a caller woken by WaitForAccepted
    // finds it in Deliveries().
    if (r.status / 100 == 2) ++accepted_;
    if (deliveries_.size() == kKeptDeliveries) deliveries_.pop_front();
    deliveries_.push_back(std::move(r));
  }
  cv_.notify_all();
  // Called without the lock, so the sink may call Deliveries(), and before the answer is returned,
  // so the line is out by the time the sender hears back.
  out_(line);
  return status;
}

}  // namespace pelorin_sim
