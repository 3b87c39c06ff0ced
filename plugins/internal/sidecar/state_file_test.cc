/*
 * Checks saving and loading of state files inside one process, through a file system whose steps
 * can be made to fail. A test sets up a temporary directory and a FaultyFileSystem where it needs
 * one, runs a save, a load or a cleanup, then compares the returned message, the directory's
 * entries, the file bytes and the recorded calls. FaultyFileSystem passes calls on to the real
 * file system, so the files on disk are real even when one step is faked. Its counters and lists
 * build up over its lifetime, which matters where one object serves several saves.
 */
#include "plugins/internal/sidecar/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>

#include "testing/file_text.h"
#include "testing/temp_dir.h"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;
using testing_support::TempDir;
using testing_support::WriteFileText;

// The sample document of these tests. SaveJSONAtomic and LoadJSON take it as it is; the two
// functions below give its JSON form in each direction.
struct Doc {
  std::string name;
  std::int64_t n = 0;
};

// The key order is part of what is tested: kOldText and kNewText are compared byte for byte, so
// swapping the two keys here would break them.
void WriteJson(base::JsonWriter& w, const Doc& d) {
  w.BeginObject();
  w.Key("name");
  w.String(d.name);
  w.Key("n");
  w.Int(d.n);
  w.EndObject();
}

// A field that the JSON lacks keeps its value, so {"n":5} read over {"start", 3} gives {"start",
// 5}.
void DescribeJson(base::JsonFields& f, Doc& d) {
  f.Text("name", &d.name);
  f.Int("n", &d.n);
}

// Lists directories, links and dot files too, so a forgotten temporary file shows up in a
// comparison. The set makes the order of the directory listing irrelevant.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so it is zero until the next call puts it back. No
  // other thread should create files in between.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so the
  // result compares directly with a value such as 0600.
  return st.st_mode & 07777;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  // The compared part is cut at the end of the text, so a text shorter than the prefix is simply
  // unequal, and an empty prefix matches any text.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The points where FaultyFileSystem can break a save. File and directory have separate sync and
// close steps, although both go through the same Sync and Close methods. kShortWrite differs from
// the other faults: no error number is returned, only fewer bytes are written.
enum class Step {
  kNone,
  kMakeDirs,
  kCreate,
  kWrite,
  kShortWrite,
  kSync,
  kClose,
  kRename,
  kOpenDir,
  kSyncDir,
  kCloseDir,
};

// The real file system with one step made to fail, forced random draws, and a
// record of the temporary names tried and the descriptors still open.
class FaultyFileSystem final : public FileSystem {
 public:
  // Read at each call, so a test may change it between two saves on the same object.
  Step fail = Step::kNone;
  std::deque<std::uint32_t> draws;  // used first; then `fixed_draw` or real ones
  // Keeps giving the same number once `draws` is used up, which makes a name clash repeat for as
  // long as the saver retries.
  std::optional<std::uint32_t> fixed_draw;
  std::vector<std::string> tried;    // every CreateExclusive path, in order
  std::vector<std::string> removed;  // every Remove path, in order
  // Goes up only when an open succeeded and down at each Close. Zero after a save means that each
  // opened descriptor was closed once; a negative value would mean one close too many.
  int open_fds = 0;
  int remove_error = 0;  // returned by Remove instead of removing
  int list_error = 0;    // returned by RegularFiles instead of listing

  base::Status MakeDirs(const std::string& dir, mode_t mode) override {
    if (fail == Step::kMakeDirs) {
      // MakeDirs returns a Status where the other steps return an error number, so the fake has to
      // build the wrapped error itself.
      return base::Fail(base::Error::Wrap("mkdir " + dir, base::ErrnoError(EACCES)));
    }
    return real_.MakeDirs(dir, mode);
  }
  int CreateExclusive(const std::string& path, mode_t mode, int* fd) override {
    // Recorded before the outcome is known, so clashes and forced failures count as tries too.
    tried.push_back(path);
    if (fail == Step::kCreate) return EACCES;
    int err = real_.CreateExclusive(path, mode, fd);
    if (err == 0) ++open_fds;
    return err;
  }
  int Write(int fd, std::string_view data, std::size_t* written) override {
    if (fail == Step::kWrite) return ENOSPC;
    // The real write then succeeds with fewer bytes than asked for: the 21 bytes of kNewText,
    // passed in one call, become 10. The saver can notice this only by comparing `written` with
    // the size it passed.
    if (fail == Step::kShortWrite) data = data.substr(0, data.size() / 2);
    return real_.Write(fd, data, written);
  }
  int Sync(int fd) override {
    // Picks the step that this descriptor stands for, then fails only if that is the chosen one.
    // With kSync set, syncing the directory still works.
    if (fail == (fd == dir_fd_ ? Step::kSyncDir : Step::kSync)) return EIO;
    return real_.Sync(fd);
  }
  int Close(int fd) override {
    // Must be worked out before dir_fd_ is reset on the next line, or a directory close would
    // count as a file close.
    Step step = fd == dir_fd_ ? Step::kCloseDir : Step::kClose;
    // The system reuses descriptor numbers. Without the reset, a file opened later under the same
    // number would be taken for the directory.
    if (fd == dir_fd_) dir_fd_ = -1;
    --open_fds;
    // The real close runs even when a failure is to be reported, so the faked error does not leak
    // a descriptor.
    int err = real_.Close(fd);
    return fail == step ? EIO : err;
  }
  int Rename(const std::string& from, const std::string& to) override {
    // Returns before touching anything, so the target keeps its old document and the temporary
    // file is still there for the saver to remove.
    if (fail == Step::kRename) return EXDEV;
    return real_.Rename(from, to);
  }
  int OpenDirectory(const std::string& dir, int* fd) override {
    if (fail == Step::kOpenDir) return EACCES;
    int err = real_.OpenDirectory(dir, fd);
    if (err == 0) {
      ++open_fds;
      // Remembered so that Sync and Close can tell the directory from the temporary file.
      dir_fd_ = *fd;
    }
    return err;
  }
  int Remove(const std::string& path) override {
    // Recorded before the result is known, so a refused removal counts as an attempt.
    removed.push_back(path);
    return remove_error != 0 ? remove_error : real_.Remove(path);
  }
  int RegularFiles(const std::string& dir, std::vector<std::string>* names) override {
    return list_error != 0 ? list_error : real_.RegularFiles(dir, names);
  }
  int ReadFile(const std::string& path, std::string* content) override {
    return real_.ReadFile(path, content);
  }
  std::uint32_t Random32() override {
    if (!draws.empty()) {
      std::uint32_t v = draws.front();
      draws.pop_front();
      return v;
    }
    return fixed_draw ? *fixed_draw : real_.Random32();
  }

 private:
  FileSystem& real_ = RealFileSystem();
  // The directory descriptor while it is open. The value -1 matches no open descriptor, so until
  // OpenDirectory succeeds each Sync and Close counts as the file's.
  int dir_fd_ = -1;
};

const Doc kOld{"old", 1};
const Doc kNew{"new", 2};
// The exact bytes a save writes, including the newline at the end.
const char kOldText[] = "{\"name\":\"old\",\"n\":1}\n";
const char kNewText[] = "{\"name\":\"new\",\"n\":2}\n";

// The label becomes part of file names and messages. Space around it is trimmed first; if what
// remains is empty or holds a character such as a dot, a slash, an inner space or a non-ASCII
// letter, the whole label is replaced by "state".
TEST(StateLabelTest, KeepsSafeLabelsOnly) {
  struct Case {
    std::string_view label;
    std::string_view want;
  } cases[] = {
      {"cursor", "cursor"},
      {"  cursor\t", "cursor"},
      {"Cursor_2-b", "Cursor_2-b"},
      {"", "state"},
      {"   ", "state"},
      {"cur sor", "state"},
      {"cur.sor", "state"},
      {"../cursor", "state"},
      {"caf\xc3\xa9", "state"},  // non-ASCII letter
      {"cursor\xff", "state"},   // not UTF-8
      {"\xc2\xa0"
       "cursor",
       "cursor"},  // trimmed of U+00A0
  };
  for (const Case& c : cases) EXPECT_EQ(stateLabel(c.label), c.want) << c.label;
}

// Each failing step gives its message, closes what it opened and leaves no
// temporary file; before the rename the target keeps the old document.
TEST(SaveJSONAtomicTest, FailingStepsReportTheirStep) {
  struct Case {
    Step step;
    std::string_view prefix;  // empty: success
    const char* target_after;
  } cases[] = {
      {Step::kMakeDirs, "create cursor directory: ", kOldText},
      {Step::kCreate, "create cursor file: ", kOldText},
      {Step::kWrite, "encode cursor: ", kOldText},
      {Step::kShortWrite, "encode cursor: ", kOldText},
      {Step::kSync, "sync cursor: ", kOldText},
      {Step::kClose, "close cursor: ", kOldText},
      {Step::kRename, "replace cursor: ", kOldText},
      {Step::kOpenDir, "", kNewText},
      {Step::kSyncDir, "sync cursor directory: ", kNewText},
      {Step::kCloseDir, "close cursor directory: ", kNewText},
      {Step::kNone, "", kNewText},
  };
  // Each case gets its own directory and file system, so nothing left by one step can hide a
  // failure of the next. Being unable to open the directory is the one fault that still counts as
  // success; once it is open, a failed sync or close is reported although the new document is
  // already in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir dir;
    const std::string target = dir.path() + "/cursor.json";
    WriteFileText(target, kOldText);
    FaultyFileSystem ffs;
    ffs.fail = c.step;

    base::Status saved = SaveJSONAtomic(target, "cursor", kNew, ffs);

    if (c.prefix.empty()) {
      EXPECT_TRUE(saved) << saved.error().message();
    } else {
      ASSERT_FALSE(saved);
      const base::Error& err = saved.error();
      EXPECT_TRUE(StartsWith(err.message(), c.prefix)) << err.message();
      ASSERT_NE(err.cause(), nullptr);
      // The message is the prefix followed by the cause's own message, so cutting off "sync
      // cursor: " must leave exactly the text of the cause.
      EXPECT_EQ(err.cause()->message(), err.message().substr(c.prefix.size()));
    }
    EXPECT_EQ(ReadFileText(target), c.target_after);
    // The target is the only name allowed, so a temporary file left behind by any of the steps
    // fails here.
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"cursor.json"});
    EXPECT_EQ(ffs.open_fds, 0);
  }
}

TEST(SaveJSONAtomicTest, ShortWriteAndErrnoCausesAreNamed) {
  TempDir dir;
  FaultyFileSystem ffs;
  ffs.fail = Step::kShortWrite;
  base::Status saved = SaveJSONAtomic(dir.path() + "/cursor.json", "cursor", kNew, ffs);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("short write"), std::string::npos)
      << saved.error().message();

  // The same object is used again with another fault: first a write that reports too few bytes,
  // then one that returns ENOSPC.
  ffs.fail = Step::kWrite;
  saved = SaveJSONAtomic(dir.path() + "/cursor.json", "cursor", kNew, ffs);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("no space left on device"), std::string::npos)
      << saved.error().message();
}

TEST(SaveJSONAtomicTest, UnencodableValueLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  WriteFileText(target, kOldText);
  FaultyFileSystem ffs;
  base::Status saved = SaveEncodedAtomic(ffs, target, "cursor", [](base::JsonWriter& w) {
    w.BeginObject();
    w.Key("x");
    // JSON has no form for NaN, so the failure comes from the encoder and not from the file
    // system. It carries the same "encode cursor: " prefix as a failed write.
    w.Number(std::nan(""));
    w.EndObject();
  });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(StartsWith(saved.error().message(), "encode cursor: ")) << saved.error().message();
  EXPECT_EQ(ReadFileText(target), kOldText);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"cursor.json"});
  EXPECT_EQ(ffs.open_fds, 0);
}

TEST(SaveJSONAtomicTest, TemporaryNameIsDotLabelDashDecimal) {
  TempDir dir;
  FaultyFileSystem ffs;
  // One draw for each save. The two ends of the 32-bit range show that the number is written in
  // plain unsigned decimal, without padding. " cursor " is trimmed for the name, and "my.state"
  // becomes "state", which gives ".state-7".
  ffs.draws = {0, UINT32_MAX, 7};
  ASSERT_TRUE(SaveJSONAtomic(dir.path() + "/a.json", " cursor ", kNew, ffs));
  ASSERT_TRUE(SaveJSONAtomic(dir.path() + "/b.json", "cursor", kNew, ffs));
  ASSERT_TRUE(SaveJSONAtomic(dir.path() + "/c.json", "my.state", kNew, ffs));
  EXPECT_EQ(ffs.tried,
            (std::vector<std::string>{dir.path() + "/.cursor-0", dir.path() + "/.cursor-4294967295",
                                      dir.path() + "/.state-7"}));
}

// A clash draws again; the file that holds the name is not ours and stays.
TEST(SaveJSONAtomicTest, NameClashDrawsAgain) {
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  WriteFileText(dir.path() + "/.cursor-5", "someone else's");
  FaultyFileSystem ffs;
  // The second 5 clashes again, so the saver must go on past a repeated clash; 9 is the first free
  // name.
  ffs.draws = {5, 5, 9};
  ASSERT_TRUE(SaveJSONAtomic(target, "cursor", kNew, ffs));
  EXPECT_EQ(ffs.tried,
            (std::vector<std::string>{dir.path() + "/.cursor-5", dir.path() + "/.cursor-5",
                                      dir.path() + "/.cursor-9"}));
  EXPECT_EQ(ReadFileText(target), kNewText);
  EXPECT_EQ(ReadFileText(dir.path() + "/.cursor-5"), "someone else's");
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{".cursor-5", "cursor.json"}));
}

TEST(SaveJSONAtomicTest, GivesUpAfterTenThousandClashes) {
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  WriteFileText(target, kOldText);
  WriteFileText(dir.path() + "/.cursor-5", "someone else's");
  FaultyFileSystem ffs;
  // Each draw gives the taken name, so no try can succeed and the save ends only through its limit
  // on tries.
  ffs.fixed_draw = 5;
  base::Status saved = SaveJSONAtomic(target, "cursor", kNew, ffs);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(StartsWith(saved.error().message(), "create cursor file: "))
      << saved.error().message();
  EXPECT_NE(saved.error().message().find("file exists"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(ffs.tried.size(), 10000u);
  EXPECT_EQ(ReadFileText(target), kOldText);
  EXPECT_EQ(ReadFileText(dir.path() + "/.cursor-5"), "someone else's");
}

TEST(SaveJSONAtomicTest, CreatesMissingParentDirectories) {
  TempDir dir;
  const std::string target = dir.path() + "/a/b/c/cursor.json";
  ASSERT_TRUE(SaveJSONAtomic(target, "cursor", kNew));
  EXPECT_EQ(ReadFileText(target), kNewText);
  // Directories are asked for with 0755 and the process mask takes bits away: a mask of 022 leaves
  // 0755, one of 077 leaves 0700. Each new level is checked, not just the last.
  const mode_t want = 0755 & ~CurrentUmask();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() + sub)) << sub;
    EXPECT_EQ(ModeOf(dir.path() + sub), want) << sub;
  }
  EXPECT_EQ(Entries(dir.path() + "/a/b/c"), std::set<std::string>{"cursor.json"});
}

// Changes the working directory for one test and restores it.
class ScopedChdir {
 public:
  // old_ is set before the body changes the directory, so it holds the place to return to.
  explicit ScopedChdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedChdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(SaveJSONAtomicTest, PathWithoutDirectorySavesIntoCurrentDirectory) {
  TempDir dir;
  FaultyFileSystem ffs;
  {
    // The working directory belongs to the whole process. The inner block restores it before the
    // checks below and before the temporary directory is cleaned up, also when an ASSERT leaves
    // the test early.
    ScopedChdir in(dir.path());
    ASSERT_TRUE(SaveJSONAtomic("cursor.json", "cursor", kNew, ffs));
    Doc back;
    auto found = LoadJSON("cursor.json", "cursor", back);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found);
    EXPECT_EQ(back.name, "new");
  }
  ASSERT_EQ(ffs.tried.size(), 1u);
  // The temporary name must be as bare as the target, with no directory in front, so that both lie
  // in the current directory.
  EXPECT_EQ(ffs.tried[0].find('/'), std::string::npos) << ffs.tried[0];
  EXPECT_TRUE(StartsWith(ffs.tried[0], ".cursor-")) << ffs.tried[0];
  EXPECT_EQ(ReadFileText(dir.path() + "/cursor.json"), kNewText);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, RegularFileInPlaceOfDirectoryFails) {
  TempDir dir;
  WriteFileText(dir.path() + "/file", "plain");
  // "/file" would have to be a directory for "sub" to be made in it, so the save fails at the
  // directory step, before any temporary file exists.
  base::Status saved = SaveJSONAtomic(dir.path() + "/file/sub/cursor.json", "cursor", kNew);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(StartsWith(saved.error().message(), "create cursor directory: "))
      << saved.error().message();
  EXPECT_EQ(ReadFileText(dir.path() + "/file"), "plain");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});
}

// mkdir() finds the name of a symbolic link taken even when nothing is
// behind it; the message names the link instead of saying "file exists".
TEST(SaveJSONAtomicTest, LinkWithoutTargetOnThePathIsNamed) {
  TempDir dir;
  const std::string d = dir.path();
  fs::create_directory(d + "/real");
  fs::create_directory_symlink(d + "/gone", d + "/state");      // the state directory
  fs::create_directory_symlink("missing", d + "/real/parent");  // a parent, relative
  fs::create_directory_symlink(d + "/loop-b", d + "/loop-a");
  fs::create_directory_symlink(d + "/loop-a", d + "/loop-b");
  struct Case {
    std::string target;
    std::string cause;
  } cases[] = {
      {d + "/state/cursor.json", d + "/state is a dangling symbolic link to \"" + d + "/gone\""},
      {d + "/real/parent/cam-7/cursor.json",
       d + "/real/parent is a dangling symbolic link to \"missing\""},
      {d + "/loop-a/cursor.json", "mkdir " + d + "/loop-a: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Status saved = SaveJSONAtomic(c.target, "cursor", kNew);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "create cursor directory: " + c.cause);
  }
  // Nothing was created behind any of the links.
  EXPECT_EQ(Entries(d), (std::set<std::string>{"real", "state", "loop-a", "loop-b"}));
  // Only the link itself is there; "cam-7" was not made beside it or through it.
  EXPECT_EQ(Entries(d + "/real"), std::set<std::string>{"parent"});
}

TEST(SaveJSONAtomicTest, DirectoryAtTargetIsNotReplaced) {
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  fs::create_directory(target);
  WriteFileText(target + "/inside", "kept");
  base::Status saved = SaveJSONAtomic(target, "cursor", kNew);
  ASSERT_FALSE(saved);
  // A plain file cannot be renamed over a directory, so this save gets as far as the rename and
  // must then remove its finished temporary file.
  EXPECT_TRUE(StartsWith(saved.error().message(), "replace cursor: ")) << saved.error().message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Entries(target), std::set<std::string>{"inside"});
  EXPECT_EQ(ReadFileText(target + "/inside"), "kept");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"cursor.json"});
}

TEST(SaveJSONAtomicTest, SavedFileIsOneCompactLineWithOwnerOnlyBits) {
  TempDir dir;
  const std::string target = dir.path() + "/cursor.json";
  // Longer than the new document, so writing over it in place without cutting it would leave a
  // visible tail.
  WriteFileText(target, "old text that is longer than the new document\n");
  // The looser mode must not carry over: the saved file is a new one, with 0600 less the mask.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_TRUE(SaveJSONAtomic(target, "cursor", Doc{"a<b>&c \"q\"", -7}));

  EXPECT_EQ(ReadFileText(target), "{\"name\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"n\":-7}\n");
  EXPECT_EQ(ModeOf(target), 0600 & ~CurrentUmask());
}

TEST(SaveJSONAtomicTest, ReadOnlyDirectoryFailsToCreateFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  TempDir dir;
  const std::string sub = dir.path() + "/ro";
  fs::create_directory(sub);
  // With 0555 the directory can still be entered and listed, so the directory step passes and
  // creating the file is what fails.
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  base::Status saved = SaveJSONAtomic(sub + "/cursor.json", "cursor", kNew);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(StartsWith(saved.error().message(), "create cursor file: "))
      << saved.error().message();
  EXPECT_TRUE(Entries(sub).empty());
}

// What a killed save leaves is ".<label>-" and decimal digits, a regular
// file; every other name is someone else's and stays.
TEST(RemoveLeftoverTemporariesTest, RemovesOnlyTheLabelsTemporaryFiles) {
  TempDir dir;
  const std::string d = dir.path();
  // Only the form of the name counts, not the value: the last number has leading zeros and does
  // not fit in 32 bits, yet the file is removed.
  const char* leftovers[] = {".cursor-0", ".cursor-7", ".cursor-4294967295",
                             ".cursor-00012345678901234567890"};
  // Near misses, such as no digits, a sign, a trailing space, another label, another case or
  // digits outside ASCII.
  const char* kept_files[] = {
      "cursor.json", ".cursor-",   ".cursor-12a",
      ".cursor-+1",  ".cursor--1", ".cursor-1.json",
      ".cursor-1 ",  "cursor-12",  ".Cursor-12",
      ".state-12",   "..cursor-1", ".cursor-\xd9\xa3" /* an Arabic-Indic digit */,
      ".cursors-1"};
  for (const char* name : leftovers) WriteFileText(d + "/" + name, "{}\n");
  for (const char* name : kept_files) WriteFileText(d + "/" + name, "kept");
  // This directory and the link below have matching names, so only their type can save them.
  fs::create_directory(d + "/.cursor-77");
  WriteFileText(d + "/.cursor-77/inside", "kept");
  WriteFileText(d + "/elsewhere", "kept");
  fs::create_symlink(d + "/elsewhere", d + "/.cursor-78");

  FaultyFileSystem ffs;
  ASSERT_TRUE(RemoveLeftoverTemporaries(d + "/cursor.json", " cursor ", ffs));

  std::set<std::string> want(std::begin(kept_files), std::end(kept_files));
  want.insert({".cursor-77", ".cursor-78", "elsewhere"});
  EXPECT_EQ(Entries(d), want);
  // Comparing the entries alone would miss a removal that was tried and failed, for example on the
  // directory.
  EXPECT_EQ(ffs.removed.size(), std::size(leftovers));  // nothing else was even tried
  EXPECT_EQ(ReadFileText(d + "/.cursor-77/inside"), "kept");
  EXPECT_EQ(ReadFileText(d + "/elsewhere"), "kept");
}

TEST(RemoveLeftoverTemporariesTest, MissingDirectoryAndFailuresAreReported) {
  TempDir dir;
  FaultyFileSystem ffs;
  // A directory that does not exist holds no leftovers, so this is a success.
  EXPECT_TRUE(RemoveLeftoverTemporaries(dir.path() + "/none/cursor.json", "cursor", ffs));

  WriteFileText(dir.path() + "/.cursor-1", "{}");
  WriteFileText(dir.path() + "/.cursor-2", "{}");
  ffs.list_error = EACCES;
  base::Status done = RemoveLeftoverTemporaries(dir.path() + "/cursor.json", "cursor", ffs);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "remove cursor leftovers: list " + dir.path() + ": permission denied");

  // One failed removal is reported; the others are still tried.
  ffs.list_error = 0;
  ffs.remove_error = EROFS;
  done = RemoveLeftoverTemporaries(dir.path() + "/cursor.json", "cursor", ffs);
  ASSERT_FALSE(done);
  // The order of a directory listing is not fixed, so either file may be the one named; the check
  // stops before the number.
  EXPECT_TRUE(StartsWith(done.error().message(),
                         "remove cursor leftovers: remove " + dir.path() + "/.cursor-"))
      << done.error().message();
  EXPECT_NE(done.error().message().find("read-only file system"), std::string::npos)
      << done.error().message();
  EXPECT_EQ(ffs.removed.size(), 2u);
}

TEST(LoadJSONTest, MissingFileIsNotFoundAndLeavesDestination) {
  TempDir dir;
  // A missing file and a missing parent directory are both a normal "not found": the call succeeds
  // and its value is false.
  for (const std::string& path :
       {dir.path() + "/cursor.json", dir.path() + "/no/such/cursor.json"}) {
    Doc d{"kept", 9};
    auto found = LoadJSON(path, "cursor", d);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
    EXPECT_EQ(d.name, "kept");
    EXPECT_EQ(d.n, 9);
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// Keys match without regard to case, unknown keys are skipped, the last of two equal keys wins,
// and null leaves the destination as it was. An empty file, anything but white space after the
// document, or a value of the wrong type is an error.
TEST(LoadJSONTest, DecodesByTheReaderRules) {
  struct Case {
    std::string_view content;
    std::string_view error_prefix;  // empty: loads
    Doc want;                       // starting from {"start", 3}
  } cases[] = {
      {"{\"name\":\"x\",\"n\":5}\n", "", {"x", 5}},
      {" {\"NAME\":\"x\",\"N\":5} \n", "", {"x", 5}},
      {"{\"n\":5,\"extra\":[1,{\"a\":null}],\"more\":\"y\"}", "", {"start", 5}},
      {"{\"n\":1,\"n\":2}", "", {"start", 2}},
      {"{\"name\":null}", "", {"start", 3}},
      {"null", "", {"start", 3}},
      {"", "decode cursor: ", {}},
      {"\n", "decode cursor: ", {}},
      {"{\"n\":1} {}", "decode cursor: ", {}},
      {"{\"n\":1}x", "decode cursor: ", {}},
      {"{\"n\":\"5\"}", "decode cursor: ", {}},
      {"{\"n\":1.5}", "decode cursor: ", {}},
      {"{\"name\":5}", "decode cursor: ", {}},
      {"[]", "decode cursor: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string path = dir.path() + "/cursor.json";
    WriteFileText(path, c.content);
    // The starting values show what was left alone: {"n":1,"n":2} must end as {"start", 2}.
    Doc d{"start", 3};
    auto found = LoadJSON(path, "cursor", d);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_TRUE(*found);
      EXPECT_EQ(d.name, c.want.name);
      EXPECT_EQ(d.n, c.want.n);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(StartsWith(found.error().message(), c.error_prefix)) << found.error().message();
      EXPECT_NE(found.error().cause(), nullptr);
    }
  }
}

TEST(LoadJSONTest, UnreadablePathsAreReadErrors) {
  TempDir dir;
  WriteFileText(dir.path() + "/file", "{}");
  fs::create_directory(dir.path() + "/cursor.json");
  // One path is a directory, the other runs through a plain file. Neither may pass for "not
  // found", or a caller would take a broken path for a first start.
  for (const std::string& path : {dir.path() + "/cursor.json", dir.path() + "/file/cursor.json"}) {
    Doc d{"kept", 9};
    auto found = LoadJSON(path, " cursor", d);
    ASSERT_FALSE(found) << path;
    EXPECT_TRUE(StartsWith(found.error().message(), "read cursor: ")) << found.error().message();
    EXPECT_NE(found.error().cause(), nullptr);
    EXPECT_EQ(d.name, "kept");
  }
}

TEST(LoadJSONTest, UnsafeLabelIsNamedState) {
  TempDir dir;
  // An empty file cannot be decoded, which forces a message that shows the label in use.
  WriteFileText(dir.path() + "/cursor.json", "");
  Doc d;
  auto found = LoadJSON(dir.path() + "/cursor.json", "my cursor", d);
  ASSERT_FALSE(found);
  EXPECT_TRUE(StartsWith(found.error().message(), "decode state: ")) << found.error().message();
}

TEST(StateFileTest, SaveThenLoadRoundTrips) {
  TempDir dir;
  const std::string path = dir.path() + "/state/cursor.json";
  // The name holds U+2028 and characters that the writer escapes, and the number is the lowest an
  // int64 can hold, so each must survive both directions.
  const Doc saved{"gate \xe2\x80\xa8 <1>", INT64_MIN};
  ASSERT_TRUE(SaveJSONAtomic(path, "cursor", saved));
  Doc back;
  auto found = LoadJSON(path, "cursor", back);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(back.name, saved.name);
  EXPECT_EQ(back.n, saved.n);
}

// Text files of one label may share a folder (the metrics files of several
// services in a collector's folder): each save's temporary file and each
// start's removal keep to their own file's name.
TEST(SaveTextAtomicTest, TemporariesAreNamedAfterTheFileAndOnlyItsOwnAreRemoved) {
  TempDir dir;
  const std::string d = dir.path();
  FaultyFileSystem ffs;
  ffs.draws = {42};
  ASSERT_TRUE(SaveTextAtomic(ffs, d + "/cam-7.prom", "metrics", "a 1\n", 0644));
  ASSERT_EQ(ffs.tried, std::vector<std::string>{d + "/.cam-7.prom-42"});
  EXPECT_EQ(ReadFileText(d + "/cam-7.prom"), "a 1\n");
  // Here the caller chooses the mode, unlike the fixed 0600 of the JSON saves; the mask still
  // applies.
  EXPECT_EQ(ModeOf(d + "/cam-7.prom"), 0644 & ~CurrentUmask());

  const char* leftovers[] = {".cam-7.prom-0", ".cam-7.prom-4294967295"};
  // ".cam-7.prom-1-2" would be a temporary file of "cam-7.prom-1", so a match on the start of the
  // name alone would remove another file's. ".metrics-12" shows that the label does not select
  // files here.
  const char* kept_files[] = {".cam-8.prom-12", ".cam-7.prom-1-2", ".cam-7.prom-",
                              ".metrics-12",    ".cam-7.prom",     "cam-8.prom"};
  for (const char* name : leftovers) WriteFileText(d + "/" + name, "x");
  for (const char* name : kept_files) WriteFileText(d + "/" + name, "kept");
  ASSERT_TRUE(RemoveLeftoverTextTemporaries(d + "/cam-7.prom", "metrics", ffs));
  std::set<std::string> want(std::begin(kept_files), std::end(kept_files));
  want.insert("cam-7.prom");
  EXPECT_EQ(Entries(d), want);
}

TEST(SaveTextAtomicTest, FailuresCarryTheLabel) {
  TempDir dir;
  FaultyFileSystem ffs;
  ffs.fail = Step::kCreate;
  // The label appears only in the message, while the temporary name comes from "m.prom". The
  // number is a real random draw, so the check stops before it.
  base::Status saved = SaveTextAtomic(ffs, dir.path() + "/m.prom", "metrics", "a 1\n", 0644);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(
      StartsWith(saved.error().message(), "create metrics file: open " + dir.path() + "/.m.prom-"))
      << saved.error().message();
}

}  // namespace
}  // namespace sidecar
