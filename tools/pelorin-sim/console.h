// Where the simulator's event lines go: one whole line per call, from any
// thread.
#pragma once

#include <functional>
#include <string>

namespace pelorin_sim {

using LineSink = std::function<void(const std::string& line)>;

// Writes each line to standard output behind the local time (HH:MM:SS) and
// flushes it, so that a reader of a pipe or a file sees it at once.
LineSink StdoutSink();

// Drops every line.
LineSink NullSink();

}  // namespace pelorin_sim
