// The handful of operating-system file calls that state files make, behind a
// seam so tests can fail any one of them or force temporary-name clashes.
//
// Every call but MakeDirs returns 0 on success or an errno value; none of them
// throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/internal/base/error.h"

namespace sidecar {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `dir` and every missing parent with `mode` (less the umask). An
  // existing directory is fine. The error describes the cause itself, since
  // only this call knows which element failed and why: "mkdir <dir>: <errno
  // text>" (an existing non-directory gives "not a directory"), or, for a
  // symbolic link on the way whose target is missing, a text that says so.
  [[nodiscard]] virtual base::Status MakeDirs(const std::string& dir, mode_t mode) = 0;
  // Creates `path` exclusively (EEXIST when the name is taken), opened for
  // writing only (a confined process may hold no read right where it first
  // saves), close-on-exec. Sets `*fd` on success.
  virtual int CreateExclusive(const std::string& path, mode_t mode, int* fd) = 0;
  // One write call; `*written` may be less than data.size().
  virtual int Write(int fd, std::string_view data, std::size_t* written) = 0;
  // Flushes the file's data to stable storage.
  virtual int Sync(int fd) = 0;
  // The descriptor is released whatever the result.
  virtual int Close(int fd) = 0;
  // Replaces `to` with `from` in one atomic step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Opens a directory read-only, for syncing it. Sets `*fd` on success.
  virtual int OpenDirectory(const std::string& dir, int* fd) = 0;
  virtual int Remove(const std::string& path) = 0;
  // Replaces `*names` with the names of the regular files in `dir`; symbolic
  // links, directories and other kinds are left out.
  virtual int RegularFiles(const std::string& dir, std::vector<std::string>* names) = 0;
  // Replaces `*content` with the whole file. ENOENT means the file (or a
  // directory on its path) does not exist.
  virtual int ReadFile(const std::string& path, std::string* content) = 0;
  // A random number for temporary names; differs between processes and calls
  // with high likelihood. Thread-safe.
  virtual std::uint32_t Random32() = 0;
};

// The process-wide file system of the operating system. Thread-safe.
FileSystem& RealFileSystem();

}  // namespace sidecar
