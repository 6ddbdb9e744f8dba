/*
 * Checks the filtering applied to tool results before they reach an MCP client. URI passwords
 * become ***, credential-like keys are recognised, env objects and credential members are masked
 * only when masking is on, and terminal control sequences are stripped from every string either
 * way. A result's text block is rebuilt from the filtered structured content. Each table row is a
 * literal input and its exact expected output, so the rows themselves fix the behaviour.
 */
#include "mcp/result_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/server.h"
#include "support/json_text.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

TEST(MaskUriPasswords, OnlyThePasswordOfEachUri) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"postgres://u:pw@db:5432/x", "postgres://u:***@db:5432/x"},
      {"a postgres://u:pw@db/x and redis://:s3cret@cache:6379 end",
       "a postgres://u:***@db/x and redis://:***@cache:6379 end"},
      {"postgres://u@db/x", "postgres://u@db/x"},
      {"https://example.test/a:b@c", "https://example.test/a:b@c"},
      {"mailto:a@b", "mailto:a@b"},
      {"://u:p@h", "://u:p@h"},
      {"x+y://u:p:q@h", "x+y://u:***@h"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskUriPasswords(c.in), c.out) << c.in;
  }
}

// The true rows fix upper-case, prefixed and camel-case forms. The false rows pin down that a bare
// key, tokens_used and progressToken are not credentials, so any change to the matching rule has
// to keep both lists as they stand.
TEST(IsCredentialKey, PasswordsSecretsTokensAndKeys) {
  for (const char* k : {"password", "DB_PASSWORD", "secret", "client_secret", "token",
                        "access_token", "api_key", "private_key", "PrivateKey"}) {
    EXPECT_TRUE(isCredentialKey(k)) << k;
  }
  for (const char* k : {"user", "host", "uri", "key", "tokens_used", "name", "progressToken"}) {
    EXPECT_FALSE(isCredentialKey(k)) << k;
  }
}

// With mask true, every value under an env object becomes *** whatever it held, a credential-keyed
// string becomes ***, other strings only lose URI passwords, and numbers pass through. Empty
// strings and nulls are left alone, and an object under a credential key is walked rather than
// replaced. With mask false, only the control-sequence stripping happens.
TEST(FilteredValue, MasksEnvAndCredentialsAndCleansEveryString) {
  struct Case {
    std::string name;
    std::string in;
    bool mask;
    std::string out;
  } cases[] = {
      {"an app list", R"({"apps":[{"id":"app_1","env":{"A":"1","URL":"postgres://u:pw@h/x"}}]})",
       true, R"({"apps":[{"id":"app_1","env":{"A":"***","URL":"***"}}]})"},
      {"credentials", R"({"user":"u","password":"pw","uri":"postgres://u:pw@db/x","port":5432})",
       true, R"({"user":"u","password":"***","uri":"postgres://u:***@db/x","port":5432})"},
      {"revealed", R"({"password":"pw","env":{"A":"1"}})", false,
       R"({"password":"pw","env":{"A":"1"}})"},
      {"empty or absent secrets stay as they are", R"({"password":"","token":null,"env":null})",
       true, R"({"password":"","token":null,"env":null})"},
      {"control sequences dropped, masked or not",
       R"({"lines":["\u001b[31mred\u001b[0m","\u001b]0;title\u0007x"]})", false,
       R"({"lines":["red","x"]})"},
      {"a credential member holding an object is walked, not dropped",
       R"({"secret":{"name":"s","value_ref":"v"}})", true,
       R"({"secret":{"name":"s","value_ref":"v"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filteredValue(j(c.in), c.mask), j(c.out)) << c.name;
  }
}

// The text block must parse back to exactly the filtered structuredContent, so filtering cannot
// change one without the other. A failure carries no structuredContent; its text is a JSON object
// of error, exit_code and next, and the error is still cleaned of escapes and URI passwords.
TEST(FilteredResult, TextBlocksFollowTheStructuredContent) {
  Json ok = filteredResult(toolResult(j(R"({"env":{"A":"1"},"note":"\u001b[1mhi"})")), true);
  EXPECT_EQ(ok["structuredContent"], j(R"({"env":{"A":"***"},"note":"hi"})"));
  EXPECT_EQ(j(ok["content"][0]["text"].get<std::string>()), ok["structuredContent"]);

  Json failed =
      filteredResult(toolFailure("\u001b[31mboom\u001b[0m at postgres://u:pw@db/x", 1, ""), true);
  EXPECT_FALSE(failed.contains("structuredContent"));
  EXPECT_EQ(j(failed["content"][0]["text"].get<std::string>()),
            j(R"({"error":"boom at postgres://u:***@db/x","exit_code":1,"next":""})"));
}

}  // namespace
}  // namespace vorlik::test
