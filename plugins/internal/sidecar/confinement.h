// A sidecar's confinement: once start-up has read what it needs, the process
// gives up for the rest of its life what it never needs, so that code a peer
// might plant through a fault in a parser or a library finds little to use.
//
//  - no_new_privs: nothing it could start would gain privileges;
//  - file system (Landlock): reading only the system's libraries and data
//    (/usr and the /lib folders), /etc, the resolver's files and sockets
//    under /run, /dev/urandom and /dev/random, the process's own /proc/self,
//    and the trust store (SSL_CERT_FILE, every folder of SSL_CERT_DIR,
//    OpenSSL's default locations, and wherever the links of those folders'
//    hashed names point); creating, writing, replacing and removing files
//    only inside the state directory. Nothing may be executed.
//  - network (Landlock, kernels with ABI 4): no TCP port may be bound;
//    connecting stays allowed to any port. Abstract Unix sockets and signals
//    outside the process are scoped away (ABI 6).
//  - system calls (seccomp): a refusal list, see syscall_filter.h.
//
// The state directory need not exist yet: until a save makes it, creating
// files and folders is allowed beneath its nearest existing parent; the first
// AfterSave that finds it adds a further layer that narrows every thread to
// the directory itself.
//
// Sanitizer builds: the runtimes read /proc/self (granted to every build:
// the process also lists its own threads there), AddressSanitizer's leak
// check at exit traces the process's own threads, so ptrace stays off the
// refusal list there (Landlock still refuses tracing any process outside
// the sandbox), and a symbolizer program cannot be started at report time.
#pragma once

#include <string>
#include <vector>

#include "plugins/internal/base/error.h"

namespace sidecar {

class Confinement {
 public:
  Confinement() = default;  // nothing confined yet
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // Confines the process with `state_dir` as its one writable place. Call
  // on the main thread before it starts any other thread. Each part the
  // kernel lacks is skipped without a word; an error names what could not
  // be set up otherwise, and the other parts hold all the same.
  [[nodiscard]] base::Status Apply(const std::string& state_dir);

  // Call after each successful save into the state directory. The first
  // call after the directory has appeared narrows the writable place to it,
  // in every thread; the error of that step is returned once, and later
  // calls do nothing.
  [[nodiscard]] base::Status AfterSave();

  // True while writes are allowed beneath the state directory's parent.
  bool narrowing_pending() const { return narrowing_pending_; }

 private:
  std::string state_dir_;
  std::vector<std::string> readable_;
  int landlock_abi_ = 0;  // 0: no Landlock layer
  bool narrowing_pending_ = false;
};

}  // namespace sidecar
