/*
 * Tests FlagSet, which reads flags with one or two dashes, binds string and boolean values,
 * collects what follows the flags as rest, and prints a sorted usage listing. parseDeploy defines
 * a deploy set with two string flags and one boolean, parses the arguments, and folds the outcome
 * into Parsed: code -1 when parsing succeeded, 0 and the listing when help was asked, or the
 * error's code and text. The tests then compare the bound values and rest against each case.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlik::test {
namespace {

struct Parsed {
  int code;
  std::string err;
  std::string name, project;
  bool device;
  std::vector<std::string> rest;
};

// The references from stringFlag and boolFlag are written by parse, so they are read only after
// parse has run.
Parsed parseDeploy(std::vector<std::string> args) {
  FlagSet fs("deploy");
  std::string& name = fs.stringFlag("name", "", "App name (defaults to folder name)");
  std::string& project = fs.stringFlag("project", "", "Project ID (optional)");
  bool& device = fs.boolFlag("device", false, "Sign in by code");
  // The old exit-status reading of the outcome: -1 parsed, 0 help (the listing), else the code.
  auto parsed = fs.parse(args);
  int code = -1;
  std::string err;
  if (!parsed) {
    // Every parse failure carries errBadFlags; only its code and text differ from case to case.
    EXPECT_TRUE(parsed.error().is(errBadFlags));
    code = parsed.error().code();
    err = parsed.error().text();
  } else if (*parsed == FlagsParsed::HelpAsked) {
    code = 0;
    err = fs.usage();
  }
  return {code, err, name, project, device, fs.rest()};
}

// A string flag takes the next argument even when it starts with a dash. Parsing stops at the
// first non-flag argument, at "--" (which is dropped) or at a lone "-" (which is kept in rest).
// "-name=" sets an empty value, and "-device=false" clears the boolean.
TEST(FlagSet, ValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string name, project;
    bool device;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-name", "web"}, "web", "", false, {}},
      {{"--name=web", "-project", "P"}, "web", "P", false, {}},
      {{"-name", "-project"}, "-project", "", false, {}},
      {{"-device", "x", "-name", "y"}, "", "", true, {"x", "-name", "y"}},
      {{"-device=false", "--", "-name"}, "", "", false, {"-name"}},
      {{"-", "-name", "a"}, "", "", false, {"-", "-name", "a"}},
      {{"-name="}, "", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parseDeploy(c.args);
    EXPECT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.project, c.project);
    EXPECT_EQ(p.device, c.device);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// Flags appear sorted by name. A boolean shows no type word, and a flag whose default is empty or
// false shows no default.
const char* kListing =
    "Usage of deploy:\n"
    "  -device\n"
    "    \tSign in by code\n"
    "  -name string\n"
    "    \tApp name (defaults to folder name)\n"
    "  -project string\n"
    "    \tProject ID (optional)\n";

// Each malformed argument gives code 2 and the message, a newline, then the full listing.
TEST(FlagSet, MalformedFlagsExitTwoWithListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-device=maybe"}, "invalid boolean value \"maybe\" for -device: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parseDeploy(c.args);
    EXPECT_EQ(p.code, 2);
    EXPECT_EQ(p.err, c.message + "\n" + kListing);
  }
}

TEST(FlagSet, HelpExitsZeroWithListing) {
  // All three help spellings give code 0 and the listing, with no message in front.
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    Parsed p = parseDeploy({h});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.err, kListing);
  }
}

// A non-empty default is appended in quotes, and storage sorts before workload whatever order the
// flags were added in.
TEST(FlagSet, DefaultsShownQuoted) {
  FlagSet fs("db add");
  fs.stringFlag("workload", "dev", "Workload type: dev or production");
  fs.stringFlag("storage", "10", "Storage in GB");
  EXPECT_EQ(fs.usage(),
            "Usage of db add:\n"
            "  -storage string\n"
            "    \tStorage in GB (default \"10\")\n"
            "  -workload string\n"
            "    \tWorkload type: dev or production (default \"dev\")\n");
}

}  // namespace
}  // namespace vorlik::test
