/*
 * Pins the exact bytes that the JSON writer and its two free functions append. The string and
 * number tables call AppendJsonString and AppendJsonNumber directly; the other tests drive a
 * JsonWriter as a caller does, with containers closed in reverse order of opening and each Key
 * followed by one value. Most results are compared as whole texts, so a change to one escape,
 * digit or comma shows up. Base64 is checked against fixed texts and then against OpenSSL's
 * encoder.
 */
#include "plugins/internal/base/json_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>

namespace base {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonWriterString, EscapesExactlyTheCompactForm) {
  struct Case {
    // A std::string with an explicit length, so that the input starting with a NUL byte keeps all
    // four of its bytes.
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  // An invalid byte becomes the six-character escape, while a U+FFFD already in the input stays as
  // its three raw bytes, so the two remain distinct. The literal after "a\xff" is split because a
  // hex escape takes in every hex digit that follows, and "b" is one.
  const Case cases[] = {
      {"", ""},
      {"person", "person"},
      {"say \"hi\" \\ ok", R"(say \"hi\" \\ ok)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"\x1a\x1b", R"(\u001a\u001b)"},  // lower-case hex digits
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"\u2027\u202a", "\u2027\u202a"},                // the neighbours stay raw
      {"/ ' \x7f", "/ ' \x7f"},                        // slash, apostrophe, DEL as they are
      {"ä日\U0001F600\ufffd", "ä日\U0001F600\ufffd"},  // valid UTF-8 kept raw
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xc3", R"(\ufffd)"},            // truncated 2-byte sequence
      {"\xe2\x82", R"(\ufffd\ufffd)"},  // one \ufffd per invalid byte
      {"\xe2\x82x", R"(\ufffd\ufffdx)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // beyond U+10FFFF
      {"\xe2\x80", R"(\ufffd\ufffd)"},                      // cut-off U+2028 prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"") << "input: " << c.in;
  }
}

TEST(JsonWriterNumber, WritesShortestRoundTripText) {
  struct Case {
    double in;
    std::string want;
  };
  // The pairs around each limit fix where the form changes: 1e-6 is still plain and 1e-7 is not,
  // 999999999999999900000 is plain and 1e21 is not. Exponents carry a sign but no padding zero.
  // 0.1 + 0.2 needs all 17 digits to read back as the same double, and negative zero keeps its
  // sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.90, "0.9"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {2.0, "2"},
      {-17.0, "-17"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.23e-10, "1.23e-10"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e21, "1.5e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {999999999999999900000.0, "999999999999999900000"},
  };
  for (const auto& c : cases) {
    // Text already in the buffer must survive, since the function appends.
    std::string out = "x";
    EXPECT_TRUE(AppendJsonNumber(out, c.in));
    EXPECT_EQ(out, "x" + c.want) << "value: " << c.in;
  }
}

TEST(JsonWriterNumber, RefusesNonFiniteValues) {
  struct Case {
    double in;
    std::string message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string plain;
    EXPECT_FALSE(AppendJsonNumber(plain, c.in));
    EXPECT_EQ(plain, "");

    std::string out;
    JsonWriter w(out);
    w.BeginArray();
    // An element comes first so that the refused value would need a comma. Writing that comma
    // before checking the value would leave "[1,]", which is not JSON.
    w.Int(1);
    w.Number(c.in);  // writes nothing, not even a comma
    w.EndArray();
    EXPECT_EQ(out, "[1]");
    ASSERT_FALSE(w.status());
    EXPECT_EQ(w.status().error().message(), c.message);
  }
}

// Neither a later failure (NaN) nor a later good value (1.5) may replace or clear the recorded
// -Inf.
TEST(JsonWriter, KeepsTheFirstError) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Number(-std::numeric_limits<double>::infinity());
  w.Number(std::numeric_limits<double>::quiet_NaN());
  w.Number(1.5);
  w.EndArray();
  ASSERT_FALSE(w.status());
  EXPECT_EQ(w.status().error().message(), "json: unsupported value: -Inf");
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedContainers) {
  std::string out = "prefix:";  // the writer appends
  JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String("812");
  w.Key("time_ms");
  // The smallest int64 is built by subtraction because 9223372036854775808 does not fit a long
  // long before the minus sign is applied.
  w.Int(-9223372036854775807LL - 1);
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("list");
  // Closing an inner container must bring back the comma state of the outer one: the array after
  // the object and the 0.5 after the array both need a comma, while the first element of each
  // container gets none.
  w.BeginArray();
  w.BeginObject();
  w.Key("a");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.Bool(true);
  w.Bool(false);
  w.EndArray();
  w.Number(0.5);
  w.EndArray();
  // Keys go through the same escaping as string values.
  w.Key("<k>");
  w.Base64String("foo");
  w.EndObject();
  EXPECT_TRUE(w.status());
  EXPECT_EQ(out,
            "prefix:{\"id\":\"812\",\"time_ms\":-9223372036854775808,\"empty_obj\":{},"
            "\"empty_arr\":[],\"list\":[{\"a\":null},[true,false],0.5],"
            "\"\\u003ck\\u003e\":\"Zm9v\"}");
}

// With no container open there is no element state to consult, so the value gets no comma.
TEST(JsonWriter, WritesScalarsAtTheTop) {
  std::string out;
  JsonWriter w(out);
  w.String("a\nb");
  EXPECT_EQ(out, "\"a\\nb\"");
}

TEST(JsonWriterBase64, EncodesStandardPaddedAlphabet) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The lengths cover each remainder modulo 3: one spare byte ends in two "=", two spare bytes in
  // one, and none in no padding.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd\xfc\xfb\xfa", "//79/Pv6"},  // the last two alphabet characters
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.Base64String(c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << "input: " << c.in;
  }
}

TEST(JsonWriterBase64, EncodesLongInputWithoutLineBreaks) {
  std::string bytes(3 * 1000 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string out;
  JsonWriter w(out);
  w.Base64String(bytes);
  // 3001 bytes are 1000 full groups and one spare byte, so 1001 groups of four characters plus the
  // two quotes: 4006. The last byte has i = 3000, and 21000 modulo 256 is 8.
  ASSERT_EQ(out.size(), 2 + 4 * 1001u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 5), "CA==\"");  // last byte 0x08
}

// Long inputs go through faster paths (SSSE3 twelve bytes at a time, or six
// bytes at a time); every length around their boundaries and every byte
// value must come out as OpenSSL's encoder writes them.
TEST(JsonWriterBase64, MatchesReferenceEncoderForEveryLengthAndByte) {
  std::string bytes(600, '\0');
  // 151 is odd, so 256 consecutive positions take every byte value once, and 600 bytes hold each
  // value at least twice.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 151 + 7) % 256);
  for (std::size_t len = 0; len <= bytes.size(); ++len) {
    // EVP_EncodeBlock puts a NUL after the text, hence the extra byte; the resize to its returned
    // length drops it again. For length 4 that is 9 bytes, cut to 8.
    std::string want(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(len));
    want.resize(static_cast<std::size_t>(n));
    // One byte stands in the buffer beforehand, so an encoder that wrote at the start of the
    // buffer instead of its end would fail.
    std::string out = "[";
    JsonWriter w(out);
    w.Base64String(std::string_view(bytes).substr(0, len));
    ASSERT_EQ(out, "[\"" + want + "\"") << "length " << len;
  }
}

}  // namespace
}  // namespace base
