#include "plugins/pelorin/cmd/pelorin/metrics_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace pelorin {
namespace {

// Where the system keeps what a write could turn into a program run by
// someone else: programs and libraries, configuration (cron.d, sudoers.d),
// boot files, schedules and mail spools, kernel interfaces, root's home.
constexpr std::string_view kSystemTrees[] = {"/etc", "/usr",   "/boot",  "/bin",      "/sbin",
                                             "/lib", "/lib32", "/lib64", "/libx32",   "/proc",
                                             "/sys", "/dev",   "/root",  "/var/spool"};

bool Beneath(std::string_view path, std::string_view root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

base::Error Refused(const std::string& dir, const std::string& why) {
  return base::Error("PELORIN_METRICS_FILE's folder " + dir + " " + why +
                     ": the service may write anywhere beneath that folder; give the metrics "
                     "file a folder of its own, or put it in the state directory");
}

}  // namespace

base::Status CheckMetricsFolder(const std::string& dir) {
  if (dir == "/") return base::Fail(Refused(dir, "is the root"));
  for (std::string_view tree : kSystemTrees) {
    if (Beneath(dir, tree)) return base::Fail(Refused(dir, "is a system folder"));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (d == nullptr) {
    // Not there, or not a folder: no rights are given there, and the first
    // save says what is wrong.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return base::Fail(
        base::Error::Wrap("PELORIN_METRICS_FILE's folder " + dir, base::ErrnoError(errno)));
  }
  while (const dirent* entry = readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      return base::Fail(Refused(dir, "holds the folder " + std::string(name)));
    }
    if (name.find(".prom") == std::string_view::npos && !name.starts_with('.')) {
      return base::Fail(Refused(dir, "holds " + std::string(name) + ", not a metrics file"));
    }
  }
  return {};
}

}  // namespace pelorin
