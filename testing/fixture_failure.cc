/*
 * Ends the process with a message, printed by its length as a string_view needs no terminator.
 */
#include "testing/fixture_failure.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

void FixtureFailure(std::string_view what) {
  std::fprintf(stderr, "test fixture: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace testing_support
