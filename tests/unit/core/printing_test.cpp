/*
 * Tests renderResult, which prints an API answer. Lists become aligned tables with given or
 * inferred columns. Other JSON is printed indented, with sorted keys and escaped '<', '>' and '&'.
 * JSON mode echoes the trimmed body, and text that is not JSON, or is too deeply nested, is
 * printed as is. cell and keysOf are checked on their own, as is renderTable's colouring.
 */
#include "core/printing.h"

#include <gtest/gtest.h>

#include "support/fake_env.h"

namespace vorlik::test {
namespace {

// A fresh plain FakeEnv is made for each call, so the json flag set for one call never carries
// over to another.
std::string render(std::string_view body, std::string_view listKey,
                   std::vector<std::string_view> columns, bool json = false) {
  FakeEnv f;
  f.env.options.jsonOutput = json;
  return renderResult(f.env, body, listKey, columns);
}

// Shows that cell turns null into empty text, strips trailing zeros and exponents from numbers,
// keeps integer digits beyond double precision, and writes objects and arrays as compact JSON with
// sorted keys.
TEST(Cell, ValuesAsText) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", ""},
      {"true", "true"},
      {"3", "3"},
      {"2.50", "2.5"},
      {"1e3", "1000"},
      {"1.5e300", ""},  // filled below: plain digits, no exponent
      {"9007199254740993", "9007199254740993"},
      {"-12", "-12"},
      {"0.000001", "0.000001"},
      {"\"x<y\"", "x<y"},
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"[1, 2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    std::string got = cell(Json::parse(c.json));
    // 1.5e300 written without an exponent is "15" followed by 299 zeros, 301 characters in all, so
    // it is checked by shape.
    if (std::string(c.json) == "1.5e300") {
      EXPECT_EQ(got.find('e'), std::string::npos) << got;
      EXPECT_EQ(got.substr(0, 2), "15");
      EXPECT_EQ(got.size(), 301u);
      continue;
    }
    EXPECT_EQ(got, c.text) << c.json;
  }
}

TEST(KeysOf, SortedInByteOrderOrEmpty) {
  // Byte order puts uppercase Z before lowercase a.
  EXPECT_EQ(keysOf(Json::parse(R"({"b":1,"Z":2,"a":3})")),
            (std::vector<std::string>{"Z", "a", "b"}));
  // A value that is not an object has no keys.
  EXPECT_TRUE(keysOf(Json::parse("[1]")).empty());
}

TEST(PrintResult, ListsBecomeTables) {
  struct Case {
    const char* name;
    const char* body;
    const char* listKey;
    std::vector<std::string_view> columns;
    const char* want;
  } cases[] = {
      {"empty list under key", R"({"apps":[]})", "apps", {"id"}, "(none)\n"},
      {"single member array", R"({"items":[{"id":"a"}]})", "apps", {"id"}, "ID\na\n"},
      {"unfilled columns dropped",
       R"({"apps":[{"id":"app_1","name":null},{"id":"app_22","name":""}]})",
       "apps",
       {"id", "name", "port"},
       "ID\napp_1\napp_22\n"},
      {"columns from first item when none given",
       R"([{"b":1,"a":2},{"a":3,"c":4}])",
       "",
       {},
       "A  B\n2  1\n3  \n"},
      {"aligned by code points",
       R"([{"n":"é","v":"x"},{"n":"abc","v":"y"}])",
       "",
       {"n", "v"},
       "N    V\né    x\nabc  y\n"},
      {"array of strings one per line", R"(["a","b"])", "", {"id"}, "a\nb\n"},
      {"non-objects set aside after rows",
       R"([{"id":"x"},"loose",7])",
       "",
       {"id"},
       "ID\nx\nloose\n7\n"},
      {"nested values as compact json",
       R"([{"id":"x","m":{"k":[1,2]}}])",
       "",
       {"id", "m"},
       "ID  M\nx   {\"k\":[1,2]}\n"},
  };
  // In the no-columns case, the first item's keys a and b become the headers. The second item's c
  // is not shown, and its missing b leaves "3" followed by the column gap.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.body, c.listKey, c.columns), c.want) << c.name;
  }
}

TEST(PrintResult, OtherValuesAsIndentedJson) {
  // The key apps is absent, so the object prints as JSON, with keys sorted at every level and
  // angle brackets escaped.
  EXPECT_EQ(render(R"({"z":1,"a":{"y":"<b>","x":[]}})", "apps", {}),
            "{\n  \"a\": {\n    \"x\": [],\n    \"y\": \"\\u003cb\\u003e\"\n  },\n  \"z\": 1\n}\n");
  EXPECT_EQ(render("12345678901234567890", "", {}), "12345678901234567890\n");
  EXPECT_EQ(render("\"hi\"", "", {}), "\"hi\"\n");
}

TEST(PrintResult, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  struct Case {
    std::string body;
    std::vector<std::string_view> columns;
    std::string want;
  } cases[] = {
      {R"({"id":-9223372036854775809})", {}, "{\n  \"id\": -9223372036854775809\n}\n"},
      {R"({"b":1,"a":[18446744073709551616,1.5e3]})",
       {},
       "{\n  \"a\": [\n    18446744073709551616,\n    1500\n  ],\n  \"b\": 1\n}\n"},
      {"123456789012345678901234567890", {}, "123456789012345678901234567890\n"},
      {"-123456789012345678901234567890", {}, "-123456789012345678901234567890\n"},
      // Tables, straight from the bytes and through nested values.
      {R"([{"id":18446744073709551616},{"id":-9223372036854775809}])",
       {"id"},
       "ID\n18446744073709551616\n-9223372036854775809\n"},
      {R"([{"id":"a","m":{"n":99999999999999999999999}}])",
       {"id", "m"},
       "ID  M\na   {\"n\":99999999999999999999999}\n"},
      // Fractions and exponents still read as doubles.
      {R"({"x":1e21,"y":2.50})", {}, "{\n  \"x\": 1e+21,\n  \"y\": 2.5\n}\n"},
  };
  for (const Case& c : cases) {
    // Whole integers beyond 64 bits keep every digit, while fractions and exponents are read as
    // doubles: 1.5e3 prints as 1500 and 1e21 as 1e+21.
    EXPECT_EQ(render(c.body, "", c.columns), c.want) << c.body;
  }
}

TEST(PrintResult, RawAndPlainAnswers) {
  // With jsonOutput the body is only trimmed, and its inner spacing and key order stay. Otherwise
  // plain text is trimmed and ends in one newline, whitespace-only text prints nothing, and HTML
  // is echoed.
  EXPECT_EQ(render("  {\"b\": 1,  \"a\": 2}\n", "", {}, true), "{\"b\": 1,  \"a\": 2}\n");
  EXPECT_EQ(render("  plain text answer \n", "", {}), "plain text answer\n");
  EXPECT_EQ(render(" \n\t ", "", {}), "");
  EXPECT_EQ(render("<html><title>x</title></html>", "", {}), "<html><title>x</title></html>\n");
}

TEST(PrintResult, InvalidUtf8InsideJsonStillMakesATable) {
  EXPECT_EQ(render("[{\"id\":\"a\xff\"}]", "", {"id"}), "ID\na\xEF\xBF\xBD\n");
}

TEST(PrintResult, AbsurdNestingIsPrintedAsText) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // 100000 levels of brackets are echoed unchanged as text rather than parsed.
  EXPECT_EQ(render(deep, "", {}), deep + "\n");
}

TEST(PrintTable, ColoursNeverDisturbAlignment) {
  FakeEnv f(/*colour=*/true);
  std::string got =
      renderTable(f.env, Json::parse(R"([{"id":"app_1","s":"Running"},{"id":"x","s":"ok"}])"),
                  std::vector<std::string_view>{"id", "s"});
  // The first column is painted cyan and Running green, while ok stays plain. Padding is based on
  // the visible text, so the columns line up as they would without colour.
  EXPECT_EQ(got,
            "\x1b[2mID\x1b[0m     \x1b[2mS\x1b[0m\n"
            "\x1b[36mapp_1\x1b[0m  \x1b[32mRunning\x1b[0m\n"
            "x      ok\n");
  // An empty list prints a dimmed "(none)".
  EXPECT_EQ(renderTable(f.env, Json::array(), {}), "\x1b[2m(none)\x1b[0m\n");
}

}  // namespace
}  // namespace vorlik::test
