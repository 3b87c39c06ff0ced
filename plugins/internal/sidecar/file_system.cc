#include "plugins/internal/sidecar/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <random>

#include "plugins/internal/base/quote.h"

namespace sidecar {
namespace {

// Creates `dir` and its missing parents; returns 0 or the errno of the first
// failure. `*dangling` is set when that failure is a symbolic link whose
// target is missing: stat() finds nothing there, yet mkdir() finds the name
// taken, and "file exists" would only puzzle a reader.
int MakeDirectoryTree(const std::string& dir, mode_t mode, std::string* dangling) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const int stat_err = errno;

  // Create the parent first: the text before the last element and its slashes.
  std::size_t cut = dir.size();
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  while (cut > 0 && dir[cut - 1] != '/') --cut;
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  if (cut > 0) {
    if (int err = MakeDirectoryTree(dir.substr(0, cut), mode, dangling); err != 0) return err;
  }

  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int err = errno;
  if (::lstat(dir.c_str(), &st) == 0) {
    // Someone else may have made it in the meantime.
    if (S_ISDIR(st.st_mode)) return 0;
    if (S_ISLNK(st.st_mode) && err == EEXIST) {
      if (stat_err != ENOENT) return stat_err;  // a loop of links, say
      *dangling = dir;
    }
  }
  return err;
}

// "<link> is a dangling symbolic link to "<target>"".
base::Error DanglingLinkError(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return base::Error(link + " is a dangling symbolic link to " + base::Quote(target));
}

class PosixFileSystem final : public FileSystem {
 public:
  base::Status MakeDirs(const std::string& dir, mode_t mode) override {
    std::string dangling;
    const int err = MakeDirectoryTree(dir, mode, &dangling);
    if (err == 0) return {};
    if (!dangling.empty()) return base::Fail(DanglingLinkError(dangling));
    return base::Fail(base::Error::Wrap("mkdir " + dir, base::ErrnoError(err)));
  }

  int CreateExclusive(const std::string& path, mode_t mode, int* fd) override {
    int r = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

  int Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int RegularFiles(const std::string& dir, std::vector<std::string>* names) override {
    // Closed on every way out, an exception's included.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (d == nullptr) return errno;
    std::vector<std::string> found;
    int err = 0;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        err = errno;
        break;
      }
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {  // some file systems do not fill in the type
        struct stat st;
        regular = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
      if (regular) found.emplace_back(e->d_name);
    }
    if (err != 0) return err;
    *names = std::move(found);
    return 0;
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
