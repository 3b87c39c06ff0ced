// The confinement seen from inside a confined process: the probe applies it
// as the service does and tries what code planted in a sidecar would try,
// beside what the sidecar itself needs. Each attempt also runs unconfined
// where it can, so a refusal shows the confinement at work and not the
// machine. Attempts that need root to succeed unconfined run only as root.
#include "plugins/internal/sidecar/confinement.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/internal/sidecar/landlock.h"
#include "testing/file_text.h"
#include "testing/gtest_support.h"
#include "testing/loopback_server.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"
#include "testing/tls_test_ca.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing_support::ProcessOptions;
using testing_support::ServiceProcess;
using testing_support::TempDir;

constexpr auto kWait = 120s;  // generous: never a speed test

struct ProbeRun {
  std::string confine_error;          // what the confinement reported, if anything
  std::vector<std::string> outcomes;  // per step, in order; "missing" when not reported
};

// Runs the probe with `args` (options, then the state directory, "-" for
// none) and `steps`, in exactly `env`; in `cwd` when given.
ProbeRun Probe(std::vector<std::string> args, const std::vector<std::string>& steps,
               const std::map<std::string, std::string>& env, const std::string& cwd = {}) {
  args.insert(args.end(), steps.begin(), steps.end());
  std::string program = CONFINEMENT_PROBE;
  if (!cwd.empty()) {
    args.insert(args.begin(), {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, program});
    program = "/bin/sh";
  }
  ServiceProcess probe(program, ProcessOptions{.args = args, .env = env, .capture_stdout = true});
  const std::optional<int> status = probe.Wait(kWait);
  EXPECT_EQ(status, 0) << probe.Stderr();
  ProbeRun run;
  std::istringstream lines(probe.Stdout());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = run.outcomes.size();
    if (line.starts_with("confine ")) {
      run.confine_error = line.substr(8);
    } else if (at < steps.size() && line.starts_with(steps[at] + " ")) {
      run.outcomes.push_back(line.substr(steps[at].size() + 1));
    }
  }
  run.outcomes.resize(steps.size(), "missing");
  return run;
}

// The CA's subject hash, the name OpenSSL's directory lookup opens.
std::string SubjectHash(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);
  return hash;
}

// A link from the system's trust directory, as the client reads it.
std::string SystemTrustLink() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs", ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink() && name.size() == 10 && name[8] == '.') return entry.path().string();
  }
  return {};
}

int KernelLandlockAbi() {
  base::Result<int> abi = LandlockAbi();
  return abi ? *abi : 0;
}

bool Root() { return geteuid() == 0; }

// A path-named Unix socket that listens, as a system bus or a container
// runtime's socket does.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(fd_, 8) == 0;
  }
  ~UnixListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// One attempt: the step, its answer confined (as the package answers, with
// calls off the list failing), and unconfined (nullopt: not tried there).
struct Attempt {
  std::string step;
  std::string confined;
  std::optional<std::string> unconfined = "ok";
  bool needs_root = false;  // skipped unless root
};

// Runs `attempts` confined with `args` and, where asked, unconfined; each
// must get its answer.
void ExpectAnswers(const std::vector<Attempt>& attempts, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::function<void()>& reset = {}) {
  std::vector<Attempt> tried;
  for (const Attempt& a : attempts) {
    if (!a.needs_root || Root()) tried.push_back(a);
  }
  std::vector<std::string> steps;
  for (const Attempt& a : tried) steps.push_back(a.step);
  if (reset) reset();
  const ProbeRun confined = Probe(args, steps, env);
  EXPECT_EQ(confined.confine_error, "");
  for (std::size_t i = 0; i < tried.size(); ++i) {
    EXPECT_EQ(confined.outcomes[i], tried[i].confined) << tried[i].step;
  }

  std::vector<std::string> control_steps;
  std::vector<std::string> control_answers;
  for (const Attempt& a : tried) {
    if (!a.unconfined) continue;
    control_steps.push_back(a.step);
    control_answers.push_back(*a.unconfined);
  }
  if (reset) reset();
  const ProbeRun free = Probe({"-"}, control_steps, env);
  for (std::size_t i = 0; i < control_steps.size(); ++i) {
    EXPECT_EQ(free.outcomes[i], control_answers[i]) << "unconfined " << control_steps[i];
  }
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (KernelLandlockAbi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    base::Result<testing_support::TlsTestCa> ca = testing_support::MakeTlsTestCa(ca_dir_.path());
    ASSERT_OK(ca);
    ca_file_ = ca->ca_file;
    // A hashed trust directory whose link points into another folder, as
    // /etc/ssl/certs points into /usr/share.
    const std::string hash = SubjectHash(ca_file_);
    ASSERT_FALSE(hash.empty());
    std::filesystem::create_symlink(ca_file_, trust_dir_.path() + "/" + hash + ".0");
    server_.emplace(ca->server);
    server_->server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    ASSERT_OK(server_->Start());
    ASSERT_TRUE(testing_support::WriteFileText(elsewhere_.path() + "/secret.txt", "secret\n"));
    std::filesystem::create_directory(state_root_.path() + "/state");
  }

  // A process of the same user outside the sandbox.
  ServiceProcess sleeper_{"/bin/sleep", ProcessOptions{.args = {"120"}}};
  TempDir ca_dir_, trust_dir_, elsewhere_, state_root_;
  std::string ca_file_;
  std::optional<testing_support::LoopbackServer> server_;
};

// Everything the attempts tried from inside, with the state
// directory in place: what a sidecar needs goes through, the rest is
// refused, on the main thread and on a thread started after the
// confinement alike.
TEST_F(ConfinementTest, RefusesWhatASidecarNeverDoesAndAllowsWhatItNeeds) {
  const std::string state = state_root_.path() + "/state";
  const std::string other = elsewhere_.path();
  const std::string secret = other + "/secret.txt";
  const std::string sleeper = std::to_string(sleeper_.pid());
  const std::string trust_link = SystemTrustLink();
  // In a folder the sandbox reads (the trust store): a key only its owner
  // may read, and one that others may read but the sidecar hides (a client
  // certificate's, read at start).
  const std::string trust_secret = trust_dir_.path() + "/private.key";
  const std::string trust_hidden = trust_dir_.path() + "/client.pem";
  ASSERT_TRUE(testing_support::WriteFileText(trust_secret, "key\n"));
  std::filesystem::permissions(trust_secret, std::filesystem::perms::owner_read);
  ASSERT_TRUE(testing_support::WriteFileText(trust_hidden, "client key\n"));
  ASSERT_FALSE(trust_link.empty()) << "no hashed link in /etc/ssl/certs";
  UnixListener bus(other + "/bus.sock");
  ASSERT_TRUE(bus.listening());
  const std::optional<std::string> ptrace_control =
      Root() ? std::optional<std::string>("ok") : std::nullopt;  // Yama stops others
  const std::vector<Attempt> attempts = {
      // What the sidecar itself needs.
      {"save:" + state + "/cursor.json", "ok"},
      {"create:" + state + "/other-file", "ok"},
      {"read:" + state + "/cursor.json", "ok"},
      {"read:" + trust_link, "ok"},
      {"read:/etc/hosts", "ok"},
      {"read:/etc/passwd", "ok"},  // /etc is readable as a whole: what others may read there
      {"resolve:localhost", "ok"},
      {"thread:", "ok"},
      {"https@worker:" + server_->url() + "/ok", "ok"},
      // Files outside, and the rest of /etc.
      {"read:" + secret, "refused EACCES"},
      {"read@worker:" + secret, "refused EACCES"},
      {"create:" + other + "/planted", "refused EACCES"},
      {"create:" + state_root_.path() + "/beside-the-state", "refused EACCES"},
      // What only root may read in /etc stays out of reach of a root service.
      {"read:/etc/shadow", "refused EACCES", "ok", true},
      {"read:/etc/gshadow", "refused EACCES", "ok", true},
      {"list:/etc/ssl/private", "refused EACCES", "ok", true},
      {"read:" + trust_secret, "refused EACCES", "ok", true},
      {"read:" + trust_hidden, "refused EACCES", "ok", true},
      {"read:/proc/" + sleeper + "/environ", "refused EACCES"},
      // Metadata, which Landlock does not cover, and truncating.
      {"setcap:" + secret, "refused EPERM", "ok", true},
      {"chmod:" + secret, "refused EPERM"},
      {"chown:" + secret, "refused EPERM"},
      {"utimes:" + secret, "refused EPERM"},
      {"truncate:" + secret, "refused EPERM"},
      // New processes and programs.
      {"fork:", "refused EPERM"},
      {"exec:/bin/true", "refused EPERM"},
      {"exec@worker:/bin/true", "refused EPERM"},
      {"execve:/bin/true", "refused EPERM", std::nullopt},
      {"clone3:", "refused ENOSYS", "refused EINVAL"},
      // Sockets other than its own kinds, serving, path-named Unix sockets.
      {"socket:tcp", "ok"},
      {"socket:udp6", "ok"},
      {"socket:packet", "refused EPERM", "ok", true},
      {"socket:raw", "refused EPERM", "ok", true},
      {"socket:netlink", "refused EPERM"},
      {"socket:unix", "refused EPERM"},
      {"connect:" + other + "/bus.sock", "refused EPERM"},
      {"bind:", "refused EPERM"},
      {"listen:", "refused EPERM"},
      // Other processes of the same user.
      {"kill:" + sleeper, "refused EPERM"},
      {"tgkill:" + sleeper, "refused EPERM"},
      {"prlimit:" + sleeper, "refused EPERM"},
      {"setpriority:" + sleeper, "refused EPERM"},
      {"setaffinity:" + sleeper, "refused EPERM"},
      {"ptrace:" + sleeper, "refused EPERM", ptrace_control},
      // Powers of root and of the kernel's permissions.
      {"caps:", "none", Root() ? std::optional<std::string>("held") : std::nullopt},
      {"setid:" + state + "/set-user-id", "refused EPERM"},
      {"setidmkdir:" + state + "/set-group-id", "refused EPERM"},
      {"whiteout:" + state + "/cursor.json", "refused EPERM", std::nullopt},
      {"sockopt:nodelay", "ok"},
      {"sockopt:mark", "refused EPERM", "ok", true},
      {"sockopt:transparent", "refused EPERM", "ok", true},
      {"sockopt:freebind", "refused EPERM"},
      {"sockopt:bindtodevice", "refused EPERM", "ok", true},
      {"fifo:", "refused EPERM", "ok", true},
      // The narrowing signal's handler can be read, never replaced.
      {"sigread:", "ok"},
      {"sigaction:", "refused EPERM"},
      // Any other call off the list, in the package's build.
      {"getpgrp:", "refused EPERM"},
  };
  // Each trust store the client may be given: a bundle file, or a list of
  // hashed directories, the system's first.
  const std::map<std::string, std::map<std::string, std::string>> trust_stores = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca_file_}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/etc/ssl/certs:" + trust_dir_.path()}}},
  };
  for (const auto& [name, env] : trust_stores) {
    SCOPED_TRACE(name);
    ExpectAnswers(attempts, {"--hide=" + trust_hidden, state}, env, [&] {
      std::filesystem::remove_all(state);
      std::filesystem::create_directory(state);
      std::filesystem::remove(other + "/planted");
      std::filesystem::remove(state_root_.path() + "/beside-the-state");
    });
  }
  EXPECT_EQ(testing_support::ReadFileText(secret), "secret\n");
}

// A state directory that does not exist yet: beneath its nearest parent the
// process may make folders and files, write and remove files, and read
// nothing, until the first save has made the directory; then only the
// directory itself is writable, on every thread. No child could keep the
// wider rights: none can be started.
TEST_F(ConfinementTest, BeforeTheFirstSaveOnlyMakingAndWritingBeneathTheParent) {
  const std::string root = state_root_.path();
  const std::string state = root + "/made/by/save";
  const std::string sleeper = std::to_string(sleeper_.pid());
  ASSERT_TRUE(testing_support::WriteFileText(root + "/beside.txt", "beside\n"));
  const std::vector<Attempt> attempts = {
      // The window: what the first save needs, beneath the parent only.
      {"create:" + root + "/before-the-save", "ok"},
      {"list:" + root, "refused EACCES"},
      {"read:" + root + "/beside.txt", "refused EACCES"},
      {"create:" + elsewhere_.path() + "/outside-the-parent", "refused EACCES"},
      {"list:/root", "refused EACCES", "ok", true},
      {"read:/proc/" + sleeper + "/environ", "refused EACCES"},
      {"fork:", "refused EPERM"},
      {"save:" + state + "/cursor.json", "ok"},
      // Narrowed to the new directory, on every thread.
      {"create:" + root + "/after-the-save", "refused EACCES"},
      {"create@worker:" + root + "/after-the-save-on-the-worker", "refused EACCES"},
      {"create:" + root + "/made/sibling", "refused EACCES"},
      {"save:" + state + "/cursor.json", "ok"},
      {"create@worker:" + state + "/by-the-worker", "ok"},
      // The window never granted reading, and layers only take rights away.
      {"read:" + state + "/cursor.json", "refused EACCES"},
      {"exec@worker:/bin/true", "refused EPERM"},
  };
  ExpectAnswers(attempts, {state}, {}, [&] {
    std::filesystem::remove_all(root + "/made");
    for (const char* name :
         {"/before-the-save", "/after-the-save", "/after-the-save-on-the-worker"}) {
      std::filesystem::remove(root + name);
    }
    std::filesystem::remove(elsewhere_.path() + "/outside-the-parent");
  });
  EXPECT_TRUE(std::filesystem::exists(state + "/cursor.json"));

  // With / as the nearest parent, the window still reads nothing beyond the
  // system's read rules. (Nothing is saved here: that would write beneath /.)
  const std::vector<Attempt> beneath_root = {
      {"list:/", "refused EACCES"},
      {"list:/root", "refused EACCES", "ok", true},
      {"read:/etc/shadow", "refused EACCES", "ok", true},
      {"read:" + root + "/beside.txt", "refused EACCES"},
      {"read:/proc/" + sleeper + "/environ", "refused EACCES"},
  };
  const std::string missing = "/pelorin-missing-" + std::to_string(getpid()) + "/cam-7";
  ASSERT_FALSE(std::filesystem::exists("/pelorin-missing-" + std::to_string(getpid())));
  ExpectAnswers(beneath_root, {missing}, {});
}

// A relative state directory is taken from the working directory at start:
// the first save narrows the writable place to it there.
TEST_F(ConfinementTest, RelativeStateDirectoryIsResolvedAtStart) {
  const std::string cwd = state_root_.path();
  const std::vector<std::string> steps = {
      "list:" + cwd,
      "save:relative/cam-7/cursor.json",
      "create:" + cwd + "/after-the-save",
      "save:" + cwd + "/relative/cam-7/cursor.json",
  };
  const ProbeRun run = Probe({"relative/cam-7"}, steps, {}, cwd);
  EXPECT_EQ(run.confine_error, "");
  const std::vector<std::string> expected = {"refused EACCES", "ok", "refused EACCES", "ok"};
  EXPECT_EQ(run.outcomes, expected);
}

// Root's powers and the gap between the layers, tried by a process that
// is not root (nobody): the same refusals, where the kernel's permissions
// would have let some of them through (whiteouts, free binding).
TEST_F(ConfinementTest, WhatRootIsRefusedIsRefusedToOtherUsersToo) {
  if (!Root()) GTEST_SKIP() << "becoming nobody needs root";
  const std::string state = state_root_.path() + "/state";
  std::filesystem::permissions(state_root_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(state, std::filesystem::perms::all);
  ASSERT_TRUE(testing_support::WriteFileText(state + "/cursor.json", "{}\n"));
  std::filesystem::permissions(state + "/cursor.json", std::filesystem::perms::all);
  const std::vector<std::string> steps = {
      "caps:",
      "setid:" + state + "/set-user-id",
      "setidmkdir:" + state + "/set-group-id",
      "whiteout:" + state + "/cursor.json",
      "sockopt:nodelay",
      "sockopt:mark",
      "sockopt:transparent",
      "sockopt:freebind",
      "sockopt:bindtodevice",
      "fifo:",
      "sigread:",
      "sigaction:",
      "read:/etc/passwd",
      "read:/etc/shadow",
      "gap:",
      "fork:",
  };
  const ProbeRun run = Probe({"--as-nobody", "--fork-early", state}, steps, {});
  // A user other than root cannot empty the bounding set, which only
  // limits what programs it starts could gain, and it can start none.
  const std::vector<std::string> expected = {
      "none but the bounding set",
      "refused EPERM",
      "refused EPERM",
      "refused EPERM",
      "ok",
      "refused EPERM",
      "refused EPERM",
      "refused EPERM",
      "refused EPERM",
      "refused EPERM",
      "ok",
      "refused EPERM",
      "ok",
      "refused EACCES",
      "none",
      "refused EPERM",
  };
  EXPECT_EQ(run.confine_error, "");
  EXPECT_EQ(run.outcomes, expected);
  // Unconfined, nobody may leave a whiteout and bind freely.
  const ProbeRun free =
      Probe({"--as-nobody", "-"}, {"whiteout:" + state + "/cursor.json", "sockopt:freebind"}, {});
  EXPECT_EQ(free.outcomes, (std::vector<std::string>{"ok", "ok"}));
}

// The system call filter is in force before the first file rule: a child
// forked by a thread that runs during the confinement is either outside
// both (forked before it began, as any child of code that ran first) or
// cannot be made at all; none comes out under the rules but free of the
// filter, able to set a file capability or open a packet socket.
TEST_F(ConfinementTest, NoChildIsForkedBetweenTheLayers) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const ProbeRun probe =
        Probe({"--fork-early", state_root_.path() + "/state"}, {"gap:", "fork:"}, {});
    const std::vector<std::string> expected = {"none", "refused EPERM"};
    EXPECT_EQ(probe.outcomes, expected);
  }
}

// In the developers' builds a call off the list ends the process with
// SIGSYS and names the call, so that a call a library starts making fails
// the tests that start the process.
TEST_F(ConfinementTest, OffListCallEndsATrappingBuildWithTheCallNamed) {
  ServiceProcess probe(CONFINEMENT_PROBE,
                       ProcessOptions{.args = {"--trap", state_root_.path() + "/state",
                                               "thread:", "getpgrp:", "thread:"},
                                      .capture_stdout = true});
  EXPECT_EQ(probe.Wait(kWait), -SIGSYS);
  EXPECT_EQ(probe.Stdout(), "thread: ok\n");
  EXPECT_TRUE(probe.Stderr().starts_with("system call ")) << probe.Stderr();
#ifdef SYS_getpgrp
  EXPECT_TRUE(probe.Stderr().ends_with(" (getpgrp) is not on the allow-list\n")) << probe.Stderr();
#else
  EXPECT_TRUE(probe.Stderr().ends_with(" (getpgid) is not on the allow-list\n")) << probe.Stderr();
#endif
}

// A kernel without a part of the confinement gets the others and no word,
// and so does one whose Landlock calls are refused outright (as a
// container's filter may), which is named. Debian 12's own kernel has
// Landlock ABI 2: no truncate right and no network rule, so only the
// allow-list stops those (truncating a file that may be read included).
TEST_F(ConfinementTest, KernelsWithoutAPartGetTheOthers) {
  const std::string state = state_root_.path() + "/state";
  const std::string secret = elsewhere_.path() + "/secret.txt";
  // A file the sandbox may read: the trust store.
  const std::string readable = elsewhere_.path() + "/trust.pem";
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", readable}};
  const int abi = KernelLandlockAbi();
  const std::string bind_refused = abi >= 4 ? "refused EACCES" : "ok";
  const std::string truncate_refused = abi >= 3 ? "refused EACCES" : "ok";
  const std::vector<std::string> steps = {
      "read:" + secret,
      "save:" + state + "/cursor.json",
      "exec:/bin/true",
      "listen:",
      "bind:",
      "truncate:" + secret,
      "read:" + readable,
      "opentrunc:" + readable,
  };
  struct Case {
    std::string option;
    std::string confine_error;
    std::vector<std::string> outcomes;
  };
  std::vector<Case> cases = {
      {"--kernel=no-landlock",
       "",
       {"ok", "ok", "refused EPERM", "refused EPERM", "refused EPERM", "refused EPERM", "ok",
        "refused EPERM"}},
      // Executing is refused by the file rules instead.
      {"--kernel=no-seccomp",
       "",
       {"refused EACCES", "ok", "refused EACCES", "ok", bind_refused, truncate_refused, "ok",
        truncate_refused}},
      {"--kernel=landlock-refused",
       "landlock version: operation not permitted",
       {"ok", "ok", "refused EPERM", "refused EPERM", "refused EPERM", "refused EPERM", "ok",
        "refused EPERM"}},
  };
  if (abi >= 2) {
    cases.push_back({"--landlock-abi=2",
                     "",
                     {"refused EACCES", "ok", "refused EPERM", "refused EPERM", "refused EPERM",
                      "refused EPERM", "ok", "refused EPERM"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(testing_support::WriteFileText(readable, "trusted\n"));
    const ProbeRun run = Probe({c.option, state}, steps, env);
    EXPECT_EQ(run.confine_error, c.confine_error);
    EXPECT_EQ(run.outcomes, c.outcomes);
    if (c.outcomes.back() != "ok") {
      EXPECT_EQ(testing_support::ReadFileText(readable), "trusted\n");
    }
  }
}

}  // namespace
}  // namespace sidecar
