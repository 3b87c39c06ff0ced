/*
 * Serves POSTs on one path and passes each to Receive, which numbers it, may hold it, picks a
 * status and records the result. Receive runs on the server's threads while a test calls the other
 * methods, so mu_ guards what they share. cv_ wakes both held requests and WaitForDeliveries.
 */
#include "testing/fake_webhook.h"

#include <utility>

namespace testing_support {

FakeWebhook::FakeWebhook(const std::optional<ServerCertificate>& tls)
    : FakeWebhook(FakeWebhookOptions{.tls = tls}) {}

FakeWebhook::FakeWebhook(FakeWebhookOptions options)
    : options_(std::move(options)), server_(options_.tls, options_.keep_alive) {
  server_.server().Post(options_.path, [this](const httplib::Request& req, httplib::Response& res) {
    Receive(req, res);
  });
}

FakeWebhook::~FakeWebhook() { Stop(); }

base::Status FakeWebhook::Start(int port) { return server_.Start(port); }

void FakeWebhook::Stop() {
  {
    // Set before the server stops, so that held handlers can return instead of blocking on cv_.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeWebhook::SetResponder(Responder respond) {
  std::lock_guard lock(mu_);
  respond_ = std::move(respond);
}

void FakeWebhook::SetHangFrom(long n) {
  {
    std::lock_guard lock(mu_);
    hang_from_ = n;
  }
  cv_.notify_all();
}

std::vector<FakeWebhook::Delivery> FakeWebhook::Deliveries() const {
  std::lock_guard lock(mu_);
  return {deliveries_.begin(), deliveries_.end()};
}

bool FakeWebhook::WaitForDeliveries(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return static_cast<std::size_t>(answered_.load()) >= n; });
}

void FakeWebhook::Receive(const httplib::Request& req, httplib::Response& res) {
  Responder respond;
  {
    std::unique_lock lock(mu_);
    const long number = arrived_.fetch_add(1) + 1;
    // With hang_from_ at 3, requests 1 and 2 pass and the third waits.
    cv_.wait(lock, [&] { return hang_from_ == 0 || number < hang_from_ || stopping_; });
    respond = respond_;
  }
  // A peer that only counts copies nothing.
  Delivery d;
  if (respond || options_.keep > 0) static_cast<RecordedRequest&>(d) = RecordOf(req);
  // Runs on a copy with mu_ released, so a responder may itself call Deliveries().
  d.status = respond ? respond(d) : 204;
  d.answered = std::chrono::steady_clock::now();
  res.status = d.status;
  {
    std::lock_guard lock(mu_);
    // Counted under the same lock as the store, so a waiter that sees the count also finds the
    // kept delivery.
    answered_.fetch_add(1);
    if (options_.keep > 0) {
      if (deliveries_.size() == options_.keep) deliveries_.pop_front();
      deliveries_.push_back(std::move(d));
    }
  }
  cv_.notify_all();
}

}  // namespace testing_support
