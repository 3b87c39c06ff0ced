// A sidecar's confinement: once start-up has read what it needs, the process
// gives up for the rest of its life what it never needs, so that code a peer
// might plant through a fault in a parser or a library finds little to use.
//
//  - no_new_privs: nothing it could start would gain privileges;
//  - file system (Landlock): reading only the system's libraries and data
//    (/usr and the /lib folders), the files of /etc that the resolver, the
//    name service, OpenSSL and the time zone open (found by tracing the
//    service), the resolver's folders under /run, /dev/urandom and
//    /dev/random, the process's own /proc/self, and the trust store
//    (SSL_CERT_FILE, every folder of SSL_CERT_DIR, OpenSSL's default
//    locations, and wherever the links of those folders' hashed names
//    point); creating, writing, replacing and removing files only inside the
//    state directory. Nothing may be executed, nothing truncated.
//  - network (Landlock, kernels with ABI 4): no TCP port may be bound;
//    connecting stays allowed to any port. Abstract Unix sockets and signals
//    outside the process are scoped away (ABI 6).
//  - system calls (seccomp): an allow-list, see syscall_filter.h.
//
// The state directory need not exist yet: until a save makes it, the
// process may make folders and files beneath its nearest existing parent,
// write and remove files there, and read nothing there beyond the read
// rules above. The first AfterSave that finds the directory adds a further
// layer that narrows every thread to the directory itself. Layers only take
// rights away, so in that run the directory itself stays unreadable (a save
// then skips its directory flush, which needs the folder opened for reading).
//
// A Landlock layer that cannot reach every thread is an error that the
// caller must not run on with: its threads would hold different rights.
//
// Sanitizer builds: the runtimes read /proc/self (granted to every build:
// the process also lists its own threads there), AddressSanitizer's leak
// check at exit traces the process's own threads from a helper it clones,
// which the allow-list lets it do in those builds only (Landlock still
// refuses tracing any process outside the sandbox), and a symbolizer
// program cannot be started at report time.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "plugins/internal/base/error.h"
#include "plugins/internal/sidecar/syscall_filter.h"

namespace sidecar {

class Confinement {
 public:
  struct Options {
    OffListAction off_list = BuildOffListAction();
    // Tests: act as a kernel whose Landlock stops at this ABI version.
    int highest_landlock_abi = INT_MAX;
  };

  Confinement() = default;  // nothing confined yet
  explicit Confinement(Options options) : options_(options) {}
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // Confines the process with `state_dir` as its one writable place (a
  // relative path is taken from the working directory now). Call on the
  // main thread before it starts any other thread. Each part the kernel
  // lacks is skipped without a word, and so is Landlock when its calls are
  // refused outright (as a container's own filter may refuse them; see
  // skipped()). An error means that a part the kernel offers could not be
  // set up on every thread: the process must not go on.
  // `also_writable` names further folders, made already, in which files
  // may be created, written, replaced and removed as in the state directory
  // (a metrics file's folder, say); missing ones are left out.
  // `also_hidden` names files read before the confinement that must not be
  // read after it (a client certificate's key): hidden with /etc's secrets
  // where the process reads past file permissions.
  [[nodiscard]] base::Status Apply(const std::string& state_dir,
                                   const std::vector<std::string>& also_writable = {},
                                   const std::vector<std::string>& also_hidden = {});

  // Why Landlock was left out although the kernel may have it; empty when
  // it holds or the kernel lacks it.
  const std::optional<base::Error>& skipped() const { return skipped_; }

  // Why /etc is readable only file by file (each rule on the file there at
  // start) for a process that reads past file permissions: what only root
  // may read there could not be hidden. Empty when the whole folder is
  // readable.
  const std::optional<base::Error>& etc_file_by_file() const { return etc_file_by_file_; }

  // Call after each successful save into the state directory. The first
  // call after the directory has appeared narrows the writable place to it,
  // in every thread; later calls do nothing. An error means that the
  // narrowing did not reach every thread: the process must not go on.
  [[nodiscard]] base::Status AfterSave();

  // True while the process may write beneath the state directory's parent.
  bool narrowing_pending() const { return narrowing_pending_; }

 private:
  // Moves the process into a private mount namespace in which what only
  // root may read beneath the folders of `readable`, and `also_hidden`, are
  // covered.
  [[nodiscard]] base::Status HideSecrets(const std::vector<std::string>& readable,
                                         const std::vector<std::string>& also_hidden);

  Options options_{};
  std::string state_dir_;
  std::vector<std::string> readable_;
  std::vector<std::string> also_writable_;
  std::optional<base::Error> skipped_;
  std::optional<base::Error> etc_file_by_file_;
  int landlock_abi_ = 0;  // 0: no Landlock layer
  bool narrowing_pending_ = false;
};

}  // namespace sidecar
