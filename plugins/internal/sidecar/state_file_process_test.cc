// State file saves watched from outside the saving process: the order of its
// system calls, and what a kill in the middle of a save leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/internal/sidecar/state_file.h"
#include "testing/file_text.h"
#include "testing/service_process.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace sidecar {
namespace {

using testing_support::ReadFileText;
using testing_support::TempDir;

// Starts `args` with standard output and error sent to /dev/null. Returns the
// pid, or -1 when the program could not be started.
pid_t StartProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// The exit status of `pid`, or -1 when it did not exit normally.
int WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunProgram(const std::vector<std::string>& args) {
  pid_t pid = StartProgram(args);
  return pid < 0 ? -1 : WaitForExit(pid);
}

bool Contains(const std::string& line, std::string_view part) {
  return line.find(part) != std::string::npos;
}

// The number after the last "= " of a traced call, or -1.
int ResultOf(const std::string& line) {
  std::size_t eq = line.rfind("= ");
  if (eq == std::string::npos) return -1;
  return std::atoi(line.c_str() + eq + 2);
}

// The index of the first line at or after `from` that holds every part, or -1.
int FindLine(const std::vector<std::string>& lines, int from,
             std::initializer_list<std::string> parts) {
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    bool all = true;
    for (const std::string& p : parts) all = all && Contains(lines[i], p);
    if (all) return i;
  }
  return -1;
}

TEST(StateFileProcessTest, SaveFlushesFileBeforeRenameAndDirectoryAfter) {
  if (RunProgram({"strace", "-f", "-qq", "-o", "/dev/null", "true"}) != 0) {
    GTEST_SKIP() << "strace is missing or tracing is not permitted";
  }
  if (testing_support::Launch(STATE_FILE_SAVE_TOOL).size() > 1) {
    GTEST_SKIP() << "the save tool runs under an emulator, whose own calls strace would see";
  }
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  const std::string log = dir.path() + "/trace.txt";
  // The leak checker of sanitizer builds cannot run under ptrace.
  ASSERT_EQ(RunProgram({"strace", "-f", "-qq", "-o", log, "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                        "trace=openat,write,fsync,close,?rename,?renameat,?renameat2",
                        STATE_FILE_SAVE_TOOL, target}),
            0);
  EXPECT_EQ(ReadFileText(target), "{\"saved\":true}\n");

  std::vector<std::string> lines;
  std::istringstream in(ReadFileText(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  SCOPED_TRACE(ReadFileText(log));

  int open = FindLine(
      lines, 0,
      {"openat(", "\"" + dir.path() + "/.cursor-", "O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600)"});
  ASSERT_GE(open, 0);
  const std::string fd = std::to_string(ResultOf(lines[open]));
  const std::size_t quote = lines[open].find('"');
  const std::string temp =
      lines[open].substr(quote + 1, lines[open].find('"', quote + 1) - quote - 1);

  int sync = FindLine(lines, open, {"fsync(" + fd + ")", "= 0"});
  int close = FindLine(lines, open, {"close(" + fd + ")", "= 0"});
  int rename = FindLine(lines, open, {"rename", "\"" + temp + "\"", "\"" + target + "\"", "= 0"});
  int open_dir = FindLine(lines, rename, {"openat(", "\"" + dir.path() + "\"", "O_DIRECTORY"});
  ASSERT_GE(open_dir, 0);
  const std::string dir_fd = std::to_string(ResultOf(lines[open_dir]));
  int sync_dir = FindLine(lines, open_dir, {"fsync(" + dir_fd + ")", "= 0"});
  int close_dir = FindLine(lines, open_dir, {"close(" + dir_fd + ")", "= 0"});

  EXPECT_LT(open, sync);
  EXPECT_LT(sync, close);
  EXPECT_LT(close, rename);
  EXPECT_LT(rename, open_dir);
  EXPECT_LT(open_dir, sync_dir);
  EXPECT_LT(sync_dir, close_dir);

  int writes = 0;
  for (int i = open; i < close; ++i) writes += Contains(lines[i], "write(" + fd + ", ");
  EXPECT_EQ(writes, 1);
}

// The target always holds one complete document, whenever the saver dies.
TEST(StateFileProcessTest, KilledSaverLeavesOneCompleteDocument) {
  TempDir dir;
  const std::string target = dir.path() + "/crash.json";
  // What state_file_save_tool --loop writes alternately.
  const std::string a = "{\"fill\":\"" + std::string(65536, 'a') + "\"}\n";
  const std::string b = "{\"fill\":\"" + std::string(65536, 'b') + "\"}\n";
  std::mt19937 rng{std::random_device{}()};

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A marker document, so the test sees when the saver has replaced it.
    ASSERT_TRUE(SaveEncodedAtomic(RealFileSystem(), target, "crash", [](base::JsonWriter& w) {
      w.BeginObject();
      w.EndObject();
    }));
    // Under an emulator where the build is for another machine.
    std::vector<std::string> saver = testing_support::Launch(STATE_FILE_SAVE_TOOL);
    saver.insert(saver.end(), {"--loop", target});
    pid_t pid = StartProgram(saver);
    ASSERT_GT(pid, 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string content = ReadFileText(target);
    while (content == "{}\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      content = ReadFileText(target);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    WaitForExit(pid);

    ASSERT_NE(content, "{}\n") << "the saver never replaced the file";
    content = ReadFileText(target);
    EXPECT_TRUE(content == a || content == b) << "size " << content.size();
  }

  // Only the target and temporary files cut off by a kill may remain.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name == "crash.json") continue;
    EXPECT_EQ(name.rfind(".crash-", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace sidecar
