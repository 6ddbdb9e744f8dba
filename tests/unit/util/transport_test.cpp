// The pure parts of the hardened transport: header values, URL checks and redaction, limits,
// and the JSON writer's depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/settings.h"
#include "support/fake_env.h"
#include "util/http.h"
#include "util/json.h"
#include "util/url.h"

namespace vorlik::test {
namespace {

// A CR or LF in a header value would begin a new header line, so every control byte is refused:
// NUL, tab, BEL, ESC, 0x1f and DEL. Bytes of 0x80 and above, such as UTF-8 "é", are allowed, and
// so are spaces and the empty value.
TEST(HeaderValue, ControlCharactersAreRefused) {
  struct Case {
    std::string value;
    bool safe;
  } cases[] = {
      {"Bearer tok_123", true},  {"", true},
      {"proj_1", true},          {"application/json; charset=utf-8", true},
      {"naïve é", true},         {"a b", true},
      {"p\r\nX-Evil: 1", false}, {"p\nX-Evil: 1", false},
      {"p\rX", false},           {std::string("p\0q", 3), false},
      {"tab\there", false},      {"bell\a", false},
      {"esc\x1b[2J", false},     {"del\x7f", false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    // PrintToString shows NUL and control bytes escaped in the failure message.
    EXPECT_EQ(isSafeHeaderValue(c.value), c.safe) << ::testing::PrintToString(c.value);
  }
}

// The scheme is matched without regard to case and must be followed by "://". "http:/x", a bare
// "host:port" and look-alikes such as "httpx" all fail.
TEST(HTTPURL, OnlyHttpAndHttpsSchemes) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://localhost:8080", true},
      {"https://api.vorlik.dev", true},
      {"HTTPS://API.example", true},
      {"Http://x", true},
      {"file:///etc", false},
      {"ftp://example.com/x", false},
      {"gopher://h", false},
      {"localhost:8080", false},
      {"http:/x", false},
      {"httpx://h", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHTTPURL(c.url), c.ok) << c.url;
  }
}

// An empty or valid URL gives no error. The message names the setting in the caller's words and
// quotes the URL after redaction.
TEST(CheckAPIURL, NamesTheSettingAndHidesCredentials) {
  EXPECT_FALSE(checkAPIURL("", "VORLIK_API_URL"));
  EXPECT_FALSE(checkAPIURL("https://h", "VORLIK_API_URL"));
  auto e = checkAPIURL("file:///etc", "api_url in ~/.vorlik/config");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(),
            "api_url in ~/.vorlik/config \"file:///etc\" is not an http:// or https:// URL");
  // The user and password are starred even inside the error text.
  e = checkAPIURL("ftp://me:hunter2@h/x", "VORLIK_API_URL");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "VORLIK_API_URL \"ftp://***@h/x\" is not an http:// or https:// URL");
}

// The userinfo up to the last '@' before the host becomes "***", so "u:p@ss@h" turns into "***@h",
// while an '@' in the path is left alone. Values of token, access_token, api_key and password are
// starred whatever their case, and only for a whole-name match, so "tokens" and "notoken" stay.
// The fragment is kept, and an empty secret value is still starred.
TEST(RedactURL, CredentialsAndSecretParametersBecomeStars) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://api.example/api/v1/apps?limit=5", "https://api.example/api/v1/apps?limit=5"},
      {"http://user:pw@h:8080/x", "http://***@h:8080/x"},
      {"http://user@h", "http://***@h"},
      {"http://u:p@ss@h/x", "http://***@h/x"},
      {"https://h/x?token=abc", "https://h/x?token=***"},
      {"https://h/x?a=1&token=abc&b=2", "https://h/x?a=1&token=***&b=2"},
      {"https://h/x?TOKEN=abc", "https://h/x?TOKEN=***"},
      {"https://h/x?access_token=abc&api_key=k&password=p",
       "https://h/x?access_token=***&api_key=***&password=***"},
      {"https://h/x?tokens=5&notoken=1", "https://h/x?tokens=5&notoken=1"},
      {"https://h/x?token=abc#frag", "https://h/x?token=***#frag"},
      {"http://a:b@h/x?token=t", "http://***@h/x?token=***"},
      {"https://h/path@x", "https://h/path@x"},
      {"https://h?token=", "https://h?token=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactURL(c.in), c.want) << c.in;
  }
}

// Unset or invalid values leave the defaults of 30 s to connect and 5 min of stall. Only a
// positive whole number of seconds replaces one, so 0, -3, 1.5 and "9x" fall back. The answer cap
// stays 256 << 20 = 268435456 bytes in every case.
TEST(TransportLimits, EnvironmentShortensConnectAndStall) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::chrono::milliseconds connect;
    std::chrono::seconds stall;
  } cases[] = {
      {{}, std::chrono::seconds(30), std::chrono::minutes(5)},
      {{{"VORLIK_HTTP_CONNECT_SECONDS", "2"}}, std::chrono::seconds(2), std::chrono::minutes(5)},
      {{{"VORLIK_HTTP_STALL_SECONDS", "1"}}, std::chrono::seconds(30), std::chrono::seconds(1)},
      {{{"VORLIK_HTTP_STALL_SECONDS", "0"}}, std::chrono::seconds(30), std::chrono::minutes(5)},
      {{{"VORLIK_HTTP_STALL_SECONDS", "-3"}}, std::chrono::seconds(30), std::chrono::minutes(5)},
      {{{"VORLIK_HTTP_CONNECT_SECONDS", "1.5"}}, std::chrono::seconds(30), std::chrono::minutes(5)},
      {{{"VORLIK_HTTP_CONNECT_SECONDS", "9x"}}, std::chrono::seconds(30), std::chrono::minutes(5)},
  };
  for (const auto& c : cases) {
    // The lookup returns an empty string for an unset name, which the first case shows to mean the
    // default.
    auto limits = transportLimits([&](const std::string& name) {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? std::string() : it->second;
    });
    EXPECT_EQ(limits.connect, c.connect);
    EXPECT_EQ(limits.stall, c.stall);
    EXPECT_EQ(limits.maxAnswerBytes, size_t{256} << 20);
  }
}

// Accepted values are plain decimals with 0 < x ≤ 1. Leading spaces, a sign, an exponent, nan, inf
// and trailing text are all refused.
TEST(WaitScale, OnlyAFactorAbove0AndAtMost1IsASetting) {
  struct Case {
    std::string text;
    std::optional<double> scale;
  } cases[] = {
      {"0.01", 0.01},         {"1", 1.0},
      {"0.5", 0.5},           {".25", 0.25},
      {"1.0", 1.0},           {"", std::nullopt},
      {"0", std::nullopt},    {"-0.5", std::nullopt},
      {"1.5", std::nullopt},  {"2", std::nullopt},
      {"abc", std::nullopt},  {"0.1x", std::nullopt},
      {" 0.1", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt},  {"1e-2", std::nullopt},
      {"+0.5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseWaitScale(c.text), c.scale) << ::testing::PrintToString(c.text);
  }
}

// The wait is multiplied by the scale and kept in whole milliseconds, but not below the smaller of
// 10 ms and the wait itself. For example, 2 s × 0.01 = 20 ms, while 2 s × 0.0001 = 0.2 ms is
// lifted to 10 ms, and 4 ms × 0.25 = 1 ms is lifted only to 4 ms. An invalid or unset scale leaves
// the wait as it was.
TEST(WaitScale, ScalesAWaitToWholeMillisecondsOfAtLeastTen) {
  struct Case {
    const char* scale;  // nullptr: not set
    std::chrono::milliseconds wait, want;
  } cases[] = {
      {nullptr, std::chrono::seconds(2), std::chrono::seconds(2)},
      {"0.01", std::chrono::seconds(2), std::chrono::milliseconds(20)},
      {"0.01", std::chrono::seconds(3), std::chrono::milliseconds(30)},
      {"0.25", std::chrono::milliseconds(100), std::chrono::milliseconds(25)},
      // A tiny factor stops at 10 ms, or at the wait itself when that is shorter.
      {"0.25", std::chrono::milliseconds(10), std::chrono::milliseconds(10)},
      {"0.25", std::chrono::milliseconds(4), std::chrono::milliseconds(4)},
      {"0.0001", std::chrono::seconds(2), std::chrono::milliseconds(10)},
      {"0.000001", std::chrono::seconds(2), std::chrono::milliseconds(10)},
      {"0.01", std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
      {"5", std::chrono::seconds(2), std::chrono::seconds(2)},
      {"0", std::chrono::seconds(2), std::chrono::seconds(2)},
      {"fast", std::chrono::seconds(2), std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    // A fresh FakeEnv per case keeps one case's scale out of the next.
    FakeEnv f;
    if (c.scale != nullptr) {
      f.vars["VORLIK_WAIT_SCALE"] = c.scale;
    }
    EXPECT_EQ(scaledWait(f.env, c.wait), c.want) << (c.scale ? c.scale : "unset");
  }
}

// A value nested `depth` levels: [{"k":[{"k":[…]}]}].
Json nested(int depth) {
  // The root array is level 1. Each later level alternates object and array, so nested(3) is
  // [{"k":[]}] and an even depth ends in an empty object.
  Json root = Json::array();
  Json* cur = &root;
  for (int i = 1; i < depth; ++i) {
    Json child = i % 2 == 0 ? Json::array() : Json::object();
    if (cur->is_array()) {
      cur->push_back(std::move(child));
      // cur moves into the child just stored. That parent gets no more children, so the pointer
      // stays valid.
      cur = &cur->back();
    } else {
      // Assigning to key "k" returns the stored child, which becomes the next level.
      cur = &((*cur)["k"] = std::move(child));
    }
  }
  return root;
}

TEST(JsonWriter, DeepValuesDoNotExhaustTheStack) {
  // 200000 levels must encode without a crash, so the writer cannot spend one stack frame per
  // level.
  constexpr int depth = 200000;
  Json v = nested(depth);
  std::string out = encodeJson(v);
  // Every level opened is closed, in reverse order.
  std::string closing;
  int opened = 0;
  // The only string in the value is the key "k", so every bracket in the output marks a level.
  for (char c : out) {
    if (c == '[' || c == '{') {
      ++opened;
      closing += c == '[' ? ']' : '}';
    }
  }
  EXPECT_EQ(opened, depth);
  // Closers must come out in reverse order of opening, which is the reversed `closing` string at
  // the end.
  std::string tail(closing.rbegin(), closing.rend());
  EXPECT_TRUE(out.ends_with(tail));
  EXPECT_EQ(out.substr(0, 12), "[{\"k\":[{\"k\":");
  // Indented, each level adds a line of its own.
  std::string indented = encodeJson(nested(3000), true);
  // Each of the 2999 non-empty levels adds a line break after its opener and one before its
  // closer. The innermost "{}" stays on one line.
  EXPECT_EQ(std::count(indented.begin(), indented.end(), '\n'), 2 * (3000 - 1));
  EXPECT_TRUE(indented.ends_with("\n    ]\n  }\n]")) << indented.substr(indented.size() - 20);
}

TEST(JsonWriter, NestedShapesMatchTheFormat) {
  struct Case {
    const char* in;
    const char* compact;
    const char* indented;
  } cases[] = {
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {"[1,[2,{}],{\"a\":[]}]", "[1,[2,{}],{\"a\":[]}]",
       "[\n  1,\n  [\n    2,\n    {}\n  ],\n  {\n    \"a\": []\n  }\n]"},
      {"{\"b\":{\"c\":[true,null]},\"a\":\"<\"}", "{\"a\":\"\\u003c\",\"b\":{\"c\":[true,null]}}",
       "{\n  \"a\": \"\\u003c\",\n  \"b\": {\n    \"c\": [\n      true,\n      null\n    ]\n  "
       "}\n}"},
      {"\"x\"", "\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(encodeJson(*v), c.compact) << c.in;
    EXPECT_EQ(encodeJson(*v, true), c.indented) << c.in;
  }
}

// 1000 levels are allowed and 1001 are too deep. The object counts as a level, so an object
// holding 1000 arrays is 1001 deep, while one holding 999 is 1000 deep and allowed.
TEST(JsonDepth, LimitIsAThousandLevels) {
  auto doc = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_FALSE(nestedTooDeep(doc(1000)));
  EXPECT_TRUE(nestedTooDeep(doc(1001)));
  // Brackets inside strings are text, not nesting.
  EXPECT_FALSE(nestedTooDeep("[\"" + std::string(5000, '[') + "\"]"));
  EXPECT_TRUE(nestedTooDeep("{\"a\":" + doc(1000) + "}"));
  EXPECT_FALSE(nestedTooDeep("{\"a\":" + doc(999) + "}"));
}

}  // namespace
}  // namespace vorlik::test
