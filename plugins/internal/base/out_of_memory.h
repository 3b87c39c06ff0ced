// Allocation failures as error values.
//
// The service's own code allocates through operator new, which throws
// std::bad_alloc when memory runs out. At the boundary of a step that already
// fails as a value (a pass, a save, a beat, a start-up step), the exception
// becomes that step's failure, so that a recorder short of memory loses one
// step rather than the process.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "plugins/internal/base/error.h"

namespace base {

// Runs `step`, which returns a Status or a Result; an allocation that fails
// inside it fails it with `message` ("out of memory" fits in a string's own
// buffer, so making the error needs no allocation).
template <typename Step>
auto FailOnOutOfMemory(Step&& step, const char* message = "out of memory")
    -> std::invoke_result_t<Step&> {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Fail(message);
  }
}

}  // namespace base
