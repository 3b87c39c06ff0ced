#include "plugins/internal/sidecar/signature.h"

#include <gtest/gtest.h>

#include <string>

namespace sidecar {
namespace {

// HMAC-SHA256 test vectors of RFC 4231 (case 5 checks truncated output, which
// signatures never use).
TEST(HmacSha256Hex, MatchesRfc4231Vectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  const std::string key4 = [] {
    std::string k;
    for (int b = 0x01; b <= 0x19; ++b) k.push_back(static_cast<char>(b));
    return k;
  }();
  const Case cases[] = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.hex) << c.name;
  }
}

TEST(HmacSha256Hex, EmptyKeyAndEmptyDataAreValidInputs) {
  // HMAC-SHA256 with an empty key over empty data, a well-known value.
  EXPECT_EQ(HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A key of one space is a real key, distinct from the empty key.
  EXPECT_NE(HmacSha256Hex(" ", ""), HmacSha256Hex("", ""));
  EXPECT_EQ(HmacSha256Hex(" ", "x").size(), 64u);
}

}  // namespace
}  // namespace sidecar
