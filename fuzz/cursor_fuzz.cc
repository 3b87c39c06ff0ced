// The cursor document as a crash may leave it in cursor.json. Any text
// decodes or fails with a message, the same way through the state file
// reader; a decoded cursor survives being written and read again; and
// LoadCursor hands out only a well-formed cursor of the expected feed, or a
// fresh one, or a "decode cursor: ..." error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "plugins/internal/base/json_reader.h"
#include "plugins/internal/base/json_writer.h"
#include "plugins/internal/sidecar/file_system.h"
#include "plugins/internal/sidecar/state_file.h"
#include "plugins/pelorin/internal/exporter/cursor.h"
#include "plugins/pelorin/internal/exporter/cursor_store.h"

namespace {

using exporter::Cursor;

constexpr std::string_view kCamera = "cam-7";
constexpr std::int64_t kInitialFromMS = 1'000;

// Hands out one text as the content of every file; nothing else is used.
class OneFileSystem : public sidecar::FileSystem {
 public:
  explicit OneFileSystem(std::string_view content) : content_(content) {}
  base::Status MakeDirs(const std::string&, mode_t) override {
    return base::Fail(base::ErrnoError(EROFS));
  }
  int CreateExclusive(const std::string&, mode_t, int*) override { return EROFS; }
  int Write(int, std::string_view, std::size_t*) override { return EBADF; }
  int Sync(int) override { return EBADF; }
  int Close(int) override { return EBADF; }
  int Rename(const std::string&, const std::string&) override { return EROFS; }
  int OpenDirectory(const std::string&, int*) override { return EROFS; }
  int Remove(const std::string&) override { return EROFS; }
  int RegularFiles(const std::string&, std::vector<std::string>*) override { return EROFS; }
  int ReadFile(const std::string&, std::string* content) override {
    *content = std::string(content_);
    return 0;
  }
  std::uint32_t Random32() override { return 4; }

 private:
  std::string_view content_;
};

// An optional "+" and decimal digits whose value lies in 1..INT64_MAX.
bool PositiveDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
  }
  return value > 0;
}

base::Status Decode(std::string_view text, Cursor& cursor) {
  return base::DecodeJsonObject(text, base::JsonMode::kWholeText, [&cursor](base::JsonFields& f) {
    exporter::DescribeJson(f, cursor);
  });
}

// The file that LoadCursor reads, in the run's temporary directory.
const std::string& CursorFile() {
  static const std::string kPath = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = (dir && *dir) ? dir : "/tmp";
    p += "/cursor_fuzz." + std::to_string(::getpid()) + ".json";
    std::atexit([] { ::unlink(CursorFile().c_str()); });
    return p;
  }();
  return kPath;
}

void WriteWhole(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create " + path);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, "cannot write " + path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Cursor direct;
  base::Status decoded = Decode(text, direct);
  FUZZ_CHECK(decoded || !decoded.error().message().empty(), "decode failed without a message");

  // The state file reader decodes the same way and names the label.
  OneFileSystem fs(text);
  Cursor loaded;
  base::Result<bool> found = sidecar::LoadJSON("/state/cursor.json", "cursor", loaded, fs);
  if (decoded) {
    FUZZ_CHECK(found && *found && loaded == direct, "state file reader disagrees with the decoder");

    std::string written;
    base::JsonWriter w(written);
    exporter::WriteJson(w, direct);
    FUZZ_CHECK(w.status().has_value(), "writing a decoded cursor failed");
    Cursor again;
    base::Status reread = Decode(written, again);
    FUZZ_CHECK(reread && again == direct,
               "cursor changed on write and read: " + fuzz::Show(written));
  } else {
    FUZZ_CHECK(!found && found.error().message() == "decode cursor: " + decoded.error().message(),
               "state file reader fails differently: " +
                   (found ? std::string("no error") : found.error().message()));
  }

  WriteWhole(CursorFile(), text);
  base::Result<Cursor> cursor = exporter::LoadCursor(CursorFile(), kCamera, "", kInitialFromMS);
  const Cursor fresh = exporter::NewCursor(kCamera, "", kInitialFromMS);
  const bool well_formed =
      decoded && direct.FromMS >= 0 && (direct.AfterID.empty() || PositiveDecimal(direct.AfterID));
  if (!well_formed) {
    FUZZ_CHECK(!cursor, "a malformed cursor was loaded: " + fuzz::Show(text));
    FUZZ_CHECK(cursor.error().message().starts_with("decode cursor: "),
               "unexpected load error: " + cursor.error().message());
    return 0;
  }
  FUZZ_CHECK(cursor.has_value(), "a well-formed cursor was refused: " + cursor.error().message());
  if (direct.Binding.Matches(fresh.Binding)) {
    FUZZ_CHECK(*cursor == direct, "the stored cursor of this feed was not taken as it is");
  } else {
    FUZZ_CHECK(*cursor == fresh, "a cursor of another feed was not replaced by a fresh one");
  }
  return 0;
}
