#include "testing/fault_sweep.h"

#include <cxxabi.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "testing/delivery_checker.h"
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

constexpr char kCamera[] = "cam-7";
constexpr char kToken[] = "fault-token";
constexpr char kSecret[] = "fault-secret";

// How long a faulted process may take to reach each step of the scenario;
// a clean one needs about a second under AddressSanitizer. A fault that
// stops progress for good (a persistent one) runs into the limit, and the
// scenario goes on.
constexpr auto kStepLimit = 3s;
// How long a faulted process that holds more descriptors than the clean run
// did may take to close them.
constexpr auto kDescriptorGrace = 15s;
// How long the clean start may take to deliver what is left.
constexpr auto kDrainLimit = 60s;

struct Variant {
  const char* label;
  double confidence;
  bool kept;  // with LABELS=person,car and MINIMUM_CONFIDENCE=0.5
};
constexpr Variant kFirstBatch[] = {{"person", 0.9, true}, {"dog", 0.95, false},
                                   {"car", 0.5, true},    {"person", 0.49, false},
                                   {"CAR", 0.99, true},   {" Person ", 0.75, true}};
constexpr Variant kSecondBatch[] = {
    {"car", 0.8, true}, {"bicycle", 0.6, false}, {"person", 0.61, true}, {"Car", 0.0, false}};

void AddBatch(DetectionFeed& feed, const Variant* variants, std::size_t n, std::int64_t time_ms,
              std::vector<FeedEntry>& entries) {
  for (std::size_t i = 0; i < n; ++i) {
    HostDetection d;
    d.camera = kCamera;
    d.id = static_cast<std::int64_t>(entries.size()) + 1;
    d.time_ms = time_ms;
    d.label = variants[i].label;
    d.confidence = variants[i].confidence;
    d.source = "edge";
    if (feed.Add(d)) entries.push_back({d.id, d.time_ms, variants[i].kept});
  }
}

std::optional<CursorPosition> Cursor(const std::string& file) {
  return ParseCursorFile(ReadFileText(file));
}

// Waits until the cursor file names detection `id`, the process ends or
// `limit` passes; true in the first case.
bool WaitForCursor(ServiceProcess& service, const std::string& file, std::int64_t id,
                   std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto cursor = Cursor(file);
    if (cursor && cursor->after_id == id) return true;
    if (service.Wait(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// True when the only sanitizer report is LeakSanitizer's, every leak in it
// was allocated by OpenSSL or libcurl themselves (the frame after the
// allocator shim is theirs), it is small, and the failed call was one of
// their allocations: the library's own error path lost a few bytes. The
// frame-pointer unwinder stops inside those libraries, so this cannot tell
// their leak from an object of theirs that the service failed to free; the
// sweep counts these runs apart and reports them.
bool LibraryLeakOnly(const std::string& log, const std::string& site) {
  if (site != "ssl" && site != "curl") return false;
  if (log.find("ERROR: LeakSanitizer") == std::string::npos) return false;
  for (const char* other : {"ERROR: AddressSanitizer", "runtime error:"}) {
    if (log.find(other) != std::string::npos) return false;
  }
  const std::size_t summary = log.find("SUMMARY: AddressSanitizer: ");
  if (summary == std::string::npos) return false;
  const long bytes = std::strtol(log.c_str() + summary + 27, nullptr, 10);
  if (bytes <= 0 || bytes > 1024) return false;
  std::size_t pos = log.find("ERROR: LeakSanitizer");
  while ((pos = log.find("    #2 ", pos)) != std::string::npos && pos < summary) {
    const std::string frame = log.substr(pos, log.find('\n', pos) - pos);
    if (frame.find("libcrypto.so") == std::string::npos &&
        frame.find("libssl.so") == std::string::npos &&
        frame.find("libcurl.so") == std::string::npos) {
      return false;
    }
    ++pos;
  }
  return true;
}

// True when the process crashed inside OpenSSL or libcurl after their own
// allocations started failing: AddressSanitizer's SEGV report whose first
// frame past libc is theirs (in a build without it, a SIGSEGV at all).
bool LibraryCrash(const std::string& log, const std::string& site, std::optional<int> status) {
  if (site != "ssl" && site != "curl") return false;
  const std::size_t report = log.find("ERROR: AddressSanitizer: SEGV");
  if (report == std::string::npos) {
    return status == -SIGSEGV && log.find("ERROR: AddressSanitizer") == std::string::npos;
  }
  for (std::size_t pos = log.find("    #", report); pos != std::string::npos;
       pos = log.find("    #", pos + 1)) {
    const std::string frame = log.substr(pos, log.find('\n', pos) - pos);
    if (frame.find("libc.so") != std::string::npos) continue;
    return frame.find("libcrypto.so") != std::string::npos ||
           frame.find("libssl.so") != std::string::npos ||
           frame.find("libcurl.so") != std::string::npos;
  }
  return false;
}

// What each descriptor of `pid` refers to, for a report.
std::string DescriptorList(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    out += " " + it->path().filename().string() + "->" +
           std::filesystem::read_symlink(it->path(), link_ec).string();
  }
  return out;
}

// The first frames of the stack that pelorin-faults wrote at std::terminate
// that name the service's own code, demangled names left as they are.
std::string OwnFrames(const std::string& log) {
  std::string out;
  std::size_t pos = log.find("pelorin-faults: std::terminate");
  int kept = 0;
  while (pos != std::string::npos && kept < 4) {
    const std::size_t end = log.find('\n', pos);
    const std::string line = log.substr(pos, end - pos);
    pos = end == std::string::npos ? end : end + 1;
    const std::size_t open = line.find("pelorin-faults(_ZN");
    if (open == std::string::npos) continue;
    const std::string symbol = line.substr(open + 15, line.find('+', open) - open - 15);
    for (const char* ours : {"base", "sidecar", "exporter", "pelorin"}) {
      if (symbol.find(std::to_string(std::strlen(ours)) + ours) == 3 ||
          symbol.find(std::to_string(std::strlen(ours)) + ours) == 4) {
        int status = 0;
        const std::unique_ptr<char, void (*)(void*)> readable(
            abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
        std::string name = status == 0 && readable ? readable.get() : symbol;
        name = name.substr(0, name.find('('));  // the name without its parameters
        out += (out.empty() ? "" : " < ") + name;
        ++kept;
        break;
      }
    }
  }
  return out.empty() ? "(no frame of the service's own)" : out;
}

// "pelorin-faults: points alloc=3 socket=4 new=1 ..." as a map.
std::map<std::string, std::uint64_t> Points(const std::string& log) {
  std::map<std::string, std::uint64_t> points;
  const std::string prefix = "pelorin-faults: points ";
  const std::size_t at = log.rfind(prefix);
  if (at == std::string::npos) return points;
  const std::size_t from = at + prefix.size();
  std::istringstream words(log.substr(from, log.find('\n', from) - from));
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    std::uint64_t n = 0;
    if (eq == std::string::npos) continue;
    const auto [end, ec] = std::from_chars(word.data() + eq + 1, word.data() + word.size(), n);
    if (ec == std::errc() && end == word.data() + word.size()) points[word.substr(0, eq)] = n;
  }
  return points;
}

// The call named in "pelorin-faults: fault at alloc point 12 (new)".
std::string Site(const std::string& log) {
  const std::size_t at = log.find("pelorin-faults: fault at ");
  if (at == std::string::npos) return "";
  const std::size_t open = log.find('(', at);
  const std::size_t close = log.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return log.substr(open + 1, close - open - 1);
}

void CheckSanitizers(const std::string& log, const std::string& who,
                     std::vector<std::string>& failures) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:", "WARNING: ThreadSanitizer"}) {
    if (log.find(mark) != std::string::npos) {
      failures.push_back(who + ": sanitizer report (" + mark + ")");
    }
  }
}

std::string StatusText(std::optional<int> status) {
  if (!status) return "no end within the limit";
  if (*status < 0) return "signal " + std::to_string(-*status);
  return "status " + std::to_string(*status);
}

}  // namespace

FaultRunResult RunFaultScenario(const FaultSweepSetup& setup, const std::string& fault,
                                std::optional<int> descriptor_limit) {
  FaultRunResult result;
  result.fault = fault;
  TempDir dir;
  auto ca = MakeTlsTestCa(dir.path());
  if (!ca) {
    result.failures.push_back("test CA: " + ca.error().message());
    return result;
  }
  MisbehavingHost host({.camera = kCamera, .token = kToken, .seed = 1});
  host.BehaveWell();
  MisbehavingReceiver receiver({.camera = kCamera,
                                .secret = kSecret,
                                .snapshot = &MisbehavingHost::Snapshot,
                                .tls = &ca->server,
                                .seed = 2});
  receiver.BehaveWell();
  std::vector<FeedEntry> entries;
  const std::int64_t t0 = NowMs() - 10'000;
  AddBatch(host.feed(), kFirstBatch, std::size(kFirstBatch), t0, entries);

  const std::string state = dir.path() + "/state";
  const std::string cursor_file = state + "/cursor.json";
  auto env = ServiceEnvironment({.host_url = host.url(),
                                 .token = kToken,
                                 .webhook_url = receiver.url(),
                                 .secret = kSecret,
                                 .camera = kCamera,
                                 .state_dir = state});
  AddDeliveryScenario(env, ca->ca_file);

  // The faulted run.
  auto faulted_env = env;
  faulted_env["PELORIN_FAULT"] = fault;
  {
    ServiceProcess service(setup.faults_binary, faulted_env);
    std::string descriptor_list;
    WaitForCursor(service, cursor_file, std::ssize(kFirstBatch), kStepLimit);
    AddBatch(host.feed(), kSecondBatch, std::size(kSecondBatch), t0 + 1000, entries);
    WaitForCursor(service, cursor_file, static_cast<std::int64_t>(entries.size()), kStepLimit);
    if (!service.Wait(0ms)) {
      // A connection dropped under the fault may close a moment later, and
      // a pass the fault delayed may still hold its connections: on a busy
      // machine (a sweep runs many scenarios at once) that takes seconds. A
      // leaked descriptor never closes.
      result.descriptors = Descriptors(service.pid());
      const auto until = Clock::now() + kDescriptorGrace;
      while (descriptor_limit && result.descriptors > *descriptor_limit && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        result.descriptors = Descriptors(service.pid());
      }
      if (descriptor_limit && result.descriptors > *descriptor_limit) {
        descriptor_list = DescriptorList(service.pid());
      }
      service.Signal(SIGTERM);
    }
    result.status = service.Wait(60s);
    const std::string log = service.Stderr();
    result.service_log += "--- faulted run, PELORIN_FAULT=" + fault + " ---\n" + log;
    result.points = Points(log);
    result.site = Site(log);
    result.library_leak = LibraryLeakOnly(log, result.site);
    result.library_crash = LibraryCrash(log, result.site, result.status);
    if (!result.library_leak && !result.library_crash) {
      CheckSanitizers(log, "faulted run", result.failures);
    }
    bool documented_two = false;
    for (const char* record : {"level=ERROR msg=config ", "level=ERROR msg=\"load cursor\" ",
                               "level=ERROR msg=signals ", "level=ERROR msg=confine "}) {
      documented_two = documented_two || log.find(record) != std::string::npos;
    }
    const bool allocation = fault.starts_with("alloc") || fault.starts_with("new") ||
                            fault.starts_with("curl") || fault.starts_with("ssl") ||
                            fault.starts_with("json");
    result.unsurvivable = allocation && result.status == -SIGABRT &&
                          log.find("pelorin-faults: std::terminate") != std::string::npos &&
                          log.find("std::bad_alloc") != std::string::npos;
    if (result.unsurvivable) result.escaped_at = OwnFrames(log);
    // Under a persistent failure at start-up the step fails as a value and
    // the service exits 2, but its ERROR record cannot be formatted either.
    if (allocation && fault.ends_with(":persistent") && result.status == 2 && !documented_two) {
      result.unsurvivable = true;
      result.escaped_at = "(exit status 2, its ERROR record lost)";
    }
    // LeakSanitizer ends a leaking process with abort (abort_on_error).
    const bool leak_abort = result.library_leak && result.status == -SIGABRT;
    if (result.status != 0 && !(result.status == 2 && documented_two) && !result.unsurvivable &&
        !leak_abort && !result.library_crash) {
      result.failures.push_back("faulted run ended with " + StatusText(result.status));
    }
    if (descriptor_limit && result.descriptors > *descriptor_limit) {
      result.failures.push_back("faulted run held " + std::to_string(result.descriptors) +
                                " descriptors at the end, the clean run " +
                                std::to_string(*descriptor_limit) + ":" + descriptor_list);
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "cursor.json") {
      result.failures.push_back("faulted run left " + it->path().filename().string());
    }
  }

  // The clean start that follows: it must deliver what is left. It is
  // stopped only once it asked for a page, so that its signal handling is
  // in place.
  {
    const long pages_before = host.pages();
    ServiceProcess service(setup.plain_binary, env);
    const auto until = Clock::now() + kDrainLimit;
    while (host.pages() == pages_before && Clock::now() < until && !service.Wait(0ms)) {
      std::this_thread::sleep_for(20ms);
    }
    const bool drained =
        WaitForCursor(service, cursor_file, static_cast<std::int64_t>(entries.size()), kDrainLimit);
    if (!service.Wait(0ms)) service.Signal(SIGTERM);
    const std::optional<int> status = service.Wait(60s);
    const std::string log = service.Stderr();
    result.service_log += "--- clean start ---\n" + log;
    CheckSanitizers(log, "clean start", result.failures);
    if (!drained) result.failures.push_back("the clean start did not reach the feed's end");
    if (status != 0) result.failures.push_back("clean start ended with " + StatusText(status));
  }

  DeliveryRun run;
  run.camera = kCamera;
  run.feed = entries;
  run.cursor = Cursor(cursor_file);
  run.connections = receiver.Finish();
  host.Finish();
  // libcurl can send a page request without its query when an allocation
  // fails (the host refuses it); the service then discards the answer and
  // says so, and that refusal is no fault of the service's own.
  const bool query_lost =
      result.service_log.find("err=\"fetch detections: request sent without its query\"") !=
      std::string::npos;
  if (host.refused_for_cause() > 0 && !query_lost) {
    result.failures.push_back("the host refused a request for the service's own fault");
  }
  const DeliveryVerdict verdict = CheckDelivery(run);
  if (!verdict.ok()) result.failures.push_back("delivery: " + DescribeVerdict(verdict));
  return result;
}

std::string DescribeFaultRun(const FaultRunResult& run, const std::string& reproduce) {
  std::string out = "PELORIN_FAULT=" + run.fault + " (" +
                    (run.site.empty() ? "point not reached" : "fell on " + run.site) + ")\n";
  if (run.unsurvivable) out += "  unsurvivable: std::bad_alloc escaped at " + run.escaped_at + "\n";
  for (const std::string& f : run.failures) out += "  FAILED: " + f + "\n";
  if (!run.failures.empty()) {
    out += "  reproduce: " + reproduce + "\n";
    out += run.service_log;
  }
  return out;
}

}  // namespace testing_support
