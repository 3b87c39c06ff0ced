#include "plugins/internal/sidecar/state_file.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "plugins/internal/base/text.h"

namespace sidecar {
namespace {

constexpr int kMaxCreateAttempts = 10000;

// All but the last element of `path`; "." when there is none.
std::string DirectoryPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return std::string(path.substr(0, end));
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The errno text with the operation and path in front, as "open /x/y: ...".
base::Error FileError(std::string_view op, std::string_view path, int err) {
  std::string context(op);
  context += ' ';
  context += path;
  return base::Error::Wrap(context, base::ErrnoError(err));
}

// Temporary files are a prefix and the decimal digits of a random number:
// "." and the label for state files, "." and the file's own name for text
// files, which may share a folder with others of their label.
std::string TemporaryPrefix(const std::string& safe_label) { return "." + safe_label + "-"; }
std::string FileTemporaryPrefix(std::string_view path) {
  return "." + std::string(path.substr(path.rfind('/') + 1)) + "-";
}

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status failed(std::string_view step, base::Error cause) {
  return base::Fail(base::Error::Wrap(step, std::move(cause)));
}

// The temporary file of a save: closed if still open, and its path removed,
// on every way out of the save, an exception's included. After a successful
// rename nothing is left under that name and the removal fails harmlessly.
// It holds a reference to the path, so making it allocates nothing.
class TemporaryFile {
 public:
  TemporaryFile(FileSystem& fs, const std::string& path, int fd) : fs_(fs), path_(path), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) (void)fs_.Close(fd_);
    (void)fs_.Remove(path_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // The save's own close, whose result counts.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return fs_.Close(fd);
  }

 private:
  FileSystem& fs_;
  const std::string& path_;
  int fd_;
};

}  // namespace

std::string stateLabel(std::string_view label) {
  std::string_view trimmed = base::TrimSpace(label);
  if (trimmed.empty()) return "state";
  for (char c : trimmed) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return "state";
  }
  return std::string(trimmed);
}

namespace {

// The steps of every atomic save; `produce` fills the file's whole text, or
// fails with the cause of an "encode" failure.
base::Status SaveProduced(FileSystem& fs, std::string_view path, std::string_view label,
                          const std::string& temporary_prefix, mode_t mode,
                          const std::function<base::Status(std::string&)>& produce) {
  const std::string safe = stateLabel(label);
  const std::string target(path);
  const std::string dir = DirectoryPart(path);

  if (base::Status made = fs.MakeDirs(dir, 0755); !made) {
    return failed("create " + safe + " directory", std::move(made).error());
  }

  std::string temp;
  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < kMaxCreateAttempts && err == EEXIST; ++attempt) {
    temp = JoinPath(dir, temporary_prefix + std::to_string(fs.Random32()));
    err = fs.CreateExclusive(temp, mode, &fd);
  }
  if (err != 0) return failed("create " + safe + " file", FileError("open", temp, err));
  TemporaryFile file(fs, temp, fd);

  std::string text;
  if (base::Status produced = produce(text); !produced) {
    return failed("encode " + safe, std::move(produced).error());
  }
  std::size_t written = 0;
  if (err = fs.Write(file.fd(), text, &written); err != 0 || written != text.size()) {
    base::Error cause = err != 0 ? FileError("write", temp, err)
                                 : base::Error::Wrap("write " + temp, base::Error("short write"));
    return failed("encode " + safe, std::move(cause));
  }

  if (err = fs.Sync(file.fd()); err != 0) {
    return failed("sync " + safe, FileError("sync", temp, err));
  }
  if (err = file.Close(); err != 0) return failed("close " + safe, FileError("close", temp, err));

  if (err = fs.Rename(temp, target); err != 0) {
    return failed("replace " + safe, FileError("rename", temp + " " + target, err));
  }

  // Flushing the directory makes the rename itself durable. A directory that
  // cannot be opened for that is not an error: the document is in place.
  int dir_fd = -1;
  if (fs.OpenDirectory(dir, &dir_fd) != 0) return {};
  if (err = fs.Sync(dir_fd); err != 0) {
    (void)fs.Close(dir_fd);
    return failed("sync " + safe + " directory", FileError("sync", dir, err));
  }
  if (err = fs.Close(dir_fd); err != 0) {
    return failed("close " + safe + " directory", FileError("close", dir, err));
  }
  return {};
}

}  // namespace

base::Status SaveEncodedAtomic(FileSystem& fs, std::string_view path, std::string_view label,
                               const std::function<void(base::JsonWriter&)>& encode) {
  const std::string prefix = TemporaryPrefix(stateLabel(label));
  return SaveProduced(fs, path, label, prefix, 0600, [&encode](std::string& text) -> base::Status {
    base::JsonWriter writer(text);
    encode(writer);
    if (!writer.status()) return writer.status();
    text += '\n';
    return {};
  });
}

base::Status SaveTextAtomic(FileSystem& fs, std::string_view path, std::string_view label,
                            std::string_view text, mode_t mode) {
  const std::string prefix = FileTemporaryPrefix(path);
  return SaveProduced(fs, path, label, prefix, mode, [text](std::string& out) -> base::Status {
    out.assign(text);
    return {};
  });
}

namespace {

// Removes the regular files beside `path` named `prefix` and digits.
base::Status RemoveTemporaries(FileSystem& fs, std::string_view path, std::string_view label,
                               const std::string& prefix) {
  const std::string dir = DirectoryPart(path);
  const std::string step = "remove " + stateLabel(label) + " leftovers";
  std::vector<std::string> names;
  if (int err = fs.RegularFiles(dir, &names); err != 0) {
    if (err == ENOENT) return {};  // no directory yet, so nothing left in it
    return failed(step, FileError("list", dir, err));
  }
  base::Status first_failure;
  for (const std::string& name : names) {
    if (!IsTemporaryName(name, prefix)) continue;
    const std::string leftover = JoinPath(dir, name);
    // Gone meanwhile is as good as removed.
    if (int err = fs.Remove(leftover); err != 0 && err != ENOENT && first_failure) {
      first_failure = failed(step, FileError("remove", leftover, err));
    }
  }
  return first_failure;
}

}  // namespace

base::Status RemoveLeftoverTemporaries(std::string_view path, std::string_view label,
                                       FileSystem& fs) {
  return RemoveTemporaries(fs, path, label, TemporaryPrefix(stateLabel(label)));
}

base::Status RemoveLeftoverTextTemporaries(std::string_view path, std::string_view label,
                                           FileSystem& fs) {
  return RemoveTemporaries(fs, path, label, FileTemporaryPrefix(path));
}

base::Result<bool> LoadDescribed(FileSystem& fs, std::string_view path, std::string_view label,
                                 const base::JsonDescribe& describe) {
  const std::string safe = stateLabel(label);
  std::string text;
  if (int err = fs.ReadFile(std::string(path), &text); err != 0) {
    // Only a file that does not exist is "nothing stored yet"; a directory
    // part that is a regular file (ENOTDIR) is a read failure.
    if (err == ENOENT) return false;
    return base::Fail(base::Error::Wrap("read " + safe, FileError("read", path, err)));
  }
  if (auto decoded = base::DecodeJsonObject(text, base::JsonMode::kWholeText, describe); !decoded) {
    return base::Fail(base::Error::Wrap("decode " + safe, std::move(decoded).error()));
  }
  return true;
}

}  // namespace sidecar
