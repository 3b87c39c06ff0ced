#include "plugins/internal/sidecar/file_system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace sidecar {
namespace {

int MakeDirectoryTree(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;

  // Create the parent first: the text before the last element and its slashes.
  std::size_t cut = dir.size();
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  while (cut > 0 && dir[cut - 1] != '/') --cut;
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  if (cut > 0) {
    if (int err = MakeDirectoryTree(dir.substr(0, cut), mode); err != 0) return err;
  }

  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int err = errno;
  // Someone else may have made it in the meantime.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

class PosixFileSystem final : public FileSystem {
 public:
  int MakeDirs(const std::string& dir, mode_t mode) override { return MakeDirectoryTree(dir, mode); }

  int CreateExclusive(const std::string& path, mode_t mode, int* fd) override {
    int r = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int Write(int fd, std::string_view data, std::size_t* written) override {
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    *written = static_cast<std::size_t>(n);
    return 0;
  }

  int Sync(int fd) override {
#ifdef F_FULLFSYNC
    // Where the system tells a flush to the device apart from fsync, use it,
    // falling back to fsync on file systems that do not support it.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    if (::fsync(fd) != 0) return errno;
    return 0;
  }

  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int OpenDirectory(const std::string& dir, int* fd) override {
    int r = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }

  int Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }

  int ReadFile(const std::string& path, std::string* content) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string text;
    char buf[16384];
    int err = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;  // EISDIR when the path names a directory
        break;
      }
    }
    ::close(fd);
    if (err != 0) return err;
    *content = std::move(text);
    return 0;
  }

  std::uint32_t Random32() override {
    std::uint32_t value;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
    // The kernel pool is not ready yet (early boot): a seeded generator will do.
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::uint32_t>(fallback_());
  }

 private:
  std::mutex mu_;
  std::mt19937 fallback_{std::random_device{}()};
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed: used until exit
  return *fs;
}

}  // namespace sidecar
