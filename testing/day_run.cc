/*
 * Runs a service binary through rounds of ordinary machine trouble (files in /etc replaced, peers
 * restarted, a peer gone, a full disk) and reports whether deliveries went on. A run first moves
 * the calling thread into its own mount namespace, so the later writes to /etc land on a copy;
 * that step has to come before the trust store is touched. The service reaches the simulated host
 * and receiver only through TCP gates, which can be shut while the peers keep their records. Each
 * round waits for fresh receiver requests after a disturbance, and the first fault ends the
 * rounds. After them the feed stops, the service drains and ends, and the recorded connections,
 * feed and cursor are judged together.
 */
#include "testing/day_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "testing/feeder.h"
#include "testing/file_text.h"
#include "testing/misbehaving_host.h"
#include "testing/misbehaving_receiver.h"
#include "testing/property_run.h"
#include "testing/service_env.h"
#include "testing/service_process.h"
#include "testing/tcp_gate.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The host and receiver simulators and the service's environment are built from the same token and
// secret, so both sides agree on them.
constexpr char kToken[] = "day-token";
constexpr char kSecret[] = "day-secret";
// Both names resolve through the copied hosts file only, and the receiver's is also the DNS name
// in its test certificate.
constexpr char kHostName[] = "host.day.test";
constexpr char kReceiverName[] = "receiver.day.test";
// libcurl keeps a name's addresses this long; a lookup after it reads the
// resolver's files again.
constexpr auto kNameCache = 60s;
constexpr char kResolverFolder[] = "/run/NetworkManager";

// Call it right after the step that failed, since errno is read here and a later call may change
// it.
std::string Errno(const std::string& step) { return step + ": " + std::strerror(errno); }

// The calling thread's own mount namespace with a copy of /etc over /etc and
// a tmpfs of `state_fs_kib` at `state_fs`. An empty string when done, else
// why not.
std::string MakeLivingMachine(const std::string& dir, const std::string& state_fs) {
  // Each failure returns at once without undoing earlier steps; the caller reports the text as a
  // skipped run, not as a fault.
  if (geteuid() != 0) return "needs root, to make a mount namespace";
  if (unshare(CLONE_NEWNS) != 0) return Errno("make a mount namespace");
  // With slave propagation, mounts made below stay in this namespace. Where "/" is shared, they
  // would otherwise show up on the machine itself.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return Errno("make the mounts private");
  }
  // The copy is edited under its temporary path and mounted over /etc near the end, so the
  // machine's own files are never written.
  const std::string etc = dir + "/etc";
  if (std::system(("cp -a /etc '" + etc + "'").c_str()) != 0) return "cannot copy /etc";
  // The names of the peers, beside what the machine's hosts file says.
  std::string hosts = ReadFileText(etc + "/hosts");
  hosts += std::string("\n127.0.0.1 ") + kHostName + " " + kReceiverName + "\n";
  if (!WriteFileText(etc + "/hosts", hosts)) return "cannot write the copy's hosts";
  // resolv.conf kept in /run by a resolver service (NetworkManager here),
  // which replaces it there by a rename; /run is a tmpfs of this namespace.
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    return Errno("mount /run");
  }
  std::filesystem::create_directories(kResolverFolder);
  const std::string resolver_file = std::string(kResolverFolder) + "/resolv.conf";
  if (!WriteFileText(resolver_file, ReadFileText(etc + "/resolv.conf"))) {
    return "cannot write " + resolver_file;
  }
  // The old entry has to go first, because create_symlink fails on a path that exists. The link
  // names the file under /run by its absolute path.
  std::filesystem::remove(etc + "/resolv.conf");
  std::filesystem::create_symlink(resolver_file, etc + "/resolv.conf");
  if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return Errno("mount /etc");
  std::filesystem::create_directories(state_fs);
  // The size is fixed at 256 KiB, small enough for FillUp to exhaust with at most 64 blocks of
  // 4096 bytes.
  if (mount("tmpfs", state_fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
    return Errno("mount the state file system");
  }
  return {};
}

// Puts `text` in place of `path` by renaming a new file over it, as sed -i
// and configuration managers do (a link at `path` becomes a file).
bool ReplaceByRename(const std::string& path, const std::string& text) {
  // The new file sits in the same directory, so the rename stays within one file system and swaps
  // the name atomically: a reader opens either the old text or the new, never a half-written file.
  // The path gets a new inode, while a descriptor opened earlier still reads the old one.
  const std::string fresh = path + ".day-new";
  return WriteFileText(fresh, text) && std::rename(fresh.c_str(), path.c_str()) == 0;
}

// The CA trusted through the system's store, as update-ca-certificates
// leaves it: in the bundle and under its hashed name in /etc/ssl/certs.
bool TrustInSystemStore(const std::string& ca_file, bool first_time) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string text = ReadFileText(bundle);
  // Later calls write the same text back, so the certificate is appended once however many rounds
  // run.
  if (first_time) text += ReadFileText(ca_file);
  if (!ReplaceByRename(bundle, text)) return false;
  // Staging lies below the target directory, which lets each entry be moved in by a plain rename
  // within the same mount.
  const std::string staging = "/etc/ssl/certs/.day-staging";
  std::filesystem::create_directories(staging);
  if (!AddToHashedDirectory(ca_file, staging)) return false;
  bool ok = true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
    const std::string target = "/etc/ssl/certs/" + entry.path().filename().string();
    // After the first failed rename, the short circuit skips the remaining ones and the result
    // stays false.
    ok = ok && std::rename(entry.path().c_str(), target.c_str()) == 0;
  }
  std::filesystem::remove_all(staging, ec);
  return ok;
}

// Fills the file system of `dir` with one file; false when it cannot.
bool FillUp(const std::string& file) {
  const int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  // When little space is left, a write may store part of a block and still return a positive
  // count; the next one then fails and ends the loop.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // errno is read before close, which could change it. Only a lack of space counts as success. The
  // file stays, and the caller frees the space by removing it.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// Counts the entries of /proc/<pid>/fd. For a process that is gone, the directory cannot be opened
// and the result is 0.
long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)entry;
    ++n;
  }
  return n;
}

// One decimal, so 90 seconds gives "90.0 s".
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

}  // namespace

// Setup problems return early: a missing namespace fills `skipped`, anything later goes to
// `faults`. The calling thread stays in the new mount namespace after the return, so a caller that
// needs the machine's real /etc should use another thread.
DayRunReport RunDay(const DayRunOptions& options) {
  DayRunReport report;
  const auto began = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  const auto progress = [&](const std::string& line) {
    if (options.progress) options.progress(Seconds(elapsed()) + ": " + line);
  };
  TempDir dir;
  const std::string state_fs = dir.path() + "/state-fs";
  report.skipped = MakeLivingMachine(dir.path(), state_fs);
  if (!report.skipped.empty()) return report;
  const std::string state = state_fs + "/cam-7";
  std::filesystem::create_directories(state);

  // The certificate has to carry the name used in the webhook URL, or the service's host name
  // check would refuse the receiver. The host is reached over plain http and needs none.
  auto ca = MakeTlsTestCa(dir.path(), std::string("DNS:") + kReceiverName);
  if (!ca) {
    report.faults.push_back("test CA: " + ca.error().message());
    return report;
  }
  if (!TrustInSystemStore(ca->ca_file, true)) {
    report.faults.push_back("cannot put the test CA in the trust store");
    return report;
  }

  MisbehavingHost host({.camera = kFeederCamera, .token = kToken, .seed = options.seed});
  MisbehavingReceiver receiver({.camera = kFeederCamera,
                                .secret = kSecret,
                                .snapshot = &MisbehavingHost::Snapshot,
                                .tls = &ca->server,
                                .seed = Stream(options.seed, 2)});
  host.BehaveWell();
  receiver.BehaveWell();
  TcpGate host_gate(std::stoi(host.url().substr(host.url().rfind(':') + 1)));
  const std::string receiver_url = receiver.url();
  const std::size_t port_at = receiver_url.rfind(':') + 1;
  // A path follows the port in this URL. std::stoi stops at the first character that is not a
  // digit, so "4433/hook" still gives 4433.
  TcpGate receiver_gate(std::stoi(receiver_url.substr(port_at, receiver_url.find('/', port_at))));
  for (TcpGate* gate : {&host_gate, &receiver_gate}) {
    if (base::Status s = gate->Open(); !s) {
      report.faults.push_back(s.error().message());
      return report;
    }
  }
  Feeder feeder(host.feed(), Stream(options.seed, 3), options.detections_per_second);
  feeder.AddBurst(10);

  // The URLs carry the gates' ports, not the peers' own, and names instead of addresses; this
  // makes the service depend on the name lookup and trust store that the rounds disturb.
  auto env = ServiceEnvironment(
      {.host_url = "http://" + std::string(kHostName) + ":" + std::to_string(host_gate.port()),
       .token = kToken,
       .webhook_url = "https://" + std::string(kReceiverName) + ":" +
                      std::to_string(receiver_gate.port()) + "/hook",
       .secret = kSecret,
       .camera = kFeederCamera,
       .state_dir = state});
  AddDeliveryScenario(env, "");  // the system's trust store, in /etc

  std::unique_ptr<ServiceProcess> service;
  // Starts the service and waits for its first heartbeat: a stop before
  // its signal handling is in place would end it by the signal itself.
  const auto start = [&] {
    // The count is taken before the process exists, so its first heartbeat cannot be missed. The
    // wait also ends after 60 s or when the service exits; neither is a fault here, and a later
    // wait or stop() reports it.
    const long beats = host.heartbeats();
    service = std::make_unique<ServiceProcess>(options.binary, env);
    ++report.starts;
    const auto until = Clock::now() + 60s;
    while (host.heartbeats() == beats && Clock::now() < until && !service->Wait(0ms)) {
      std::this_thread::sleep_for(50ms);
    }
  };
  const auto event = [&](const std::string& what) {
    ++report.events[what];
    progress(what);
  };
  // Waits until the receiver has read `more` further requests; false, with
  // a fault, when it has not within `limit` or the service ended.
  const auto deliveries_go_on = [&](const std::string& after, long more, auto limit) {
    // Only requests read after this point count, so earlier traffic cannot satisfy the wait. They
    // are requests, not distinct detections: a repeated delivery counts too.
    const long seen = receiver.requests();
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (receiver.requests() >= seen + more) return true;
      if (service->Wait(0ms)) break;
      std::this_thread::sleep_for(100ms);
    }
    report.faults.push_back("no delivery within " +
                            Seconds(std::chrono::duration<double>(limit).count()) + " after " +
                            after);
    return false;
  };
  const auto stop = [&] {
    // An exit before the signal is a fault whatever its status, even 0.
    if (const std::optional<int> early = service->Wait(0ms)) {
      report.faults.push_back("the service ended on its own with status " + std::to_string(*early));
    } else {
      service->Signal(SIGTERM);
      const std::optional<int> status = service->Wait(60s);
      // An empty optional also differs from 0, so a service still running after 60 s is reported
      // here as well.
      if (status != 0) report.faults.push_back("SIGTERM gave no status 0");
    }
    // The heading uses the current start number and the text comes from the current process, so
    // stop() must run before start() replaces `service`.
    report.service_log += "--- run " + std::to_string(report.starts) + " ---\n" + service->Stderr();
  };
  const auto sample = [&](const char* when) {
    const ProcMemory memory = service->Memory();
    const long descriptors = OpenDescriptors(service->pid());
    report.samples.push_back(std::string(when) + ": " + std::to_string(descriptors) +
                             " descriptors, Private_Dirty " +
                             std::to_string(memory.private_dirty_kib) + " KiB");
    return std::pair{descriptors, memory.private_dirty_kib};
  };

  feeder.Start();
  start();
  for (int round = 1; round <= options.rounds && report.faults.empty(); ++round) {
    progress("round " + std::to_string(round));
    // The baseline sample below is taken only once requests are arriving, so what the service
    // opens or allocates to get going is not counted as growth.
    if (!deliveries_go_on("the start", 3, 120s)) break;
    std::this_thread::sleep_for(2s);
    const auto [fds_before, dirty_before] = sample("delivering");

    // The machine's ordinary changes to /etc, all by a rename: resolv.conf
    // first where its resolver service keeps it (the link stays), in later
    // rounds in /etc itself (the link becomes a file).
    const auto replaced = Clock::now();
    // In round 1 the link exists and the file under /run is replaced. Round 2 renames over
    // /etc/resolv.conf itself, which turns the link into a file, so round 3, though odd, finds no
    // link and uses /etc/resolv.conf too.
    const std::string resolv = round % 2 == 1 && std::filesystem::is_symlink("/etc/resolv.conf")
                                   ? std::string(kResolverFolder) + "/resolv.conf"
                                   : std::string("/etc/resolv.conf");
    // Each file gets its own text back. Only its inode changes, so the peers' names still resolve
    // to the same address.
    if (!ReplaceByRename("/etc/hosts", ReadFileText("/etc/hosts")) ||
        !ReplaceByRename(resolv, ReadFileText(resolv))) {
      report.faults.push_back("cannot replace /etc/hosts or " + resolv);
      break;
    }
    event("/etc/hosts and " + resolv + " replaced by a rename");
    if (!TrustInSystemStore(ca->ca_file, false)) {
      report.faults.push_back("cannot rewrite the trust store");
      break;
    }
    event("trust store rewritten");

    for (auto [gate, name] : {std::pair{&receiver_gate, "receiver restarted"},
                              std::pair{&host_gate, "host restarted"}}) {
      if (base::Status s = gate->Restart(); !s) report.faults.push_back(s.error().message());
      event(name);
      // This break leaves only the inner loop. The check after it ends the rounds, and also
      // catches a failed restart after which deliveries still went on.
      if (!deliveries_go_on(name, 2, 90s)) break;
    }
    if (!report.faults.empty()) break;

    receiver_gate.Close();
    event("receiver unreachable");
    // The feeder keeps running during the outage, so detections can pile up for the service to
    // deliver afterwards.
    std::this_thread::sleep_for(options.unreachable);
    if (base::Status s = receiver_gate.Open(); !s) report.faults.push_back(s.error().message());
    event("receiver back");
    if (!deliveries_go_on("the receiver came back", 2, 90s)) break;

    // The filler shares the small tmpfs with the service's state directory, so the service finds
    // no free space for its cursor file until the filler is removed.
    const std::string filler = state_fs + "/filler";
    if (!FillUp(filler)) report.faults.push_back("cannot fill the state file system");
    event("state file system full");
    std::this_thread::sleep_for(options.disk_full);
    std::filesystem::remove(filler);
    event("state file system freed");
    if (!deliveries_go_on("the state file system was freed", 2, 90s)) break;

    // Past the name cache, new connections look the names up in the files
    // that replaced the old ones.
    std::this_thread::sleep_until(replaced + kNameCache + 5s);
    for (TcpGate* gate : {&receiver_gate, &host_gate}) {
      if (base::Status s = gate->Restart(); !s) report.faults.push_back(s.error().message());
    }
    event("both peers restarted past the name cache");
    if (!deliveries_go_on("the names had to be looked up again", 3, 90s)) break;

    const auto [fds_after, dirty_after] = sample("before its stop");
    // Both samples come from the same process, since each round ends with a new start. Four more
    // descriptors are tolerated: from 20, 24 passes and 25 is a fault.
    if (fds_after > fds_before + 4) {
      report.faults.push_back("descriptors grew from " + std::to_string(fds_before) + " to " +
                              std::to_string(fds_after));
    }
    // Allows 2 MiB of growth: from 10000 KiB, 12048 passes and 12049 is a fault. Without
    // check_memory the samples are still reported.
    if (options.check_memory && dirty_after > dirty_before + 2048) {
      report.faults.push_back("Private_Dirty grew from " + std::to_string(dirty_before) +
                              " KiB to " + std::to_string(dirty_after) + " KiB");
    }
    stop();
    event("SIGTERM and a new start");
    // Starts again even if stop() has just recorded a fault, so the stop() after the loop has a
    // process to end. A full run therefore makes one start more than it has rounds.
    start();
  }

  // The feed stops; the service must reach its end.
  feeder.Stop();
  // Read after the feeder has stopped, so it is the final target for the cursor.
  const std::int64_t last = feeder.last_id();
  const std::string cursor_file = state + "/cursor.json";
  // Draining is skipped after a fault, which avoids up to 180 s of waiting on a run that has
  // already failed.
  if (report.faults.empty()) {
    progress("draining to detection " + std::to_string(last));
    const auto until = Clock::now() + 180s;
    bool drained = false;
    while (Clock::now() < until && !service->Wait(0ms)) {
      // A cursor that does not parse, for instance because the file is not there yet, just means
      // another look in 100 ms.
      const auto cursor = ParseCursorFile(ReadFileText(cursor_file));
      if (cursor && cursor->after_id == last) {
        drained = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!drained) report.faults.push_back("the cursor did not reach the end of the feed");
  }
  // The service has to end before the cursor is read below, so the verdict rests on a file it no
  // longer writes.
  stop();

  report.run.camera = kFeederCamera;
  report.run.feed = feeder.Entries();
  report.run.cursor = ParseCursorFile(ReadFileText(cursor_file));
  // With the gates shut first, no new connection can reach the peers through them while their
  // records are collected.
  receiver_gate.Close();
  host_gate.Close();
  report.run.connections = receiver.Finish();
  host.Finish();
  CountServiceRecords(report.service_log, report.service_records, report.faults);
  // The verdict is worked out even when there are faults, so a caller has to look at both.
  report.verdict = CheckDelivery(report.run);
  report.seconds = elapsed();
  return report;
}

// A skipped run gives a single line, as none of the other fields were filled. Otherwise the faults
// come last, each on its own line with a "FAULT: " prefix.
std::string DayRunReport::Summary() const {
  if (!skipped.empty()) return "day run skipped: " + skipped + "\n";
  std::string out = "day run: " + Seconds(seconds) + ", " + std::to_string(starts) +
                    " starts\nverdict: " + DescribeVerdict(verdict);
  out += "events:\n";
  for (const auto& [name, n] : events) out += "  " + std::to_string(n) + "  " + name + "\n";
  out += "service records:\n";
  for (const auto& [name, n] : service_records) {
    out += "  " + std::to_string(n) + "  " + name + "\n";
  }
  for (const std::string& s : samples) out += "sample " + s + "\n";
  for (const std::string& f : faults) out += "FAULT: " + f + "\n";
  return out;
}

}  // namespace testing_support
