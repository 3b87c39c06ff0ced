#include "plugins/internal/sidecar/hidden_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace sidecar {
namespace {

// The root is depth 0, so a folder at depth 32 is still listed and one at depth 33 ends the scan
// with an error. This also bounds the descriptors held open during recursion.
constexpr int kMaxDepth = 32;

base::Error Failed(std::string_view step, int err) {
  return base::Error::Wrap(step, base::ErrnoError(err));
}

// A folder needs both bits. With mode 0754 others have 4 of the needed 5, so it counts as
// unreadable, while a file of the same mode counts as readable.
bool OthersMayRead(const struct stat& st) {
  const mode_t need = S_ISDIR(st.st_mode) ? S_IROTH | S_IXOTH : S_IROTH;
  return (st.st_mode & need) == need;
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Shared by the whole recursion, so max_entries limits the tree and not a single folder.
struct Walk {
  std::size_t seen = 0;
  std::size_t max_entries = 0;
  std::vector<std::string> found;
};

// Lists what others may not read beneath the folder `dir_fd` names
// (`path`). Entries that vanish meanwhile are passed over.
base::Status Scan(int dir_fd, const std::string& path, int depth, Walk& walk) {
  if (depth > kMaxDepth) return base::Fail("list " + path + ": folders nested too deep");
  // closedir closes the descriptor its stream owns, so the stream gets a duplicate; dir_fd stays
  // open for the lookups below and for its owner to close.
  const int fd = dup(dir_fd);
  if (fd < 0) return base::Fail(Failed("list " + path, errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), &closedir);
  if (dir == nullptr) {
    close(fd);
    return base::Fail(Failed("list " + path, errno));
  }
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Links and unreadable entries count too. With a limit of 3, the fourth entry ends the scan.
    if (++walk.seen > walk.max_entries) {
      return base::Fail("list " + path + ": more than " + std::to_string(walk.max_entries) +
                        " entries");
    }
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = path + "/" + entry->d_name;
    if (S_ISLNK(st.st_mode)) continue;  // judged where it points
    if (!OthersMayRead(st)) {
      walk.found.push_back(child);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW makes the open fail if the entry was swapped for a link after fstatat looked at
    // it.
    const Fd sub(openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    if (base::Status s = Scan(sub.get(), child, depth + 1, walk); !s) return s;
  }
  return {};
}

// An empty file and an empty folder, both of mode 0, on a small tmpfs of
// their own that is mounted nowhere: covers for what is hidden.
struct Covers {
  int mount_fd = -1;
  ~Covers() {
    if (mount_fd >= 0) close(mount_fd);
  }
};

base::Status MakeCovers(Covers& covers) {
  const Fd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
  if (fs.get() < 0) return base::Fail(Failed("hide files: tmpfs", errno));
  if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "4k", 0) != 0 ||
      fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0", 0) != 0 ||
      fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    return base::Fail(Failed("hide files: tmpfs", errno));
  }
  // fsmount gives a detached mount: it has no path and is reached only through this descriptor.
  covers.mount_fd =
      fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  if (covers.mount_fd < 0) return base::Fail(Failed("hide files: mount tmpfs", errno));
  const Fd file(openat(covers.mount_fd, "file", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0));
  if (file.get() < 0) return base::Fail(Failed("hide files: cover file", errno));
  if (fchmod(file.get(), 0) != 0) return base::Fail(Failed("hide files: cover file", errno));
  if (mkdirat(covers.mount_fd, "folder", 0) != 0) {
    return base::Fail(Failed("hide files: cover folder", errno));
  }
  // mkdir leaves the umask's bits out but may keep none; set it plainly.
  if (fchmodat(covers.mount_fd, "folder", 0, 0) != 0) {
    return base::Fail(Failed("hide files: cover folder", errno));
  }
  return {};
}

// Uses stat, not lstat, so the type of a link's target decides between the folder and the file
// cover; a mount needs matching kinds.
base::Status Cover(const Covers& covers, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};  // gone: nothing to hide
  const char* cover = S_ISDIR(st.st_mode) ? "folder" : "file";
  // The clone is a separate mount of just this entry, so one cover can serve many paths.
  const Fd tree(open_tree(covers.mount_fd, cover, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  if (tree.get() < 0) return base::Fail(Failed("hide " + path, errno));
  if (move_mount(tree.get(), "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    return base::Fail(Failed("hide " + path, errno));
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> UnreadableByOthers(const std::string& root,
                                                          std::size_t max_entries) {
  const Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(Failed("list " + root, errno));
  }
  Walk walk;
  walk.max_entries = max_entries;
  // An empty prefix for "/" gives children such as "/etc" instead of "//etc".
  if (base::Status s = Scan(fd.get(), root == "/" ? "" : root, 0, walk); !s) {
    return base::Fail(std::move(s).error());
  }
  return std::move(walk.found);
}

base::Status HideInPrivateNamespace(const std::vector<std::string>& paths) {
  if (unshare(CLONE_NEWNS) != 0) {
    return base::Fail(Failed("make a private mount namespace", errno));
  }
  // Mounts made here stay here; mounts made outside later still arrive.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return base::Fail(Failed("make a private mount namespace", errno));
  }
  Covers covers;
  if (base::Status s = MakeCovers(covers); !s) return s;
  // An error here returns with the thread already in the new namespace and the earlier covers
  // still in place.
  for (const std::string& path : paths) {
    if (base::Status s = Cover(covers, path); !s) return s;
  }
  return {};
}

}  // namespace sidecar
