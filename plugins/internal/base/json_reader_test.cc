/*
 * Checks the JSON reader against tables of texts, comparing the filled records or the error
 * wording. A shared record type is registered through one describe function, so the object tests,
 * the array tests and the streaming tests read into the same fields. Object reads that should
 * succeed start from a preset record to show which fields were kept; the failure, array and
 * streaming tests start from zeroed ones. The streaming tests feed the text in pieces and hold the
 * result against a read of the whole text, or watch how often the source is asked. The registered
 * pointers aim straight into the test's records, so a record has to stay in place until its read
 * returns.
 */
#include "plugins/internal/base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/internal/base/json_writer.h"

namespace base {
namespace {

struct Inner {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const Inner&) const = default;
};

// The defaults matter: the array tests expect exactly these zeros and empty strings wherever an
// element leaves out a key.
struct Rec {
  std::string label;
  std::int64_t time_ms = 0;
  double confidence = 0;
  bool ok = false;
  Inner inner;
  // Compares the nested record too, and the double bit for value without tolerance, so expected
  // numbers must be the exact double the text denotes.
  bool operator==(const Rec&) const = default;
};

// Lets GoogleTest print both records in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{label=" << r.label << " time_ms=" << r.time_ms << " confidence=" << r.confidence
            << " ok=" << r.ok << " inner={" << r.inner.name << "," << r.inner.count << "}}";
}

// The returned function holds a reference to the record, not a copy: the record must outlive the
// function and must not move while a read is using the pointers it registers.
JsonDescribe Describe(Rec& r) {
  return [&r](JsonFields& f) {
    f.Text("label", &r.label);
    f.Int("time_ms", &r.time_ms);
    f.Number("confidence", &r.confidence);
    f.Bool("ok", &r.ok);
    // The nested function is stored with the field and may run after this one has returned. That
    // works because its reference is bound to the record itself, not to anything local here.
    f.Object("inner", [&r](JsonFields& g) {
      g.Text("name", &r.inner.name);
      g.Int("count", &r.inner.count);
    });
  };
}

// Every read starts from this record, so that kept fields show.
Rec Preset() { return {"old", 7, 0.25, true, {"n", 3}}; }

// The preset record after `change`.
Rec With(void (*change)(Rec&)) {
  // Works on a fresh copy, so a row states only the fields its text changes. The parameter is a
  // plain function pointer, which is why the lambdas in the tables cannot capture anything.
  Rec r = Preset();
  change(r);
  return r;
}

TEST(JsonReaderObject, FillsFieldsByTheDecoderRules) {
  struct Case {
    const char* name;
    std::string json;
    Rec want;
  };
  // Whatever a row's text leaves out must show the preset value: the text with
  // "Inner":{"NAME":"y"} expects {"y", 3}, where 3 was there before the read. The row with many
  // escapes passes a length because its text holds a zero byte: ten single bytes, two for ä and
  // three for € make 15.
  const Case cases[] = {
      {"exact keys",
       R"({"label":"person","time_ms":1500,"confidence":0.9,"ok":false,)"
       R"("inner":{"name":"x","count":2}})",
       {"person", 1500, 0.9, false, {"x", 2}}},
      {"keys in other case",
       R"({"LABEL":"car","Time_Ms":12,"CONFIDENCE":1,"OK":false,"Inner":{"NAME":"y"}})",
       {"car", 12, 1.0, false, {"y", 3}}},
      {"escaped key", R"({"l\u0061bel":"esc"})", With([](Rec& r) { r.label = "esc"; })},
      {"numbers no double holds, where nothing reads them",
       R"({"extra":1e400,"big":)" + std::string(400, '9') +
           R"(,"list":[1e999,-1E+999],)"
           R"("deep":{"a":[0.5e99999999999]},"label":"kept"})",
       With([](Rec& r) { r.label = "kept"; })},
      {"zero with a huge exponent is zero", R"({"confidence":0e400})",
       With([](Rec& r) { r.confidence = 0; })},
      {"a long integer part brought back by its exponent",
       R"({"confidence":1)" + std::string(400, '0') + "e-400}",
       With([](Rec& r) { r.confidence = 1; })},
      {"exact then folded: later wins", R"({"label":"a","LABEL":"b"})",
       With([](Rec& r) { r.label = "b"; })},
      {"folded then exact: later wins", R"({"LABEL":"b","label":"a"})",
       With([](Rec& r) { r.label = "a"; })},
      {"duplicate key: later wins", R"({"time_ms":1,"time_ms":2})",
       With([](Rec& r) { r.time_ms = 2; })},
      {"object twice merges", R"({"inner":{"name":"a"},"inner":{"count":9}})",
       With([](Rec& r) { r.inner = {"a", 9}; })},
      {"unknown keys with nested values skipped",
       R"({"camera":{"x":[1,{"label":[[]]}],"label":5},"label":"dog",)"
       R"("extra":[{"label":1},"s",null,true,-1e300],"z":null,"t":true,"n":-1.5e3,)"
       R"("big":123456789012345678901234567890})",
       With([](Rec& r) { r.label = "dog"; })},
      {"keys inside a nested record do not reach the outer one",
       R"({"inner":{"label":"no","time_ms":5}})", Preset()},
      {"null keeps every field",
       R"({"label":null,"time_ms":null,"confidence":null,"ok":null,"inner":null})", Preset()},
      {"missing keys keep", "{}", Preset()},
      {"top-level null changes nothing", "null", Preset()},
      {"white space around", " \n\t{ \"label\" : \"w\" }\r\n ",
       With([](Rec& r) { r.label = "w"; })},
      {"largest int64", R"({"time_ms":9223372036854775807})",
       With([](Rec& r) { r.time_ms = 9223372036854775807LL; })},
      {"smallest int64", R"({"time_ms":-9223372036854775808})",
       With([](Rec& r) { r.time_ms = -9223372036854775807LL - 1; })},
      {"minus zero integer", R"({"time_ms":-0})", With([](Rec& r) { r.time_ms = 0; })},
      {"number field takes an integer", R"({"confidence":2})",
       With([](Rec& r) { r.confidence = 2; })},
      {"number field takes an exponent", R"({"confidence":5e-1})",
       With([](Rec& r) { r.confidence = 0.5; })},
      {"number field takes a huge integer", R"({"confidence":18446744073709551616})",
       With([](Rec& r) { r.confidence = 18446744073709551616.0; })},
      {"underflow reads as zero", R"({"confidence":1e-400})",
       With([](Rec& r) { r.confidence = 0; })},
      {"empty string", R"({"label":""})", With([](Rec& r) { r.label = ""; })},
      {"escapes in a string", R"({"label":"a\"\\\/\b\f\n\r\t\u0000\u00e4\u20ac"})",
       With([](Rec& r) { r.label = std::string("a\"\\/\b\f\n\r\t\0ä€", 15); })},
      {"invalid UTF-8 reads as U+FFFD",
       "{\"label\":\"a\xff"
       "b\xe2\x82\"}",
       With([](Rec& r) {
         // Each bad byte gives its own U+FFFD: 0xff gives one, and the cut-off sequence 0xe2 0x82
         // gives two rather than one for the pair. The input literal is split before its b because
         // a hex escape would otherwise swallow that letter as another digit.
         r.label =
             "a\ufffd"
             "b\ufffd\ufffd";
       })},
      {"invalid UTF-8 in an unknown key", "{\"x\xff\":1,\"label\":\"k\"}",
       With([](Rec& r) { r.label = "k"; })},
      {"lone high surrogate escape reads as U+FFFD", R"({"label":"x\ud800y"})",
       With([](Rec& r) { r.label = "x\ufffdy"; })},
      {"lone low surrogate escape reads as U+FFFD", R"({"label":"\uDC00"})",
       With([](Rec& r) { r.label = "\ufffd"; })},
      {"high surrogate before another escape", R"({"label":"\ud800\u0041\ud83d\ude00"})",
       With([](Rec& r) { r.label = "\ufffdA\U0001F600"; })},
      {"escaped backslash before u is no escape", R"({"label":"\\ud800"})",
       With([](Rec& r) { r.label = "\\ud800"; })},
  };
  for (const auto& c : cases) {
    // A new preset for each row, so that nothing one text wrote can hide a missing write in the
    // next.
    Rec r = Preset();
    Status s = DecodeJsonObject(c.json, JsonMode::kWholeText, Describe(r));
    // The streamed operands are evaluated only when the assertion fails, so the error is not
    // touched on a successful status.
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(r, c.want) << c.name;
  }
}

TEST(JsonReaderObject, FailsOnWrongTypes) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Messages are compared in full. They name the field as registered, not as spelled in the text,
  // so TIME_MS is reported as "time_ms". The same token fails differently by target: 1e400 is the
  // wrong kind of number for an integer field but out of range for a double. The integer bounds
  // are tested one step outside, at 2^63 and at -2^63 - 1.
  const Case cases[] = {
      {R"({"time_ms":"5"})", R"(cannot read string into integer field "time_ms")"},
      {R"({"time_ms":1.5})", R"(cannot read number 1.5 into integer field "time_ms")"},
      {R"({"time_ms":1e3})", R"(cannot read number 1e3 into integer field "time_ms")"},
      {R"({"time_ms":1.0})", R"(cannot read number 1.0 into integer field "time_ms")"},
      {R"({"time_ms":-0.0})", R"(cannot read number -0.0 into integer field "time_ms")"},
      {R"({"time_ms":9223372036854775808})",
       R"(cannot read number 9223372036854775808 into integer field "time_ms")"},
      {R"({"time_ms":-9223372036854775809})",
       R"(cannot read number -9223372036854775809 into integer field "time_ms")"},
      {R"({"TIME_MS":true})", R"(cannot read boolean into integer field "time_ms")"},
      {R"({"label":5})", R"(cannot read number 5 into text field "label")"},
      {R"({"label":true})", R"(cannot read boolean into text field "label")"},
      {R"({"label":{}})", R"(cannot read object into text field "label")"},
      {R"({"label":["a"]})", R"(cannot read array into text field "label")"},
      {R"({"confidence":"0.5"})", R"(cannot read string into number field "confidence")"},
      {R"({"confidence":1e400})", R"(number 1e400 out of range for field "confidence")"},
      {R"({"confidence":-1e400})", R"(number -1e400 out of range for field "confidence")"},
      {R"({"confidence":0.1e99999999999999999999})",
       R"(number 0.1e99999999999999999999 out of range for field "confidence")"},
      {R"({"time_ms":)" + std::string(400, '4') + "}",
       "cannot read number " + std::string(40, '4') + R"(... into integer field "time_ms")"},
      {R"({"time_ms":1e400})", R"(cannot read number 1e400 into integer field "time_ms")"},
      {R"({"ok":"true"})", R"(cannot read string into boolean field "ok")"},
      {R"({"ok":1})", R"(cannot read number 1 into boolean field "ok")"},
      {R"({"inner":[]})", R"(cannot read array into object field "inner")"},
      {R"({"inner":"x"})", R"(cannot read string into object field "inner")"},
      {R"({"inner":{"count":1.5}})", R"(cannot read number 1.5 into integer field "count")"},
      {R"({"label":"ok","x":{},"time_ms":"late"})",
       R"(cannot read string into integer field "time_ms")"},
      {"[]", "cannot read array into object"},
      {R"("x")", "cannot read string into object"},
      {"5", "cannot read number 5 into object"},
      {"false", "cannot read boolean into object"},
  };
  for (const auto& c : cases) {
    // What a failed read leaves in the record is not checked, so the zeroed defaults do as a
    // start.
    Rec r;
    Status s = DecodeJsonObject(c.json, JsonMode::kWholeText, Describe(r));
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
  }
}

TEST(JsonReaderObject, FailsOnMalformedText) {
  struct Case {
    std::string json;
    JsonMode mode;
    // Only a part of the message, since each one begins with a position that differs from row to
    // row.
    std::string contains;
  };
  // The excerpt starts at the character that broke the token, not at the token's start: tru
  // followed by a comma is reported near ',}'. In 01 the 0 is already a complete number, so the
  // complaint is about the missing separator before the 1.
  const Case cases[] = {
      {"", JsonMode::kWholeText, "unexpected end of input"},
      {"", JsonMode::kFirstValue, "unexpected end of input"},
      {" \n ", JsonMode::kFirstValue, "unexpected end of input"},
      {R"({"label":"a")", JsonMode::kFirstValue, "unexpected end of input"},
      {R"({"label":"a)", JsonMode::kWholeText, "missing closing quote of string"},
      {R"({"label":"a",})", JsonMode::kWholeText, "expected a string as object key"},
      {R"({"label" "a"})", JsonMode::kWholeText, "expected ':' after object key"},
      {"{\"label\":\"a\nb\"}", JsonMode::kWholeText, "control character in string"},
      {R"({"label":tru,})", JsonMode::kWholeText, "invalid value near ',}'"},
      {R"({"label":"a"} x)", JsonMode::kWholeText, "expected end of input after the value"},
      {R"({"label":"a"}{})", JsonMode::kWholeText, "expected end of input after the value"},
      {R"({'label':'a'})", JsonMode::kWholeText, "expected a string as object key"},
      {R"({"x":01})", JsonMode::kWholeText, "expected ',' or '}' in object"},
      {R"({"x":\u0041})", JsonMode::kWholeText, "parse error"},
      {"\xEF\xBB\xBF{}", JsonMode::kFirstValue, "byte order mark"},
  };
  for (const auto& c : cases) {
    Rec r;
    Status s = DecodeJsonObject(c.json, c.mode, Describe(r));
    ASSERT_FALSE(s) << c.json;
    const std::string& m = s.error().message();
    // Pins the form of the message but not the numbers in it; the exact line and column are
    // checked in the next test.
    EXPECT_TRUE(m.starts_with("parse error at line ")) << m;
    EXPECT_NE(m.find(c.contains), std::string::npos) << c.json << " -> " << m;
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
}

// Lines and columns count from 1, and the line break starts a new count. On the second line two
// spaces take columns 1 and 2, tru takes 3 to 5, and the comma that spoils the word stands in
// column 6.
TEST(JsonReaderObject, ReportsPosition) {
  Rec r;
  Status s = DecodeJsonObject("{\"label\":\n  tru,}", JsonMode::kWholeText, Describe(r));
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().message().starts_with("parse error at line 2, column 6: invalid value near ',}'"))
      << s.error().message();
}

// Messages end up in the log; a document's endless token must not make an
// endless line. At most 40 bytes of it are quoted, cut at a character.
TEST(JsonReaderObject, MessagesQuoteAnExcerptOfLongTokens) {
  const std::string big(1 << 20, '7');
  // Two bytes per character, 2000 in all, so that a limit counted in bytes and one counted in
  // characters would give different excerpts.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  struct Case {
    std::string json;
    std::string message;  // exact, or the part after the position for parse errors
  };
  // A string that never closes is reported without an excerpt, whether it is short or a megabyte
  // long, so the three rows share one text.
  const std::string open_string = "missing closing quote of string";
  // The expected excerpts add up to 40 bytes: the digit 1 and 39 sevens, or "0." and 38 sevens, or
  // the two bytes of \q and 38 bytes of accents, which are 19 whole characters. The dots that mark
  // the cut come on top of the 40.
  const Case cases[] = {
      {R"({"label":")" + big, open_string},
      {R"({"label":")" + accents, open_string},
      {R"({"confidence":1)" + big + "e400}",
       R"(number 1)" + std::string(39, '7') + R"(... out of range for field "confidence")"},
      {R"({"time_ms":0.)" + big + "}",
       "cannot read number 0." + std::string(38, '7') + R"(... into integer field "time_ms")"},
      {R"({"label":"short)", open_string},
      {"{\"x\":" + std::string(1 << 20, 'x') + "}",
       "invalid value near '" + std::string(40, 'x') + "...'"},
      {"{\"x\":\"\\q" + accents + "\"}",
       "invalid escape or control character in string near '\\q" + accents.substr(0, 38) + "...'"},
  };
  for (const auto& c : cases) {
    Rec r;
    Status s = DecodeJsonObject(c.json, JsonMode::kWholeText, Describe(r));
    // Shortened because some of these texts are a megabyte long and would flood the test output.
    ASSERT_FALSE(s) << c.json.substr(0, 40);
    std::string m = s.error().message();
    // Drops the position up to and including the first colon and space, so parse errors can be
    // compared exactly. Type and range errors carry no position and are compared as they are.
    if (m.starts_with("parse error at line ")) m.erase(0, m.find(": ") + 2);
    EXPECT_EQ(m, c.message);
  }
}

TEST(JsonReaderObject, ModeDecidesAboutTextAfterTheValue) {
  struct Case {
    std::string json;
    JsonMode mode;
    bool ok;
  };
  // The rows with a zero byte pass their length, 13 bytes of object plus what follows: 22 with a
  // line break, the zero and "garbage", 14 with the zero alone. Built without a length, the string
  // would end at the zero and look valid. A zero byte does not count as white space, so both must
  // fail.
  const Case cases[] = {
      {"{\"label\":\"a\"}", JsonMode::kWholeText, true},
      {"{\"label\":\"a\"}\n", JsonMode::kWholeText, true},
      {"{\"label\":\"a\"} \r\n\t ", JsonMode::kWholeText, true},
      {"{\"label\":\"a\"} garbage", JsonMode::kWholeText, false},
      {"{\"label\":\"a\"}{\"label\":\"b\"}", JsonMode::kWholeText, false},
      {std::string("{\"label\":\"a\"}\n\0garbage", 22), JsonMode::kWholeText, false},
      {std::string("{\"label\":\"a\"}\0", 14), JsonMode::kWholeText, false},
      {"{\"label\":\"a\"} garbage [ \xff", JsonMode::kFirstValue, true},
      {"{\"label\":\"a\"}{\"label\":\"b\"}", JsonMode::kFirstValue, true},
      {"{\"label\":\"a\"}]", JsonMode::kFirstValue, true},
  };
  for (const auto& c : cases) {
    Rec r;
    Status s = DecodeJsonObject(c.json, c.mode, Describe(r));
    EXPECT_EQ(s.has_value(), c.ok) << c.json;
    // Where a second object follows, its label is "b", so finding "a" also shows that the ignored
    // text did not reach the record.
    if (s) {
      EXPECT_EQ(r.label, "a") << c.json;
    }
  }
}

TEST(JsonReaderObject, SurvivesDeepNesting) {
  // Far below kJsonMaxDepth, which is 2097152, so the depth limit plays no part here. It is still
  // deep enough that a reader using one call frame per level could run out of stack.
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  {
    // The key after the nested arrays must still be found, which requires the skipping to end at
    // exactly the matching bracket.
    Rec r;
    std::string json = "{\"junk\":" + open + close + ",\"label\":\"deep\"}";
    Status s = DecodeJsonObject(json, JsonMode::kWholeText, Describe(r));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(r.label, "deep");
  }
  {
    Rec r;
    std::string json;
    // The same with objects, where each level also has a key to pass over. The innermost value is
    // the number 1, and the closing braces must balance the opening ones.
    for (std::size_t i = 0; i < kDepth; ++i) json += "{\"a\":";
    json += "1" + std::string(kDepth, '}');
    json = "{\"junk\":" + json + ",\"time_ms\":4}";
    Status s = DecodeJsonObject(json, JsonMode::kWholeText, Describe(r));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(r.time_ms, 4);
  }
  {
    // Nothing is ever closed here. Even in the mode that ignores following text this fails,
    // because the first value itself is incomplete.
    Rec r;
    Status s = DecodeJsonObject("{\"junk\":" + open, JsonMode::kFirstValue, Describe(r));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("parse error")) << s.error().message();
  }
  {
    // The type of the top value decides before its end is looked for, so the message speaks of an
    // array and not of the missing closing brackets.
    Rec r;
    Status s = DecodeJsonObject(open, JsonMode::kFirstValue, Describe(r));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cannot read array into object");
  }
}

TEST(JsonReaderObject, ReadsBackWhatTheWriterWrites) {
  struct Case {
    std::string text;
    std::string want;  // as read back
  };
  const Case cases[] = {
      {std::string("\0\x01\x1f\b\f\n\r\t\x7f\"\\/", 13),
       std::string("\0\x01\x1f\b\f\n\r\t\x7f\"\\/", 13)},
      {"<a href=\"x\">&amp;</a>", "<a href=\"x\">&amp;</a>"},
      {"\u2028\u2029 ä日\U0001F600", "\u2028\u2029 ä日\U0001F600"},
      {"bad \xff\xe2\x82 end", "bad \ufffd\ufffd\ufffd end"},
  };
  for (const auto& c : cases) {
    std::string json;
    // The writer appends to this string, which is then read back as it stands. Each key must be
    // followed by its value, since the writer leaves out the comma only for the value right after
    // a key.
    JsonWriter w(json);
    w.BeginObject();
    w.Key("label");
    w.String(c.text);
    w.Key("confidence");
    // Below 1e-6 the writer switches to the exponent form, so this value exercises a negative
    // exponent together with a long mantissa.
    w.Number(1.2345678901234568e-7);
    w.EndObject();
    Rec r;
    Status s = DecodeJsonObject(json, JsonMode::kWholeText, Describe(r));
    ASSERT_TRUE(s) << json << ": " << s.error().message();
    EXPECT_EQ(r.label, c.want) << json;
    // Exact equality is right here: the writer emits the shortest digits that still identify the
    // double, and a correct read must give the same one back.
    EXPECT_EQ(r.confidence, 1.2345678901234568e-7);
  }
}

// Collects the elements of one array read. The function it hands out keeps a pointer to this
// object, so the page must stay in place until the read returns.
struct Page {
  std::vector<Rec> recs;
  JsonDescribe AddElement() {
    return [this](JsonFields& f) {
      // The record has to exist before its fields are registered, since the pointers lead into the
      // vector. Appending the next one may move the storage and leave earlier pointers dangling,
      // so an element must be finished before the next is added.
      recs.emplace_back();
      Describe(recs.back())(f);
    };
  }
};

TEST(JsonReaderArray, FillsOneRecordPerElementInOrder) {
  struct Case {
    std::string json;
    JsonMode mode;
    std::vector<Rec> want;
  };
  const Rec zero;
  // Elements start from the defaults, not from the preset: the second element of the long row
  // gives only a count, so its inner name is expected empty. A null array adds no element, while a
  // null inside an array adds one untouched record.
  const Case cases[] = {
      {"null", JsonMode::kFirstValue, {}},
      {"[]", JsonMode::kFirstValue, {}},
      {" [ ] ", JsonMode::kWholeText, {}},
      {R"([{"label":"a","time_ms":1},{"LABEL":"b","inner":{"count":2}},{}])",
       JsonMode::kWholeText,
       {{"a", 1, 0, false, {}}, {"b", 0, 0, false, {"", 2}}, zero}},
      // A null element is a record left as made, as the decoder treats null.
      {R"([null,{"label":"c"}])", JsonMode::kWholeText, {zero, {"c", 0, 0, false, {}}}},
      {R"([{"label":"a"}] trailing text)", JsonMode::kFirstValue, {{"a", 0, 0, false, {}}}},
  };
  for (const auto& c : cases) {
    Page page;
    Status s = DecodeJsonArray(c.json, c.mode, page.AddElement());
    ASSERT_TRUE(s) << c.json << ": " << s.error().message();
    EXPECT_EQ(page.recs, c.want) << c.json;
  }
}

TEST(JsonReaderArray, FailsOnWrongElementsOrTop) {
  struct Case {
    std::string json;
    std::string message;
  };
  // An element of the wrong type is reported without a field name, because it belongs to no field.
  // The index is not given either, so 5 as the second element reads just like 5 at the top of an
  // object read.
  const Case cases[] = {
      {R"([{"label":"a"},5])", "cannot read number 5 into object"},
      {R"([{"label":"a"},"b"])", "cannot read string into object"},
      {R"([[]])", "cannot read array into object"},
      {R"([{"label":"a"},{"time_ms":1.5}])",
       R"(cannot read number 1.5 into integer field "time_ms")"},
      {R"({"label":"a"})", "cannot read object into array"},
      {R"("[]")", "cannot read string into array"},
      {"true", "cannot read boolean into array"},
  };
  for (const auto& c : cases) {
    Page page;
    Status s = DecodeJsonArray(c.json, JsonMode::kWholeText, page.AddElement());
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
  }
}

TEST(JsonReaderArray, FailsOnEmptyOrTruncatedText) {
  // Cut at nothing, after the opening bracket, after an element, after the comma and inside a key.
  // The lenient mode forgives text after the value but not a value that never ends.
  const std::string cases[] = {"", "[", R"([{"label":"a"})", R"([{"label":"a"},)",
                               R"([{"label":"a"}, {"lab)"};
  for (const auto& json : cases) {
    Page page;
    Status s = DecodeJsonArray(json, JsonMode::kFirstValue, page.AddElement());
    ASSERT_FALSE(s) << json;
    EXPECT_TRUE(s.error().message().starts_with("parse error")) << s.error().message();
  }
}

// A source that hands out `text` in pieces of `size` bytes and counts how
// often it was asked.
struct PieceSource {
  std::string text;
  // Must be at least 1: with 0 the first piece would be empty, which tells the reader that the
  // text has ended.
  std::size_t size = 1;
  std::size_t at = 0;
  int calls = 0;
  JsonSource Source() {
    return [this]() -> Result<std::string_view> {
      ++calls;
      // The last piece is clipped to what remains, and once the offset equals the length the piece
      // is empty, which marks the end. Five bytes in pieces of two give 2, 2, 1 and then 0. Since
      // the offset grows by what was really handed out, it cannot pass the end, where substr would
      // throw.
      std::string_view piece = std::string_view(text).substr(at, size);
      at += piece.size();
      return piece;
    };
  }
};

TEST(JsonReaderStream, PiecesOfAnySizeReadAsTheWholeText) {
  // Escapes, surrogates and multi-byte characters cut at every place.
  const std::string texts[] = {
      R"([{"label":"x\ud800y","time_ms":12,"inner":{"name":"\ud83d\ude00"}},)"
      R"({"LABEL":"\ud800\u0041\uDC00 \\ud800 \"q\"","confidence":1.5e-3}, null])",
      "[{\"label\":\"\xc3\xa4\xe2\x82\xac\xff\xf0\x9f\x98\x80\\ud800\"}]",
      "[{\"label\":\"\\ud800\\\"}]",
      "[{\"label\":\"\\ud800\\u12\"}]",
      "[{\"label\":\"a\"} , {\"label\":5}]",
      "[{\"label\":\"a\"",
      "[{\"x\":1" + std::string(400, '2') + "e-380,\"confidence\":-0.5E+400,\"label\":\"1e999\"}]",
      "[{\"confidence\":0e4000,\"time_ms\":" + std::string(350, '3') + "}]",
  };
  // The read of the whole text serves as the reference, whether it succeeds or fails. The sizes
  // run from single bytes, which cut at each possible place, up to one piece holding everything.
  for (const std::string& text : texts) {
    Page whole;
    Status want = DecodeJsonArray(text, JsonMode::kFirstValue, whole.AddElement());
    for (std::size_t size = 1; size <= text.size(); ++size) {
      PieceSource source{text, size};
      Page page;
      Status got = DecodeJsonArray(source.Source(), JsonMode::kFirstValue, page.AddElement());
      ASSERT_EQ(got.has_value(), want.has_value()) << text << " in pieces of " << size;
      if (got) {
        EXPECT_EQ(page.recs, whole.recs) << text << " in pieces of " << size;
      } else {
        // The excerpt quotes only bytes that have arrived.
        const std::string& g = got.error().message();
        const std::string& w = want.error().message();
        // Compares the messages up to the excerpt, position included. A message without an excerpt
        // is compared whole, because find then returns npos and substr takes everything.
        EXPECT_EQ(g.substr(0, g.find(" near '")), w.substr(0, w.find(" near '")))
            << text << " in pieces of " << size;
      }
    }
  }
}

TEST(JsonReaderStream, StopsAtTheEndOfTheFirstValue) {
  // The value ends with the last byte of the second piece; a third request
  // would block on a body that never ends.
  const std::string pieces[] = {R"([{"label":"a"},)", R"({"label":"\u00e4"}])"};
  int calls = 0;
  JsonSource source = [&]() -> Result<std::string_view> {
    // Turns reading too far into a failed status, so the test reports it instead of blocking.
    if (calls >= 2) return Fail("asked beyond the value");
    return std::string_view(pieces[calls++]);
  };
  Page page;
  Status s = DecodeJsonArray(source, JsonMode::kFirstValue, page.AddElement());
  ASSERT_TRUE(s) << s.error().message();
  // Exactly two: the second piece is needed to close the array, and its last byte is the closing
  // bracket, so no more may be asked for.
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(page.recs.size(), 2u);
  EXPECT_EQ(page.recs[1].label, "\u00e4");
}

TEST(JsonReaderStream, ReturnsTheSourceErrorUnchanged) {
  int calls = 0;
  JsonSource source = [&]() -> Result<std::string_view> {
    // Ends after a comma with the array still open, so the reader is forced to ask again and meets
    // the error in the middle of a value.
    if (calls++ == 0) return std::string_view(R"([{"label":"a"},)");
    return Fail(Error("context canceled", ErrorKind::kCancelled));
  };
  Page page;
  Status s = DecodeJsonArray(source, JsonMode::kFirstValue, page.AddElement());
  ASSERT_FALSE(s);
  // No position or "parse error" is put in front, and the kind survives as well, so a caller can
  // still tell a cancelled read from malformed text.
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_TRUE(s.error().Is(ErrorKind::kCancelled));
}

TEST(JsonReaderStream, NestingBeyondTheLimitIsRefused) {
  // Inside a skipped value: nothing about its type stops the read earlier.
  PieceSource deep{R"([{"junk":)" + std::string(kJsonMaxDepth, '['), 4096};
  Page page;
  Status s = DecodeJsonArray(deep.Source(), JsonMode::kFirstValue, page.AddElement());
  ASSERT_FALSE(s);
  // The outer array and the object add two levels to the kJsonMaxDepth brackets, so the text goes
  // over the limit before it runs out. The message must therefore be about depth and not about the
  // end of input.
  EXPECT_EQ(s.error().message(),
            "nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
}

}  // namespace
}  // namespace base
