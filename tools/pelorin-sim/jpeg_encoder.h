// Baseline JPEG encoding of a Frame with libjpeg.
#pragma once

#include <string>

#include "plugins/internal/base/error.h"
#include "tools/pelorin-sim/frame.h"

namespace pelorin_sim {

// The JFIF bytes of `frame` at `quality` (1 to 100), or libjpeg's message.
[[nodiscard]] base::Result<std::string> EncodeJpeg(const Frame& frame, int quality);

}  // namespace pelorin_sim
