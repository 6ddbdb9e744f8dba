/*
 * Tests the JSON encoder, parser and number formatters. Encoding a Json map sorts its keys by
 * byte, while OrderedJson keeps insertion order. Strings get the platform encoder's escapes, and
 * output can be indented by two spaces. Integers read from text keep every digit on output,
 * doubles take a shortest form that uses an exponent only at extreme magnitudes, and
 * formatPlainNumber never uses one. Parsing refuses malformed text but replaces invalid UTF-8
 * inside strings.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace vorlik::test {
namespace {

TEST(EncodeJson, MapsSortKeysRecordsKeepTheirOrder) {
  Json m;
  m["b"] = 1;
  m["a"] = 2;
  m["B"] = 3;
  m["é"] = 4;
  // Byte order puts uppercase B before a, and the non-ASCII key last.
  EXPECT_EQ(encodeJson(m), R"({"B":3,"a":2,"b":1,"é":4})");

  OrderedJson r;
  r["name"] = "web";
  r["id"] = "a1";
  r["created_at"] = nullptr;
  EXPECT_EQ(encodeJson(r), R"({"name":"web","id":"a1","created_at":null})");
}

TEST(EncodeJson, EscapesStringsAsThePlatformEncoderDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(encodeJson(Json(in)), want) << in;
  }
  // Keys take the same escapes.
  Json m;
  m["<k>"] = "v";
  EXPECT_EQ(encodeJson(m), R"({"\u003ck\u003e":"v"})");
}

// Empty containers stay on one line as [] and {}, and each level adds two spaces. Without the flag
// the same value prints compact.
TEST(EncodeJson, IndentsByTwoSpacesWithoutAFinalLineBreak) {
  OrderedJson v;
  v["a"] = Json::array();
  v["b"] = Json::object();
  v["c"] = {1, {{"d", nullptr}}};
  EXPECT_EQ(encodeJson(v, true),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encodeJson(Json::object(), true), "{}");
  EXPECT_EQ(encodeJson(Json::array(), true), "[]");
  EXPECT_EQ(encodeJson(Json("x"), true), R"("x")");
  EXPECT_EQ(encodeJson(v), R"({"a":[],"b":{},"c":[1,{"d":null}]})");
}

// The values lie just past 2^53, at the int64 limits and at the uint64 maximum, where a double
// loses digits. Through a double, 9007199254740993 prints as ...992, as the FormatJsonNumber table
// shows.
TEST(EncodeJson, IntegersKeepEveryDigit) {
  for (const char* text : {"9007199254740993", "-9007199254740993", "9223372036854775807",
                           "-9223372036854775808", "18446744073709551615", "0", "-1"}) {
    auto v = parseJson(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(encodeJson(*v), text);
  }
  auto obj = parseJson(R"({"id":12345678901234567890,"n":[9007199254740993]})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(encodeJson(*obj), R"({"id":12345678901234567890,"n":[9007199254740993]})");
}

TEST(FormatJsonNumber, ShortestFormExponentOnlyAtTheExtremes) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {1000.0, "1000"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3.25, "-3.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatJsonNumber(d), want) << want;
    EXPECT_EQ(encodeJson(Json(d)), want) << want;
  }
  // Parsed fractions go through the same form.
  EXPECT_EQ(encodeJson(*parseJson("[2.50, 1.0, 1e2, 1E-7]")), "[2.5,1,100,1e-7]");
}

TEST(FormatPlainNumber, NeverUsesAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},        {1000.0, "1000"},          {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-1.5e-8, "-0.000000015"}, {123456789.125, "123456789.125"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatPlainNumber(d), want) << want;
  }
  // These extremes have no listed digits, so the loop checks only that the output has no exponent
  // and that strtod reads it back to the same double.
  for (double d : {1e300, -1e300, 5e-324, std::numeric_limits<double>::max(), 1.7e-300}) {
    std::string s = formatPlainNumber(d);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

TEST(ParseJson, RejectsWhatIsNotJson) {
  // "{} {}" fails because a second value follows the first.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} {}"}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
  // Invalid UTF-8 inside a string reads as U+FFFD, as the platform's decoder does.
  auto replaced = parseJson("\"a\xff\"");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->get<std::string>(), "a\xEF\xBF\xBD");
  auto v = parseJson(R"( {"a": [1, "x", null, true]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][1], "x");
}

}  // namespace
}  // namespace vorlik::test
