/*
 * Creates a uniquely named directory under the system's temporary folder and removes it with its
 * contents on destruction.
 */
#include "plugins/internal/testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern holds the final name only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing from a destructor.
  std::error_code ec;
  // Restore write access first so read-only test folders can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // An entry gets its permissions back before increment() descends into it, so a locked folder
    // can be listed.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
