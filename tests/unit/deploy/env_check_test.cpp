/*
 * Tests for reading .env files and comparing them with an app's environment. They cover parsing
 * lines, reading a file that may be absent, listing local names the app lacks, merging them in,
 * encoding the PATCH body, and the byte-order sort of names.
 */
#include "deploy/env_check.h"

#include <gtest/gtest.h>

#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

TEST(ParseDotEnv, ShellLikeLines) {
  // CR and "export " are dropped and spaces around the name and "=" trimmed. A matching pair of
  // quotes is removed with no escape or $ processing, while an unmatched quote stays. "#" after a
  // value is kept, lines without a name or "=" are skipped, and a later duplicate wins.
  EnvVars got = parseDotEnv(
      "# settings\r\n"
      "export LOG_LEVEL=debug\r\n"
      "NAME = 'a b'\r\n"
      "MIXED=\"value'\n"
      "EMPTY=\n"
      "=bar\n"
      "FOO\n"
      "#FOO=1\n"
      "NOTE=bar # note\n"
      "RAW=\"a\\nb $HOME\"\n"
      "Q=\"\n"
      "DUP=first\n"
      "DUP=second\n"
      "  export   SPACED =  x  \n");
  EnvVars want = {
      {"LOG_LEVEL", "debug"}, {"NAME", "a b"},        {"MIXED", "\"value'"}, {"EMPTY", ""},
      {"NOTE", "bar # note"}, {"RAW", "a\\nb $HOME"}, {"Q", "\""},           {"DUP", "second"},
      {"SPACED", "x"},
  };
  EXPECT_EQ(got, want);
}

TEST(ReadDotEnv, FileAndItsAbsence) {
  TempDir dir;
  EXPECT_FALSE(readDotEnv(dir.file(".env")));
  dir.write(".env", "A=1\nB=2\n");
  auto vars = readDotEnv(dir.file(".env"));
  ASSERT_TRUE(vars);
  EXPECT_EQ(*vars, (EnvVars{{"A", "1"}, {"B", "2"}}));
}

TEST(EnvCheck, MissingNamesAndTheCompleteEnvironment) {
  EnvVars local = {{"C", "3"}, {"A", "1"}, {"B", "local-b"}, {"KEEP", "local"}};
  EnvVars app = {{"KEEP", "app"}, {"OTHER", "x"}};
  // Names set locally but not on the app, sorted; KEEP is set on both, so it is not missing
  // whatever its values.
  std::vector<std::string> missing = missingEnvNames(local, app);
  EXPECT_EQ(missing, (std::vector<std::string>{"A", "B", "C"}));
  EnvVars all = completeEnv(app, local, missing);
  // The app's own values stay; only missing names come from .env.
  EXPECT_EQ(all,
            (EnvVars{{"A", "1"}, {"B", "local-b"}, {"C", "3"}, {"KEEP", "app"}, {"OTHER", "x"}}));
  EXPECT_EQ(encodeJson(envPatchBody(all)),
            R"({"env":{"A":"1","B":"local-b","C":"3","KEEP":"app","OTHER":"x"}})");
  EXPECT_TRUE(missingEnvNames({{"KEEP", "other"}}, app).empty());
  EXPECT_EQ(encodeJson(envPatchBody({})), R"({"env":{}})");

  std::vector<std::string> names = {"b", "B", "a", "_x"};
  // Byte order: uppercase, then "_", then lowercase.
  sortStrings(names);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "b"}));
}

}  // namespace
}  // namespace vorlik::test
