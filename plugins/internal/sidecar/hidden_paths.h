// Hiding files from the process itself: a private mount namespace in which
// chosen files and folders are covered by empty ones that nobody may open,
// as a service manager's inaccessible paths are. The rest of the machine's
// mounts are seen as before, and mounts made outside later reach the
// namespace too.
//
// A confined process that runs as root reads the whole of /etc (a rule on
// each file would stay with the file that was there at start, and tools
// replace /etc/hosts and resolv.conf by renaming a new file into place);
// what only root may read there is hidden instead.
#pragma once

#include <string>
#include <vector>

#include "plugins/internal/base/error.h"

namespace sidecar {

// The files and folders beneath `root` that users other than their owner
// and group may not read (a folder also: not enter), without what lies
// beneath a folder listed: what a process that reads past file permissions
// must not be shown. Links are not followed. An error when `root` holds more
// than `max_entries` entries, or is deeper than a save of a few levels.
[[nodiscard]] base::Result<std::vector<std::string>> UnreadableByOthers(
    const std::string& root, std::size_t max_entries = 20000);

// Moves the calling thread (and what it starts from now on) into a private
// mount namespace and covers each of `paths` that exists with an empty file
// or folder of mode 0 (a folder for a folder). Needs CAP_SYS_ADMIN, and the
// process must have one thread: the others would stay outside. Links among
// `paths` are covered where they point.
[[nodiscard]] base::Status HideInPrivateNamespace(const std::vector<std::string>& paths);

}  // namespace sidecar
