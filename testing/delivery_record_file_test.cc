// A delivery run survives its record file, and a broken file is refused.
#include "testing/delivery_record_file.h"

#include <gtest/gtest.h>

#include <string>

namespace testing_support {
namespace {

TEST(DeliveryRecordFile, KeepsEveryFieldTheCheckerReads) {
  DeliveryRun run{.camera = "cam-7", .feed = {{1, 10, true}, {2, 20, false}}};
  // The values differ from what defaults or positions would give: the only connection has number
  // 3, and one answer points to request 0 while the other has no request, so mixing up zero and
  // unset would show.
  run.connections.push_back({.number = 3,
                             .requests = {{"cam-7:detection:1", true, true, true, 1, 0.5},
                                          {"cam-7:detection:x", false, false, false, 4, 2.25}},
                             .answers = {{503, true, true, 2, 1.0, 0, "503 + HTTP/2: 204"},
                                         {204, true, false, 3, 1.5, std::nullopt, "stray"}}});
  run.cursor = CursorPosition{10, 1};
  const auto back = DeliveryRunFromJson(DeliveryRunToJson(run));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the two texts covers the written fields at once, but a field the writer left out
  // would go unnoticed, so some values are also checked directly.
  EXPECT_EQ(DeliveryRunToJson(*back), DeliveryRunToJson(run));
  EXPECT_EQ(back->feed[1].kept, false);
  ASSERT_EQ(back->connections.size(), 1u);
  EXPECT_EQ(back->connections[0].number, 3u);
  EXPECT_EQ(back->connections[0].answers[0].note, "503 + HTTP/2: 204");
  EXPECT_EQ(back->connections[0].answers[0].for_request, 0u);
  EXPECT_FALSE(back->connections[0].answers[1].for_request.has_value());
  EXPECT_EQ(back->connections[0].requests[1].seq, 4u);
  EXPECT_EQ(back->cursor->after_id, 1);
  // The checker reaches the same verdict on both.
  EXPECT_EQ(DescribeVerdict(CheckDelivery(*back)), DescribeVerdict(CheckDelivery(run)));

  // A run without a cursor must come back without one, not with a cursor at zero.
  run.cursor.reset();
  const auto no_cursor = DeliveryRunFromJson(DeliveryRunToJson(run));
  ASSERT_TRUE(no_cursor.has_value());
  EXPECT_FALSE(no_cursor->cursor.has_value());
}

TEST(DeliveryRecordFile, RefusesWhatItDidNotWrite) {
  // In turn: empty text, JSON cut short, missing keys, and a complete document whose feed time is
  // a string instead of a number.
  for (const char* bad :
       {"", "{", R"({"camera":"c"})",
        R"({"camera":"c","feed":[[1,"10",true]],"connections":[],"cursor":null})"}) {
    EXPECT_FALSE(DeliveryRunFromJson(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace testing_support
