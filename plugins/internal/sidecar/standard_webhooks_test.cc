#include "plugins/internal/sidecar/standard_webhooks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// The worked example published with Standard Webhooks and checked by its
// reference libraries.
TEST(StandardWebhooks, SignsTheReferenceExample) {
  const std::optional<std::string> key =
      DecodeStandardSecret("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  ASSERT_TRUE(key.has_value());
  const std::vector<std::string> keys = {*key};
  EXPECT_EQ(StandardSignatures(keys, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                               R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(StandardWebhooks, OneSignaturePerKeyInOrder) {
  const std::vector<std::string> both = {"new", "old"};
  const std::vector<std::string> only_new = {"new"};
  const std::vector<std::string> only_old = {"old"};
  const std::string a = StandardSignatures(only_new, "id", 7, "{}");
  const std::string b = StandardSignatures(only_old, "id", 7, "{}");
  EXPECT_EQ(StandardSignatures(both, "id", 7, "{}"), a + " " + b);
  EXPECT_NE(a, b);
  EXPECT_NE(StandardSignatures(only_new, "id", 8, "{}"), a);   // the time is signed
  EXPECT_NE(StandardSignatures(only_new, "id2", 7, "{}"), a);  // and so is the id
}

TEST(StandardWebhooks, DecodesOnlyTheSecretForm) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"whsec_a2V5IGJ5dGVz", "key bytes"},
      {"whsec_AP8=", std::string("\0\xff", 2)},
      {"whsec_AA==", std::string(1, '\0')},
      {"whsec_", std::nullopt},
      {"a2V5IGJ5dGVz", std::nullopt},
      {"whsec_a2V5IGJ5dGV", std::nullopt},  // not a whole group
      {"whsec_AP8", std::nullopt},          // unpadded
      {"whsec_AP-_", std::nullopt},         // URL-safe alphabet
      {"whsec_A===", std::nullopt},
      {"whsec_AP==AP8=", std::nullopt},
      {"whsec_ AP8=", std::nullopt},
      {"whsec_AP8=\n", std::nullopt},
      {"whsec_====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeStandardSecret(c.text), c.want);
  }
}

// Receivers read header values as Latin-1: the id is printable ASCII
// whatever the delivery id holds, and two ids never share one.
TEST(StandardWebhooks, TheIdHeaderIsPrintableAsciiAndOneToOne) {
  struct Case {
    std::string delivery_id;
    std::string want;
  } cases[] = {
      {"cam-7:detection:1042", "cam-7:detection:1042"},
      {"kamera-\xc3\xa4:detection:5", "kamera-%C3%A4:detection:5"},
      {"kamera-%C3%A4:detection:5", "kamera-%25C3%25A4:detection:5"},
      {"gate 1:detection:2", "gate%201:detection:2"},
      {std::string("a\0\t\r\n\x7f\xff~!", 9), "a%00%09%0D%0A%7F%FF~!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StandardWebhookId(c.delivery_id), c.want);
  }
}

}  // namespace
}  // namespace sidecar
