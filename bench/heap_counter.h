// Counts the bytes held through operator new while counting is on, and the
// highest count reached, for the heap peak of one operation. Only the bench
// binary replaces operator new; with counting off the cost is one load.
#pragma once

#include <cstddef>

namespace bench::heap {

// Starts counting from zero on the calling thread's behalf (the whole
// process is counted; the measured operation runs alone).
void Begin();
// Stops counting; returns the peak of bytes held since Begin.
std::size_t End();

}  // namespace bench::heap
