// A delivery run (the feed, the receiver's record and the cursor) as one
// JSON document, so that a run can be kept and judged again later, by the
// delivery_check tool or by a test.
#pragma once

#include <string>
#include <string_view>

#include "plugins/internal/base/error.h"
#include "testing/delivery_checker.h"

namespace testing_support {

std::string DeliveryRunToJson(const DeliveryRun& run);

// The run that DeliveryRunToJson wrote; the error names what is missing or
// of the wrong type.
base::Result<DeliveryRun> DeliveryRunFromJson(std::string_view json);

}  // namespace testing_support
