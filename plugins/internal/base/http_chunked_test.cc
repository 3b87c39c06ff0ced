#include "plugins/internal/base/http_chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace base {
namespace {

struct Decoded {
  bool ok = false;
  bool done = false;
  std::string data;
};

// Fed in two pieces cut at `cut`, as bodies arrive.
Decoded Decode(const std::string& raw, std::size_t cut) {
  ChunkedDecoder decoder;
  Decoded d;
  d.ok = decoder.Feed(std::string_view(raw).substr(0, cut), &d.data) &&
         decoder.Feed(std::string_view(raw).substr(cut), &d.data);
  d.done = decoder.done();
  return d;
}

TEST(ChunkedDecoder, ReadsWellFramedBodiesAndRefusesEveryOtherFraming) {
  const struct {
    const char* name;
    std::string raw;
    std::optional<std::string> data;  // nullopt: refused
    bool done = true;
  } cases[] = {
      {"two chunks", "2\r\nok\r\n3\r\n!!!\r\n0\r\n\r\n", "ok!!!"},
      {"upper-case hex and leading zeros", "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"extensions", "2;name=value;x\r\nok\r\n0;last\r\n\r\n", "ok"},
      {"white space before an extension", "2 ;x\r\nok\r\n0\r\n\r\n", "ok"},
      {"trailers", "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "ok"},
      {"bytes after the end are not the body's", "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200", "ok"},
      {"not yet ended", "2\r\nok\r\n", "ok", false},
      {"any byte for the CR after the data", "3\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"bare LF after the size", "2\nok\r\n0\r\n\r\n", std::nullopt},
      {"bare LF after the data", "2\r\nok\n0\r\n\r\n", std::nullopt},
      {"bare LF ending the trailers", "2\r\nok\r\n0\r\n\n", std::nullopt},
      {"no size", "\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"a sign", "+2\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"0x prefix", "0x2\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"size past 63 bits", "8000000000000000\r\n", std::nullopt},
      {"16 hex digits within 63 bits", "0000000000000002\r\nok\r\n0\r\n\r\n", "ok"},
      {"control character in an extension", "2;a\x01\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"control character in a trailer", "2\r\nok\r\n0\r\nX: \x02\r\n\r\n", std::nullopt},
      {"a trailer that is no header field", "0\r\nok\r\n0\r\n\r\n", std::nullopt},
      {"a trailer whose name is no token", "0\r\nX Y: 1\r\n\r\n", std::nullopt},
      {"trailers past the limit",
       "0\r\nX: " + std::string(ChunkedDecoder::kTrailerLimit, 'x') + "\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every cut of a short input; of a long one, the early cuts that matter.
    for (std::size_t cut = 0; cut <= std::min<std::size_t>(c.raw.size(), 64); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << ", cut at " << cut);
      const Decoded d = Decode(c.raw, cut);
      if (!c.data) {
        EXPECT_FALSE(d.ok);
        continue;
      }
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.data, *c.data);
      EXPECT_EQ(d.done, c.done);
    }
  }
}

}  // namespace
}  // namespace base
