// A webhook receiver for the service's deliveries: checks each signature,
// prints one line per delivery, marks repeated and out-of-order deliveries,
// can save the snapshots and can fail a share of deliveries with 503.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"
#include "testing/fake_webhook.h"
#include "tools/pelorin-sim/console.h"
#include "tools/pelorin-sim/signature_check.h"

namespace pelorin_sim {

struct ReceiverSettings {
  std::string secret;  // empty: signatures are not checked
  double fail_rate = 0;
  std::string save_dir;  // empty: snapshots are not saved
  std::uint64_t seed = 0;
};

struct DeliveryRecord {
  std::string delivery_id;  // the X-Tesk-Delivery-Id header
  std::string camera_id;
  std::string detection_id;
  std::int64_t time_ms = 0;
  std::string label;
  double confidence = 0;
  SignatureCheck signature = SignatureCheck::kUnsigned;
  bool has_snapshot = false;
  std::string snapshot;       // the decoded JPEG bytes
  bool repeat = false;        // the delivery id arrived before
  bool out_of_order = false;  // before the camera's last accepted detection
  int status = 0;             // the answer given
  std::string body;           // the raw body
};

class WebhookReceiver {
 public:
  static constexpr std::size_t kKeptDeliveries = 1000;

  WebhookReceiver(ReceiverSettings settings, LineSink out);
  ~WebhookReceiver();

  // Creates the snapshot folder when one is set, then listens.
  [[nodiscard]] base::Status Start(int port);
  void Stop();
  // "http://127.0.0.1:<port>/hook"
  std::string url() const { return webhook_.url(); }

  // The most recent deliveries (up to kKeptDeliveries), oldest first.
  std::vector<DeliveryRecord> Deliveries() const;
  // Waits until `n` deliveries have been answered with 2xx.
  bool WaitForAccepted(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  // Judges one delivery, records and prints it; the status to answer.
  int Receive(const testing_support::FakeWebhook::Delivery& d);

  ReceiverSettings settings_;
  LineSink out_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::mt19937_64 rng_;
  std::deque<DeliveryRecord> deliveries_;
  std::map<std::string, int> last_status_;  // by delivery id
  // Per camera, the (time, numeric id) of the last accepted new delivery.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> last_accepted_;
  std::size_t accepted_ = 0;
  testing_support::FakeWebhook webhook_;  // last: stopped first
};

// `delivery_id` with every byte other than letters, digits, "-", "_" and "."
// replaced by "_", so that it is a safe file name ("cam-1:detection:7" gives
// "cam-1_detection_7").
std::string SanitizeFileName(std::string_view delivery_id);

}  // namespace pelorin_sim
