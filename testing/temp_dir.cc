/*
 * Makes a uniquely named folder on construction and deletes the whole tree on destruction, where
 * file system errors go into an error code and are dropped.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "testing/fixture_failure.h"

namespace testing_support {

TempDir::TempDir() {
  std::error_code ec;
  // TMPDIR when set, else /tmp.
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "pelorin-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) FixtureFailure("cannot make a folder " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so read-only test folders can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into a folder, so one without read access can still be
    // entered.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
