/*
 * Checks the path a command line takes. extractGlobalFlags first moves the global options out of
 * the words into a GlobalOptions. runMain then dispatches what remains to a builtin, to a
 * catalogue resource found by name or alias, or to an unknown-command message. reportError turns a
 * failure into an exit code and text on stderr. usageText and the catalogue counts pin down the
 * help text and the resource table that dispatch relies on.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "resources/catalogue.h"
#include "support/fake_env.h"

namespace vorlik::test {
namespace {

// Global options may sit anywhere and take one or two dashes, and -y, -f, --yes and --force all
// set assumeYes. -app takes the next word whatever it looks like, so "-app -json" gives the app
// "-json"; it can also take the text after "=". A trailing -app sets nothing, and a repeated -app
// keeps the last value. Matching is on whole words: -appx is kept, and -- does not end option
// parsing.
TEST(ExtractGlobalFlags, OptionsTakenOutWherever) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
    bool json, yes;
    std::string app, project;
  } cases[] = {
      {{"apps", "list", "-json"}, {"apps", "list"}, true, false, "", ""},
      {{"--json", "apps", "list"}, {"apps", "list"}, true, false, "", ""},
      {{"-f", "apps", "rm", "x"}, {"apps", "rm", "x"}, false, true, "", ""},
      {{"--yes", "--force", "-y"}, {}, false, true, "", ""},
      {{"-app", "blog", "logs"}, {"logs"}, false, false, "blog", ""},
      {{"logs", "--app=blog"}, {"logs"}, false, false, "blog", ""},
      {{"logs", "-app"}, {"logs"}, false, false, "", ""},
      {{"logs", "-app", "-json"}, {"logs"}, false, false, "-json", ""},
      {{"logs", "-app=", "x"}, {"logs", "x"}, false, false, "", ""},
      {{"-app", "a", "-app", "b"}, {}, false, false, "b", ""},
      {{"deploy", "-project", "P"}, {"deploy", "-project", "P"}, false, false, "", "P"},
      {{"--project=P", "deploy"}, {"-project", "P", "deploy"}, false, false, "", "P"},
      {{"deploy", "-project"}, {"deploy", "-project", ""}, false, false, "", ""},
      {{"-appx", "--", "-project=Q"}, {"-appx", "--", "-project", "Q"}, false, false, "", "Q"},
  };
  // -project is recorded and also left in the rest, with --project=P normalised to the two words
  // "-project", "P". A trailing -project gets an empty word appended and leaves projectOverride
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    GlobalOptions o;
    auto rest = extractGlobalFlags(c.words, o);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(o.jsonOutput, c.json);
    EXPECT_EQ(o.assumeYes, c.yes);
    EXPECT_EQ(o.appOverride, c.app);
    EXPECT_EQ(o.projectOverride, c.project);
  }
}

// The third argument lists words a command keeps once its name has been seen, so after "logs" -f
// stays and does not set assumeYes. Only that exact spelling is kept: --force, -y and -json after
// the command are still taken as global.
TEST(ExtractGlobalFlags, ACommandKeepsItsOwnWordsAfterItsName) {
  const std::string_view keep[] = {"-f"};
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
    bool yes;
  } cases[] = {
      {{"logs", "-f"}, {"logs", "-f"}, false},
      {{"logs", "-json", "x", "-f", "-y"}, {"logs", "x", "-f"}, true},
      {{"-f", "logs"}, {"logs"}, true},  // before the command word it is the global option
      {{"logs", "--force"}, {"logs"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    GlobalOptions o;
    EXPECT_EQ(extractGlobalFlags(c.words, o, keep), c.rest);
    EXPECT_EQ(o.assumeYes, c.yes);
  }
}

// The 25 catalogue rows fill five lines of five names. With Colours::on, the name and the headings
// are bold (ESC[1m … ESC[0m) and the footer is dim (ESC[2m). Colours::off gives the same text with
// no escapes.
TEST(Usage, ResourcesFiveToALineAndDimFooter) {
  std::string plain = usageText(Colours::off());
  EXPECT_TRUE(plain.starts_with("vorlik — your whole cloud from the terminal\n\nAccount\n"));
  EXPECT_NE(plain.find("\n  apps  databases  droplets  volumes  buckets\n"), std::string::npos);
  EXPECT_NE(plain.find("\n  regions  images  nodes  events  audit\n"), std::string::npos);
  EXPECT_TRUE(
      plain.ends_with("version                       Which build this is\n\n"
                      "Global flags: -json  -y  -app NAME  -project ID\n"));
  std::string coloured = usageText(Colours::on());
  EXPECT_TRUE(coloured.starts_with("\x1b[1mvorlik\x1b[0m — "));
  EXPECT_NE(coloured.find("\n\n\x1b[1mShip\x1b[0m\n"), std::string::npos);
  EXPECT_TRUE(
      coloured.ends_with("\x1b[2mGlobal flags: -json  -y  -app NAME  -project ID\x1b[0m\n"));
}

// A plain Error gives 1 and prints only its text. An ExitCode attached with fail survives wrap,
// which prefixes "upload: ". NotInShape gives 6 and adds a blank line and a "next:" remedy.
TEST(ReportError, RemedyOnlyForCodedFailures) {
  FakeEnv plain;
  EXPECT_EQ(reportError(plain.env, Error("boom")), 1);
  EXPECT_EQ(plain.err.str(), "boom\n");

  FakeEnv coded;
  EXPECT_EQ(reportError(coded.env, wrap("upload", fail(ExitCode::NotInShape, Error("too big")))),
            6);
  EXPECT_EQ(coded.err.str(),
            "upload: too big\n\nnext: run `vorlik doctor` in the project directory to see what "
            "is missing\n");

  FakeEnv none;
  EXPECT_EQ(reportError(none.env, std::nullopt), 0);
  EXPECT_EQ(none.err.str(), "");
}

// No words, or only global options, prints the usage and exits 1, whereas help exits 0. Only
// --version is the version builtin. Lookup is case-sensitive, and skill is not served. --project=P
// arrives as the word -project because that option stays in the rest. Bare db exits 1 with its own
// usage, and an alias such as vm shows the resource under its name.
TEST(RunMain, UnknownWordsAndBuiltins) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string outStart;
  } cases[] = {
      {{}, 1, "vorlik — "},
      {{"-json"}, 1, "vorlik — "},
      {{"help"}, 0, "vorlik — "},
      {{"--version"}, 0, "vorlik "},
      {{"-version"}, 1, "Unknown command: -version\nvorlik — "},
      {{"Apps"}, 1, "Unknown command: Apps\n"},
      {{"skill"}, 1, "Unknown command: skill\n"},
      {{"--project=P", "deploy"}, 1, "Unknown command: -project\n"},
      {{"db"}, 1, "Usage: vorlik db add | vorlik db env\n"},
      {{"vm"}, 0, "vorlik droplets — /api/v1/droplets\n"},
      {{"database"}, 0, "vorlik databases — "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    FakeEnv f;
    EXPECT_EQ(runMain(f.env, c.words), c.code);
    EXPECT_TRUE(f.out.str().starts_with(c.outStart)) << f.out.str();
  }
}

// Aliases match exactly, and db is no alias because runMain answers it itself. The 24 actions are
// the verbs beyond list/get/create/update/delete, summed over all rows: 12 on apps, 6 on droplets,
// 2 on pipelines, and 1 each on databases, buckets, clusters and backups.
TEST(Catalogue, LookupByNameAndAlias) {
  struct Case {
    const char* word;
    const char* row;
  } cases[] = {
      {"app", "apps"},           {"apps", "apps"},        {"vm", "droplets"},
      {"vms", "droplets"},       {"droplet", "droplets"}, {"lb", "loadbalancers"},
      {"sg", "security-groups"}, {"cron", "cronjobs"},    {"keys", "ssh-keys"},
      {"ssh", "ssh-keys"},       {"token", "tokens"},     {"api-tokens", "tokens"},
      {"database", "databases"},
  };
  for (const auto& c : cases) {
    const Resource* r = findResource(c.word);
    ASSERT_NE(r, nullptr) << c.word;
    EXPECT_EQ(r->name, c.row) << c.word;
  }
  EXPECT_EQ(findResource("Apps"), nullptr);
  EXPECT_EQ(findResource("db"), nullptr);
  EXPECT_EQ(catalogue().size(), 25u);
  size_t actions = 0;
  for (const Resource& r : catalogue()) {
    actions += r.actions.size();
  }
  EXPECT_EQ(actions, 24u);
}

}  // namespace
}  // namespace vorlik::test
