/*
 * Tests a streaming JSON scanner that checks text and reports each value as a span with a kind,
 * its text and flags, and ties its verdicts to the full decoder. scansWhole reads one value and
 * then requires the end of input, which is the acceptance rule the validity table relies on. The
 * other tests walk containers one level at a time with enterArray, enterObject, nextElement and
 * the eachElement and eachMember callbacks, bound nesting depth, and turn string spans back into
 * text with decodeJsonString.
 */
#include "util/json_scan.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace vorlik::test {
namespace {

// Both checks are needed: value stops after the first complete value, so "[1] x" would pass
// without atEnd. The valid case " [ ] " shows that trailing blanks still count as the end.
bool scansWhole(std::string_view text) {
  JsonScanner s(text);
  JsonSpan v;
  return s.value(v) && s.atEnd();
}

// Every case is asserted against both the scanner and Json::accept, so the table holds the two to
// one verdict, and a changed case must hold for both. For numbers, only overflow is refused. For
// example, 1e20 written out times e288 is 1e308 and passes, while e289 gives 1e309 and fails. A 1
// followed by 400 zeros is 1e400: e-50 leaves 1e350, which fails, and e-200 leaves 1e200, which
// passes. Underflow such as 1e-400 is accepted.
TEST(JsonScanner, AcceptsExactlyWhatTheDecoderAccepts) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {" [ ] ", true},
      {R"({"a":[1,-0,0.5,1e3,1E+3,-2.5e-3,true,false,null,"x",{}]})", true},
      {R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"])", true},
      {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"[\"\x7F\"]", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"{\"a\":1}}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul]", false},
      {"[\"a\nb\"]", false},
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\ud800"])", false},
      {R"(["\udc00"])", false},
      {R"(["\ud800\u0041"])", false},
      {"[\"abc", false},
      {"[\"\xFF\"]", false},
      {"[\"\xC0\xAF\"]", false},          // overlong
      {"[\"\xED\xA0\x80\"]", false},      // an encoded surrogate
      {"[\"\xF4\x90\x80\x80\"]", false},  // above U+10FFFF
      {"[\"\xE2\x82\"]", false},          // cut short
      {"[1] x", false},
      {"[1] [2]", false},
      {"[", false},
      {"", false},
      {"[1]\v", false},
      {"// c\n[1]", false},
      {"[NaN]", false},
      // Numbers beyond a double's range are refused, tiny ones read as 0.
      {"[1e308]", true},
      {"[1e309]", false},
      {"[-1.8e308]", false},
      {"[1e-400]", true},
      {"[0.0000001e-400]", true},
      {"[100000000000000000000e288]", true},
      {"[100000000000000000000e289]", false},
      {"[1" + std::string(400, '0') + "e-50]", false},
      {"[1" + std::string(400, '0') + "e-200]", true},
      {"[1" + std::string(400, '0') + "]", false},
      {"[0.5e99999999999999999999999]", false},
      {"[0.5e-99999999999999999999999]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scansWhole(c.text), c.valid) << c.text;
    // The expectation itself is the decoder's verdict.
    EXPECT_EQ(Json::accept(c.text), c.valid) << c.text;
  }
}

// With pad running from 0 to 16, each tail starts at every offset across two eight-byte words and
// into a third.
TEST(JsonScanner, LongStringsAcrossWordBoundaries) {
  // Quotes, escapes and multi-byte characters at every offset of an
  // eight-byte word.
  for (size_t pad = 0; pad < 17; ++pad) {
    std::string head(pad, 'a');
    for (std::string tail : {"\\\"z", "\xC3\xA9z", "\\u00e9", "z"}) {
      std::string doc = "[\"" + head + tail + "\"]";
      JsonScanner s(doc);
      JsonSpan v;
      bool first = true;
      bool done = false;
      // The array is entered and its first element located before value reads the string, so this
      // also tests strings met in the middle of a walk. first and done carry the walk's state into
      // nextElement.
      ASSERT_TRUE(s.enterArray());
      ASSERT_TRUE(s.nextElement(first, done));
      ASSERT_TRUE(s.value(v)) << doc;
      EXPECT_EQ(v.text, head + tail);
      EXPECT_EQ(v.escaped, tail[0] == '\\') << doc;
      EXPECT_EQ(v.simple, tail[0] != '\xC3') << doc;
      // Decoding the span must give what the full parser returns for element 0, at every padding.
      EXPECT_EQ(decodeJsonString(v), Json::parse(doc)[0].get<std::string>());
    }
    // An unescaped control character, which JSON forbids inside a string, must be refused at every
    // offset too.
    std::string cut = "[\"" + head + "\x01\"]";
    EXPECT_FALSE(scansWhole(cut)) << pad;
  }
}

// String spans leave out the quotes, while containers span from the opening bracket to the closing
// one. simple holds here only for an integer and a plain ASCII string, not for literals,
// fractions, exponents or containers.
TEST(JsonScanner, SpansKindsAndFlags) {
  struct Case {
    const char* text;
    JsonSpan::Kind kind;
    const char* span;
    bool simple;
  } cases[] = {
      {"null", JsonSpan::Kind::Null, "null", false},
      {" true", JsonSpan::Kind::True, "true", false},
      {"false", JsonSpan::Kind::False, "false", false},
      {"-12", JsonSpan::Kind::Number, "-12", true},
      {"1.5", JsonSpan::Kind::Number, "1.5", false},
      {"2e3", JsonSpan::Kind::Number, "2e3", false},
      {"\"ab\"", JsonSpan::Kind::String, "ab", true},
      {R"({"a": [1, {"b": 2}]})", JsonSpan::Kind::Object, R"({"a": [1, {"b": 2}]})", false},
      {"[[],{}]", JsonSpan::Kind::Array, "[[],{}]", false},
  };
  for (const auto& c : cases) {
    JsonScanner s(c.text);
    JsonSpan v;
    ASSERT_TRUE(s.value(v)) << c.text;
    EXPECT_EQ(v.kind, c.kind) << c.text;
    EXPECT_EQ(v.text, c.span) << c.text;
    EXPECT_EQ(v.simple, c.simple) << c.text;
    EXPECT_TRUE(s.atEnd());
  }
}

TEST(JsonScanner, WalksContainersOneLevelAtATime) {
  std::string doc = R"( {"a\u0062": [1, "x"], "c": {}} )";
  JsonScanner s(doc);
  ASSERT_TRUE(s.enterObject());
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // The key's escape decodes to "ab". Values come back as raw text with their inner spacing kept,
  // and after the walk the scanner sits at the end.
  ASSERT_TRUE(s.eachMember([&](const JsonSpan& key, const JsonSpan& v) {
    keys.push_back(decodeJsonString(key));
    values.emplace_back(v.text);
    return true;
  }));
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(keys, (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(values, (std::vector<std::string>{R"([1, "x"])", "{}"}));

  // Not an object: nothing consumed, the value still reads.
  JsonScanner arr("[1]");
  EXPECT_FALSE(arr.enterObject());
  JsonSpan v;
  EXPECT_TRUE(arr.value(v));

  // Separators are checked between entries.
  for (const char* bad : {"[1 2]", "[1,]", "[,1]", "[1,,2]"}) {
    JsonScanner t(bad);
    ASSERT_TRUE(t.enterArray());
    int read = 0;
    EXPECT_FALSE(t.eachElement([&] {
      JsonSpan e;
      ++read;
      return t.value(e);
    })) << bad;
    // The bound lets the walk fail before or after the second element, but the callback never runs
    // more often than the input has values.
    EXPECT_LE(read, 2) << bad;
  }
  // A callback's refusal stops the walk.
  JsonScanner u("[1,2,3]");
  ASSERT_TRUE(u.enterArray());
  int seen = 0;
  EXPECT_FALSE(u.eachElement([&] {
    JsonSpan e;
    // ++seen < 2 turns false on the second element, so the walk stops there: seen ends at 2 and
    // the third element is never read.
    return u.value(e) && ++seen < 2;
  }));
  EXPECT_EQ(seen, 2);
}

TEST(JsonScanner, RefusesMoreThanAThousandLevels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(scansWhole(nested(1000)));
  EXPECT_FALSE(scansWhole(nested(1001)));
  // 200000 levels must also come back false, as a refusal rather than a crash.
  EXPECT_FALSE(scansWhole(nested(200000)));

  // Levels opened one at a time count too.
  std::string doc = "[" + nested(1000) + "]";
  JsonScanner s(doc);
  ASSERT_TRUE(s.enterArray());
  bool first = true;
  bool done = false;
  ASSERT_TRUE(s.nextElement(first, done));
  JsonSpan v;
  EXPECT_FALSE(s.value(v));
}

TEST(DecodeJsonString, EscapesAndSurrogatePairs) {
  struct Case {
    const char* raw;
    std::string want;
  } cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(\\\/\b\f\n\r\t)", "\\/\b\f\n\r\t"},
      {R"(\u00e9\u20AC)", "\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!"},
      {R"(x\u0000y)", std::string("x\0y", 3)},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    JsonSpan s;
    s.kind = JsonSpan::Kind::String;
    s.escaped = true;
    s.text = c.raw;
    EXPECT_EQ(decodeJsonString(s), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace vorlik::test
