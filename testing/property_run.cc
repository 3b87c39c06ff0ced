/*
 * A run plays the service against a misbehaving host and receiver while the feed grows, stopping
 * and restarting it at random, then lets both peers behave and waits for the service's cursor to
 * reach the end of the feed. Everything seen goes into one PropertyRunReport: faults as they
 * happen, then the feed, the cursor and the receiver's record, from which CheckDelivery draws the
 * verdict. A fault ends the misbehaving phase early, yet the evidence is still gathered and
 * checked. The report's methods turn it into text for a reader, detail on failures and lines of
 * counts.
 */
#include "testing/property_run.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "testing/feeder.h"
#include "testing/file_text.h"
#include "testing/misbehaving_host.h"
#include "testing/misbehaving_receiver.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"
#include "testing/wall_clock.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCamera = kFeederCamera;
constexpr char kToken[] = "property-token";
constexpr char kSecret[] = "property-secret";

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

// The name starts at column 10, so the longest shortened RecordKind, 113 characters, fits the
// buffer with its line end.
void AppendCounts(std::string& out, const char* title, const std::map<std::string, long>& counts) {
  out += title;
  out += counts.empty() ? " none\n" : "\n";
  for (const auto& [name, n] : counts) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %6ld  %s\n", n, name.c_str());
    out += buf;
  }
}

// Adds up the counts except those whose name starts with `skip_prefix`. The empty prefix needs its
// own test, since every string starts with it and the total would be 0.
long Total(const std::map<std::string, long>& counts, const std::string& skip_prefix = "") {
  long n = 0;
  for (const auto& [name, count] : counts) {
    if (skip_prefix.empty() || !name.starts_with(skip_prefix)) n += count;
  }
  return n;
}

}  // namespace

// "msg=poll err=\"post webhook: HTTP 503\"" as "poll: post webhook: HTTP N".
std::string RecordKind(const std::string& line) {
  // The level leads the result: level=WARN msg=poll err="post webhook: HTTP 503" becomes "WARN
  // poll: post webhook: HTTP N". A line that lacks either field is kept whole under "other".
  const std::size_t level = line.find("level=");
  const std::size_t msg = line.find("msg=");
  if (level == std::string::npos || msg == std::string::npos) return "other: " + line;
  // When no space follows a field, find gives npos and the length becomes huge; substr then stops
  // at the end of the line, which is what is wanted.
  std::string out = line.substr(level + 6, line.find(' ', level) - level - 6) + " " +
                    line.substr(msg + 4, line.find(' ', msg) - msg - 4);
  // The error is taken up to the end of the line, so it has to be the record's last field. Of a
  // quoted one the first and last characters are dropped.
  const std::size_t err = line.find("err=");
  if (err != std::string::npos) {
    std::string text = line.substr(err + 4);
    if (!text.empty() && text.front() == '"') text = text.substr(1, text.size() - 2);
    out += ": ";
    // A run of digits becomes a single N, so "HTTP 503" and "HTTP 40" fall under one kind, and ids
    // or durations do not split the counts.
    bool in_number = false;
    for (char ch : text) {
      const bool digit = std::isdigit(static_cast<unsigned char>(ch)) != 0;
      if (digit && !in_number) out += 'N';
      if (!digit) out += ch;
      in_number = digit;
    }
  }
  return out.size() > 110 ? out.substr(0, 110) + "..." : out;
}

// Adds to `records` and `faults` without clearing them. The lines that start with "--- run " are
// the separators collect_log puts between runs, not the service's own.
void CountServiceRecords(const std::string& log, std::map<std::string, long>& records,
                         std::vector<std::string>& faults) {
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find('\n', pos);
    const std::string line = log.substr(pos, end - pos);
    // A last line without a line break sets pos to npos, which is beyond any size and ends the
    // loop.
    pos = end == std::string::npos ? end : end + 1;
    if (line.empty() || line.starts_with("--- run ")) continue;
    ++records[RecordKind(line)];
    if (line.find("level=ERROR") != std::string::npos) {
      faults.push_back("the service logged: " + line);
    }
  }
}

PropertyRunReport RunDeliveryProperty(const PropertyRunOptions& options) {
  PropertyRunReport report;
  report.seed = options.seed;
  const auto progress = [&](const std::string& line) {
    if (options.progress) options.progress(line);
  };
  // Each user of chance has its own stream of the seed: 0 for the choices here, 1 for the host, 2
  // for the receiver, 3 for the feeder. How often one draws, which depends on timing, thus does
  // not shift the others.
  std::mt19937_64 choices(Stream(options.seed, 0));
  // Each peer uses TLS in about one run of three, independently, so both are plain in about four
  // runs of nine.
  report.receiver_tls = choices() % 3 == 0;
  report.host_tls = choices() % 3 == 0;

  TempDir dir;
  // Declared before the peers, which keep pointers to its certificate, and so destroyed after
  // them.
  std::optional<TlsTestCa> ca;
  if (report.receiver_tls || report.host_tls) {
    auto made = MakeTlsTestCa(dir.path());
    if (!made) {
      report.faults.push_back("test CA: " + made.error().message());
      return report;
    }
    ca = std::move(*made);
  }
  MisbehavingHost host({.camera = kCamera,
                        .token = kToken,
                        .tls = report.host_tls ? &ca->server : nullptr,
                        .seed = Stream(options.seed, 1),
                        .stall_weight = options.stall_weight});
  // The receiver compares against the same function the host serves its snapshots from, so a
  // snapshot of the wrong detection shows up as a document that does not match.
  MisbehavingReceiver receiver({.camera = kCamera,
                                .secret = kSecret,
                                .snapshot = &MisbehavingHost::Snapshot,
                                .tls = report.receiver_tls ? &ca->server : nullptr,
                                .seed = Stream(options.seed, 2),
                                .stall_weight = options.stall_weight});
  Feeder feeder(host.feed(), Stream(options.seed, 3), options.detections_per_second);
  feeder.AddBurst(10);

  // All runs of the service share this directory, so a restarted one finds the cursor its
  // predecessor left.
  const std::string state = dir.path() + "/state";
  auto env = ServiceEnvironment({.host_url = host.url(),
                                 .token = kToken,
                                 .webhook_url = receiver.url(),
                                 .secret = kSecret,
                                 .camera = kCamera,
                                 .state_dir = state});
  AddDeliveryScenario(env, ca ? ca->ca_file : std::string());

  std::unique_ptr<ServiceProcess> service;
  // Replaces the previous process object, so its log must have been collected before. The count
  // then serves as the number of the current run in logs and faults.
  const auto start = [&] {
    service = std::make_unique<ServiceProcess>(options.binary, env);
    ++report.starts;
  };
  const auto collect_log = [&](const std::string& how) {
    report.service_log +=
        "--- run " + std::to_string(report.starts) + ", " + how + " ---\n" + service->Stderr();
  };
  // Ends the running service with `sig`; false when it had ended on its own
  // or ended otherwise than `sig` should end it.
  const auto stop = [&](int sig) {
    const char* name = sig == SIGKILL ? "SIGKILL" : "SIGTERM";
    // Asked before the signal is sent, because an exit at this point is the service's own doing
    // and must not be put down to the signal.
    if (const std::optional<int> early = service->Wait(0ms)) {
      report.faults.push_back("run " + std::to_string(report.starts) +
                              " ended on its own with status " + std::to_string(*early));
      collect_log("ended on its own");
      return false;
    }
    service->Signal(sig);
    const std::optional<int> status = service->Wait(60s);
    (sig == SIGKILL ? report.kills : report.terms)++;
    collect_log(std::string("stopped by ") + name);
    // ServiceProcess gives death by a signal as a negative number, so SIGKILL must yield -9, while
    // SIGTERM must lead to an orderly exit with 0. No end within 60 s is an empty optional, which
    // also differs from the expected value.
    const int expected = sig == SIGKILL ? -SIGKILL : 0;
    if (status != expected) {
      report.faults.push_back("run " + std::to_string(report.starts) + ": " + name + " gave " +
                              (status ? "status " + std::to_string(*status) : "no end in 60 s"));
      return false;
    }
    return true;
  };

  const auto began = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  progress("misbehaving peers (receiver " + std::string(report.receiver_tls ? "https" : "http") +
           ", host " + (report.host_tls ? "https" : "http") + ") for " +
           Seconds(std::chrono::duration<double>(options.chaos).count()));
  feeder.Start();
  start();
  const auto chaos_end = began + options.chaos;
  while (report.faults.empty()) {
    const auto every = std::uniform_int_distribution<std::int64_t>(
        options.stop_every_min.count(), options.stop_every_max.count())(choices);
    // The wait never goes beyond the end of the phase: with 2 s left and 5 s drawn, it lasts 2 s.
    const auto at = std::min(Clock::now() + std::chrono::milliseconds(every), chaos_end);
    // The inner loop also ends when the service exits by itself; stop() then finds that out,
    // records the fault and ends the phase.
    while (Clock::now() < at && service->running() && !service->Wait(0ms)) {
      std::this_thread::sleep_for(50ms);
    }
    // Leaves the service running, so the clean phase starts with a process that has just been
    // through the misbehaviour.
    if (Clock::now() >= chaos_end) break;
    // Seven stops in ten are a SIGKILL, which gives the service no chance to save anything; the
    // rest let it shut down.
    const int sig = choices() % 10 < 7 ? SIGKILL : SIGTERM;
    if (!stop(sig)) break;
    progress(Seconds(elapsed()) + ": " + (sig == SIGKILL ? "SIGKILL" : "SIGTERM") + ", start " +
             std::to_string(report.starts + 1));
    // The service stays down for 0 to 299 ms while the feed goes on growing.
    std::this_thread::sleep_for(std::chrono::milliseconds(choices() % 300));
    start();
  }
  report.chaos_seconds = elapsed();

  // The clean phase: the feed stops growing, the peers behave, and the
  // service must reach the end of the feed on its own.
  feeder.Stop();
  host.BehaveWell();
  receiver.BehaveWell();
  const std::int64_t last = feeder.last_id();
  const std::string cursor_file = state + "/cursor.json";
  const auto drain_began = Clock::now();
  bool drained = false;
  if (report.faults.empty()) {
    progress(Seconds(elapsed()) + ": well-behaved peers, draining to detection " +
             std::to_string(last));
    while (Clock::now() - drain_began < options.drain_limit && !service->Wait(0ms)) {
      // A cursor file that is missing or cannot be parsed just means another look 50 ms later.
      const auto cursor = ParseCursorFile(ReadFileText(cursor_file));
      if (cursor && cursor->after_id == last) {
        drained = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    report.drain_seconds = std::chrono::duration<double>(Clock::now() - drain_began).count();
    // If the service has exited, stop() below reports that, so the missed end of the feed is not
    // reported as a second fault.
    if (!drained && !service->Wait(0ms)) {
      report.faults.push_back("the cursor did not reach detection " + std::to_string(last) +
                              " within " + Seconds(report.drain_seconds) +
                              " of well-behaved peers");
    }
    // The last stop is always a SIGTERM, and it also collects the log of the final run.
    stop(SIGTERM);
  } else if (service->running()) {
    service->Signal(SIGKILL);
    service->Wait(60s);
    collect_log("killed after a fault");
  }
  progress(Seconds(elapsed()) + ": checking");

  report.run.camera = kCamera;
  report.run.feed = feeder.Entries();
  // Read again after the service has ended, so the verdict rests on the cursor as finally left.
  report.run.cursor = ParseCursorFile(ReadFileText(cursor_file));
  // Finish comes before the counters are read, since requests under way can still add to them. The
  // number of connections is then taken from the record, as the receiver's server is gone.
  report.run.connections = receiver.Finish();
  report.receiver_behaviours = receiver.Behaviours();
  report.receiver_connections = static_cast<long>(report.run.connections.size());
  // Read before Finish, because connections() gives 0 once the host has no server.
  report.host_connections = static_cast<long>(host.connections());
  host.Finish();
  report.host_behaviours = host.Behaviours();
  report.page_requests = host.pages();
  report.snapshot_requests = host.snapshots();
  report.heartbeats = host.heartbeats();
  if (host.refused_for_cause() > 0) {
    report.faults.push_back("the host refused " + std::to_string(host.refused_for_cause()) +
                            " requests for a fault of the service's (token, query or path)");
  }
  // This may add faults, so it has to run after the last log was collected and before the report
  // is returned.
  CountServiceRecords(report.service_log, report.service_records, report.faults);
  report.verdict = CheckDelivery(report.run);
  return report;
}

std::string PropertyRunReport::Summary() const {
  std::string out = "property run: seed " + std::to_string(seed) +
                    " (PELORIN_PROPERTY_SEED=" + std::to_string(seed) +
                    " repeats its choices), receiver " + (receiver_tls ? "https" : "http") +
                    ", host " + (host_tls ? "https" : "http") + ", " + Seconds(chaos_seconds) +
                    " misbehaving, " + Seconds(drain_seconds) + " draining\n";
  out += "service: " + std::to_string(starts) + " starts, " + std::to_string(kills) + " SIGKILL, " +
         std::to_string(terms) + " SIGTERM\n";
  out += "host: " + std::to_string(page_requests) + " page requests, " +
         std::to_string(snapshot_requests) + " snapshots, " + std::to_string(heartbeats) +
         " heartbeats, on " + std::to_string(host_connections) + " connections\n";
  out += "receiver: " + std::to_string(verdict.requests) + " requests (" +
         std::to_string(Total(receiver_behaviours, "good 204, clean phase")) +
         " while the peers misbehaved) on " + std::to_string(receiver_connections) +
         " connections\n";
  out += "verdict: " + DescribeVerdict(verdict);
  AppendCounts(out, "receiver behaviours:", receiver_behaviours);
  AppendCounts(out, "host misbehaviours:", host_behaviours);
  AppendCounts(out, "service records:", service_records);
  for (const std::string& f : faults) out += "FAULT: " + f + "\n";
  return out;
}

// Shows the exchanges behind up to `max_ids` deliveries from each list, after the faults.
std::string PropertyRunReport::FailureDetail(std::size_t max_ids) const {
  std::string out;
  for (const std::string& f : faults) out += "fault: " + f + "\n";
  const std::pair<const char*, const std::vector<std::int64_t>*> lists[] = {
      {"counted though refused", &verdict.counted_though_refused},
      {"out of order", &verdict.out_of_order},
      {"lost", &verdict.lost}};
  std::vector<std::int64_t> shown;
  for (const auto& [name, ids] : lists) {
    std::size_t n = 0;
    for (const std::int64_t id : *ids) {
      if (n == max_ids) break;
      // An id already shown under an earlier list is passed over and uses up none of this list's
      // share: with a limit of 2 and ids 5, 6, 7 of which 5 was shown, 6 and 7 appear.
      if (std::find(shown.begin(), shown.end(), id) != shown.end()) continue;
      shown.push_back(id);
      ++n;
      const std::string delivery = DeliveryId(run.camera, id);
      out += std::string(name) + " " + delivery + ":\n" + DescribeExchanges(run, delivery);
    }
  }
  for (const std::string& id : verdict.malformed) {
    out += "malformed request " + id + ":\n" + DescribeExchanges(run, id);
    // One malformed request is enough as an example; the others are left out.
    break;
  }
  return out;
}

// One line a figure, as "count", name and number parted by tabs. A run counts itself as 1 and its
// failure as 0 or 1, so lines of the same name can be added up over many runs.
std::string PropertyRunReport::CountLines() const {
  std::string out;
  const auto line = [&out](const std::string& name, long n) {
    out += "count\t" + name + "\t" + std::to_string(n) + "\n";
  };
  line("runs", 1);
  line("failed runs", ok() ? 0 : 1);
  // The fraction is dropped: 59.9 s counts as 59.
  line("seconds misbehaving", static_cast<long>(chaos_seconds));
  line("service starts", starts);
  line("SIGKILL", kills);
  line("SIGTERM", terms);
  line("page requests (about one a poll pass)", page_requests);
  line("snapshot requests", snapshot_requests);
  line("heartbeats", heartbeats);
  line("receiver requests", static_cast<long>(verdict.requests));
  line("receiver requests accepted", static_cast<long>(verdict.accepted_requests));
  line("receiver connections", receiver_connections);
  line("kept detections", static_cast<long>(verdict.kept));
  line("delivered", static_cast<long>(verdict.delivered));
  line("duplicated detections", static_cast<long>(verdict.duplicated.size()));
  line("extra acceptances", static_cast<long>(verdict.extra_acceptances));
  line("lost", static_cast<long>(verdict.lost.size()));
  line("counted though refused", static_cast<long>(verdict.counted_though_refused.size()));
  line("out of order", static_cast<long>(verdict.out_of_order.size()));
  line("receiver requests while the peers misbehaved",
       Total(receiver_behaviours, "good 204, clean phase"));
  // Drops each name that starts with "good ", in either phase. An acceptance with a twist, such as
  // "100 Continue, then 204", therefore counts as a misbehaviour.
  line("receiver misbehaviours", Total(receiver_behaviours, "good "));
  line("host misbehaviours", Total(host_behaviours));
  for (const auto& [name, n] : receiver_behaviours) line("receiver: " + name, n);
  for (const auto& [name, n] : host_behaviours) line("host " + name, n);
  for (const auto& [name, n] : service_records) line("service " + name, n);
  return out;
}

}  // namespace testing_support
