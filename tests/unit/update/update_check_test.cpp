/*
 * Tests the update check: reading and comparing release versions, the one-minute cache under the
 * home folder, asking the registry through a fake HTTP client, refusing an outdated build, and
 * naming the upgrade command that fits how the binary was installed. Each test builds a Fixture, a
 * FakeEnv with a fresh home folder, a registry URL, a fake clock and a scripted HTTP answer, and
 * the code under test reads all of these through f.env. Cache tests stamp an entry first and then
 * move the clock with at() before reading, so the order of those calls sets the entry's age.
 * Registry tests check both the version returned and f.http.requests, which is how a cache hit is
 * told apart from a request.
 */
#include "update/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/registry.h"
#include "core/version.h"
#include "support/fake_env.h"
#include "support/scoped_state.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace vorlik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fake clock's first second; an entry written at it carries checked_at 1700000000, and ages in
// the tests are offsets from it.
constexpr int64_t kT0 = FakeClock::kStart;

// A FakeEnv with a home of its own and the registry at registry.test.
struct Fixture : FakeEnv {
  // A new temporary folder for each fixture, so a cache written in one case can never be read in
  // the next; the loops build a new Fixture per case for this reason.
  TempDir home;

  Fixture() {
    // The cache path is resolved from HOME, so it lands inside the temporary folder; tests erase
    // HOME to reach the no-home path.
    vars["HOME"] = home.path();
    // With this variable removed, latestPublished falls back to its built-in address, as
    // DefaultRegistryIsTheProductHost checks.
    vars["VORLIK_REGISTRY_URL"] = "http://registry.test/vorlik-cli/latest";
  }

  // The location the code under test is expected to use: HOME followed by
  // .vorlik/update-check.json.
  std::string cachePath() const { return home.path() + "/.vorlik/update-check.json"; }

  // Writes raw text at the cache location without going through writeUpdateCache, so malformed or
  // back-dated entries can be planted.
  void writeCache(const std::string& text) { home.write(".vorlik/update-check.json", text); }

  // Every request gets the same status and body, with an empty second field; the lambda holds its
  // own copy of the body.
  void registryAnswers(int status, std::string body) {
    http.answer = [status, body](const HttpRequest&) -> Result<HttpResponse> {
      return HttpResponse{status, "", body};
    };
  }

  // Moves the clock to `seconds` after the epoch.
  void at(int64_t seconds) {
    // Sets an absolute time rather than adding to it, so at(kT0 + 61) makes an entry stamped at
    // kT0 exactly 61 seconds old.
    clock.t = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }
};

// Keeps only the permission bits, masking off the file type, so the result compares directly with
// 0644 or 0700; a failed stat is reported with the path and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A leading v and surrounding whitespace are dropped, and anything after - or + is ignored. A
// missing minor or patch becomes 0, so "1.2" gives {1,2,0}. Four parts, an empty part ("1..3",
// "1.2."), letters, a doubled v, or a number too large for int64_t all give {0,0,0}.
TEST(VersionPartsTest, Table) {
  struct Case {
    std::string_view text;
    std::array<int64_t, 3> want;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2.3", {1, 2, 3}},
      {"  v1.2.3\n", {1, 2, 3}},
      {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3+build7", {1, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"7", {7, 0, 0}},
      {"0.8.5", {0, 8, 5}},
      {"10.20.30", {10, 20, 30}},
      {"1.2.3.4", {0, 0, 0}},
      {"latest", {0, 0, 0}},
      {"", {0, 0, 0}},
      {"vv1.2.3", {0, 0, 0}},
      {"1..3", {0, 0, 0}},
      {"1.2.", {0, 0, 0}},
      {"1.x.3", {0, 0, 0}},
      {"1.2.3 ", {1, 2, 3}},
      {"99999999999999999999.0.0", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The quotes around the text make leading and trailing whitespace visible when a case fails.
    EXPECT_EQ(versionParts(c.text), c.want) << "\"" << c.text << "\"";
  }
}

// Parts are compared as numbers, not as text, so "0.8.10" beats "0.8.9" because 10 > 9. A
// pre-release has the same parts as its release, so "0.9.0-rc.1" is not newer than "0.9.0".
// Unreadable text counts as {0,0,0}: it is never newer, and any real version is newer than it.
TEST(NewerThanTest, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"0.9.0", "0.8.5", true},   {"0.8.5", "0.8.5", false},      {"0.8.4", "0.8.5", false},
      {"1.0.0", "0.99.99", true}, {"0.8.10", "0.8.9", true},      {"0.10.0", "0.9.9", true},
      {"v0.9.0", "0.8.5", true},  {"0.9.0-rc.1", "0.9.0", false}, {"1.2.3.4", "0.8.5", false},
      {"latest", "0.8.5", false}, {"0.8.5", "garbage", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerThan(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// The entry is compact JSON holding the version and the clock's whole seconds, the file gets mode
// 0644, and the .vorlik folder is created on demand with mode 0700.
TEST(UpdateCacheTest, WrittenCompactWithItsModes) {
  Fixture f;
  writeUpdateCache(f.env, "0.9.0");
  auto text = readFile(f.cachePath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"latest":"0.9.0","checked_at":1700000000})");
  EXPECT_EQ(modeOf(f.cachePath()), 0644u);
  // The folder it makes first also holds the token later: private.
  EXPECT_EQ(modeOf(f.home.path() + "/.vorlik"), 0700u);
}

// An empty version writes nothing. Without HOME the path is empty, so writing is skipped and
// reading reports not found.
TEST(UpdateCacheTest, NothingWrittenForAnEmptyVersionOrWithoutHome) {
  Fixture f;
  writeUpdateCache(f.env, "");
  EXPECT_FALSE(fs::exists(f.home.path() + "/.vorlik"));
  f.vars.erase("HOME");
  EXPECT_EQ(updateCachePath(f.env), "");
  writeUpdateCache(f.env, "0.9.0");
  EXPECT_FALSE(fs::exists(f.home.path() + "/.vorlik"));
  EXPECT_FALSE(readUpdateCache(f.env).found);
}

// An entry is fresh while its age is at most 60 seconds: 60 is still fresh and 61 is stale. A
// negative age, from a stamp ahead of the clock, also counts as fresh. A stale entry gives found
// false and an empty version, not the old one.
TEST(UpdateCacheTest, FreshForSixtySeconds) {
  struct Case {
    int64_t age;
    bool fresh;
  };
  const Case cases[] = {{0, true},   {30, true},    {60, true},
                        {61, false}, {3600, false}, {-100, true}};  // stamped in the future
  for (const auto& c : cases) {
    Fixture f;
    writeUpdateCache(f.env, "0.9.0");
    f.at(kT0 + c.age);
    auto got = readUpdateCache(f.env);
    EXPECT_EQ(got.found, c.fresh) << "age " << c.age;
    EXPECT_EQ(got.version, c.fresh ? "0.9.0" : "") << "age " << c.age;
  }
}

// An entry that does not parse, has a field of the wrong type (a numeric version, a string or
// fractional stamp), has an empty version or has no stamp is reported as not found, so the next
// call asks the registry.
TEST(UpdateCacheTest, UnreadableEntriesAreNotFound) {
  const std::string bodies[] = {
      "",
      "not json",
      "[]",
      R"({"latest":5,"checked_at":1700000000})",
      R"({"latest":"0.9.0","checked_at":"1700000000"})",
      R"({"latest":"0.9.0","checked_at":1700000000.5})",
      R"({"latest":"","checked_at":1700000000})",
      R"({"latest":"0.9.0"})",  // no stamp: as old as the epoch
  };
  for (const auto& body : bodies) {
    Fixture f;
    f.writeCache(body);
    EXPECT_FALSE(readUpdateCache(f.env).found) << body;
  }
}

TEST(LatestPublishedTest, FreshCacheAnswersWithoutARequest) {
  Fixture f;
  f.writeCache(R"({"latest":"0.9.1","checked_at":1699999970})");  // 30 s ago
  EXPECT_EQ(latestPublished(f.env), "0.9.1");
  // An empty request list proves the answer came from the cache and the network was never used.
  EXPECT_TRUE(f.http.requests.empty());
}

// A stale entry leads to exactly one GET with no headers and no body; the answer is returned and
// written back in place of the stale entry.
TEST(LatestPublishedTest, StaleCacheAsksTheRegistryAndRemembers) {
  Fixture f;
  f.writeCache(R"({"latest":"0.9.1","checked_at":1699999939})");  // 61 s ago
  f.registryAnswers(200, R"({"name":"vorlik-cli","version":"0.9.2"})");
  EXPECT_EQ(latestPublished(f.env), "0.9.2");
  ASSERT_EQ(f.http.requests.size(), 1u);
  const auto& req = f.http.requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://registry.test/vorlik-cli/latest");
  EXPECT_EQ(req.timeout, 2500ms);
  EXPECT_TRUE(req.headers.empty()) << "the registry gets no credentials";
  EXPECT_FALSE(req.body);
  // The new entry is stamped with the current clock (kT0), not with the old entry's stamp.
  EXPECT_EQ(*readFile(f.cachePath()), R"({"latest":"0.9.2","checked_at":1700000000})");
  // Within the minute the answer comes from the cache.
  f.clock.t += 45s;
  // 45 seconds after the write the entry is still within 60 seconds, so the request count stays at
  // one.
  EXPECT_EQ(latestPublished(f.env), "0.9.2");
  EXPECT_EQ(f.http.requests.size(), 1u);
}

// Without VORLIK_REGISTRY_URL the request goes to the built-in registry address.
TEST(LatestPublishedTest, DefaultRegistryIsTheProductHost) {
  Fixture f;
  f.vars.erase("VORLIK_REGISTRY_URL");
  f.registryAnswers(200, R"({"version":"0.9.0"})");
  EXPECT_EQ(latestPublished(f.env), "0.9.0");
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].url, "https://vorlik.dev/vorlik-cli/latest");
}

// Every failure returns an empty string and writes no cache file, so the next run asks again. The
// cases are a transport error, any status other than 200 (201 included), a body that is not an
// object with a string version, and a version containing invalid UTF-8, control characters or a
// line break. Each case makes exactly one request.
TEST(LatestPublishedTest, FailuresAreEmptyAndNotCached) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
  };
  const Case cases[] = {
      {"down", std::unexpected(Error("connection refused"))},
      {"timeout", std::unexpected(Error("operation timed out"))},
      {"500", HttpResponse{500, "", R"({"version":"9.9.9"})"}},
      {"404", HttpResponse{404, "", R"({"version":"9.9.9"})"}},
      {"201", HttpResponse{201, "", R"({"version":"9.9.9"})"}},
      {"bad JSON", HttpResponse{200, "", "{\"version\":"}},
      {"not an object", HttpResponse{200, "", R"(["9.9.9"])"}},
      {"number", HttpResponse{200, "", R"({"version":9})"}},
      {"no version", HttpResponse{200, "", R"({"name":"vorlik-cli"})"}},
      {"invalid UTF-8", HttpResponse{200, "", "{\"version\":\"\xff\"}"}},
      {"escape codes", HttpResponse{200, "", R"({"version":"\u001b[2J1.0.0"})"}},
      {"line break", HttpResponse{200, "", R"({"version":"1.0.0\n"})"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Capturing c by reference is sound because latestPublished runs within this iteration, while
    // c is still alive.
    f.http.answer = [&](const HttpRequest&) { return c.answer; };
    EXPECT_EQ(latestPublished(f.env), "") << c.name;
    EXPECT_EQ(f.http.requests.size(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(f.cachePath())) << c.name;
  }
}

// outdatedBy returns the registry's text unchanged when it is newer than the running version, and
// nullopt otherwise. "1.0.0-beta" counts as newer than 0.8.5 because its parts are 1.0.0, "v0.8.5"
// is equal, and unreadable answers never count.
TEST(OutdatedByTest, DecidesFromTheRegistry) {
  struct Case {
    std::string latest;
    bool outdated;
  };
  const Case cases[] = {{"0.9.0", true},    {"0.8.6", true},  {"1.0.0-beta", true},
                        {"0.8.5", false},   {"0.8.4", false}, {"v0.8.5", false},
                        {"1.2.3.4", false}, {"latest", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.registryAnswers(200, R"({"version":")" + c.latest + R"("})");
    auto got = outdatedBy(f.env, "0.8.5");
    EXPECT_EQ(got.has_value(), c.outdated) << c.latest;
    if (got) {
      EXPECT_EQ(*got, c.latest);
    }
  }
}

TEST(OutdatedByTest, SkipsWithoutAsking) {
  // A command word is exempt (never checked) or the check itself stands down without asking.
  struct Case {
    const char* name;
    std::string command, version, skip;
    bool exempt;
  };
  const Case cases[] = {
      {"skip variable", "apps", "0.8.5", "1", false},
      {"skip variable any value", "deploy", "0.8.5", "no", false},
      {"-h", "-h", "0.8.5", "", true},
      {"-v", "-v", "0.8.5", "", true},
      {"help", "help", "0.8.5", "", true},
      {"--help", "--help", "0.8.5", "", true},
      {"version", "version", "0.8.5", "", true},
      {"--version", "--version", "0.8.5", "", true},
      {"completion", "completion", "0.8.5", "", true},
      {"dev build", "apps", "dev", "", false},
      {"no release string", "apps", "", "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.registryAnswers(200, R"({"version":"9.0.0"})");
    // Any non-empty value stops the check, even "no"; an empty skip field leaves the variable
    // unset.
    if (!c.skip.empty()) {
      f.vars["VORLIK_SKIP_UPDATE_CHECK"] = c.skip;
    }
    // Exemption depends on the command word alone: the help and version forms and completion are
    // exempt.
    EXPECT_EQ(isUpdateExempt(c.command), c.exempt) << c.name;
    if (!c.exempt) {
      // outdatedBy takes no command word, so exempt commands are not passed to it here. A running
      // version of "dev" or "" makes it stand down on its own.
      EXPECT_EQ(outdatedBy(f.env, c.version), std::nullopt) << c.name;
    }
    // The registry is primed with 9.0.0, so any request that slipped through would show up in this
    // list.
    EXPECT_TRUE(f.http.requests.empty()) << c.name;
  }
  // "-version" is not the version command, so it is checked.
  Fixture f;
  f.registryAnswers(200, R"({"version":"9.0.0"})");
  EXPECT_FALSE(isUpdateExempt("-version"));
  // Only exact words are exempt, so "-version" runs the full check and reports 9.0.0.
  EXPECT_EQ(outdatedBy(f.env, "0.8.5"), "9.0.0");
}

TEST(RefusalTextTest, Exact) {
  // The upgrade command is indented two spaces, each part is separated by a blank line, and the
  // text ends with a newline.
  EXPECT_EQ(refusalText("0.8.5", "0.9.0", "npm install -g vorlik-cli@latest"),
            "vorlik 0.8.5 is out of date — 0.9.0 is available.\n"
            "\n"
            "  npm install -g vorlik-cli@latest\n"
            "\n"
            "An old CLI talks to a control plane that has moved on, and the errors it\n"
            "reports are rarely the real problem. Update first, then run this again.\n"
            "\n"
            "(VORLIK_SKIP_UPDATE_CHECK=1 runs anyway.)\n");
}

// An npm install needs the package's own folder under node_modules. A path counts as an apt
// install only when the facts' first field is true, so /usr/bin/vorlik is Apt with dpkg but Source
// with none. A script install needs the file directly inside a listed folder, with or without a
// trailing slash; a subfolder, or a folder whose name only starts with a listed one, does not
// count. Everything else, including an empty path, is Source.
TEST(UpgradeCommandTest, TheInstallationDecidesTheUpgrade) {
  using enum InstallKind;
  const InstallFacts none;
  const InstallFacts dpkg{true, {}};
  const InstallFacts script{false, {"/home/u/.local/bin", "/opt/tools/"}};
  struct Case {
    const char* path;
    // A reference is enough because none, dpkg and script outlive the table.
    const InstallFacts& facts;
    InstallKind want;
  };
  const Case cases[] = {
      {"/usr/lib/node_modules/vorlik-cli/bin/vorlik", none, Npm},
      {"/home/u/.npm-global/lib/node_modules/vorlik-cli/bin/vorlik", script, Npm},
      {"/usr/bin/vorlik", dpkg, Apt},
      {"/usr/bin/vorlik", none, Source},  // not the package's: copied there by hand
      {"/home/u/.local/bin/vorlik", script, Script},
      {"/opt/tools/vorlik", script, Script},
      {"/home/u/.local/bin/sub/vorlik", script, Source},
      {"/home/u/.local/binx/vorlik", script, Source},
      {"/home/u/src/vorlik/build/vorlik", script, Source},
      {"/home/u/app/node_modules/.bin/vorlik", none, Source},  // not the vorlik-cli package
      {"", script, Source},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(installKindOf(c.path, c.facts), c.want) << c.path;
  }
}

// upgradeCommand follows symlinks to the real file before choosing, so links in root/bin get the
// command of their target. It also reads the given list file to decide whether the package owns
// the file.
TEST(UpgradeCommandTest, NamesTheUpgradeOfTheRealPathsInstallation) {
  Fixture f;
  TempDir tmp;
  const std::string root = tmp.path();
  fs::create_directories(root + "/lib/node_modules/vorlik-cli/bin");
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/home/.local/bin");
  fs::create_directories(root + "/usr/bin");
  fs::create_directories(root + "/src/build");
  std::ofstream(root + "/lib/node_modules/vorlik-cli/bin/vorlik") << "x";
  std::ofstream(root + "/home/.local/bin/vorlik") << "x";
  std::ofstream(root + "/usr/bin/vorlik") << "x";
  std::ofstream(root + "/src/build/vorlik") << "x";
  fs::create_symlink(root + "/lib/node_modules/vorlik-cli/bin/vorlik", root + "/bin/vorlik");
  fs::create_symlink(root + "/usr/bin/vorlik", root + "/bin/deb");
  fs::create_symlink(root + "/home/.local/bin/vorlik", root + "/bin/script");
  const std::string list = root + "/vorlik.list";
  // Besides folder lines, the list holds the binary's own line, root/usr/bin/vorlik; that file and
  // the /bin/deb link that resolves to it get the apt command.
  std::ofstream(list) << "/.\n/usr\n" << root << "/usr/bin\n" << root << "/usr/bin/vorlik\n";
  // With HOME moved, root/home/.local/bin becomes the default script folder, as the script cases
  // show.
  f.vars["HOME"] = root + "/home";

  const std::string npm = "npm install -g vorlik-cli@latest";
  const std::string apt = "sudo apt update && sudo apt install --only-upgrade vorlik";
  const std::string script = "curl -fsSL https://vorlik.dev/install.sh | sh";
  const std::string source = "git pull, then rebuild and reinstall vorlik from its source tree";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {root + "/lib/node_modules/vorlik-cli/bin/vorlik", npm},
      {root + "/bin/vorlik", npm},  // a link into node_modules
      {root + "/usr/bin/vorlik", apt},
      {root + "/bin/deb", apt},
      {root + "/home/.local/bin/vorlik", script},
      {root + "/bin/script", script},
      {root + "/src/build/vorlik", source},
      // Unresolvable paths are judged as given.
      {root + "/gone/node_modules/vorlik-cli/vorlik", npm},
      {"", source},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upgradeCommand(f.env, c.path, list), c.want) << c.path;
  }

  // VORLIK_INSTALL_URL replaces the address in the curl command.
  f.vars["VORLIK_INSTALL_URL"] = "http://get.test/i.sh";
  EXPECT_EQ(upgradeCommand(f.env, root + "/home/.local/bin/vorlik", list),
            "curl -fsSL http://get.test/i.sh | sh");
  // VORLIK_INSTALL_DIR makes this folder a script location, so the build-tree binary now gets the
  // script command too.
  f.vars["VORLIK_INSTALL_DIR"] = root + "/src/build";
  EXPECT_EQ(upgradeCommand(f.env, root + "/src/build/vorlik", list),
            "curl -fsSL http://get.test/i.sh | sh");
  // When the list file does not exist, no package owns the path, and /usr/bin/vorlik falls back to
  // the source advice.
  EXPECT_EQ(upgradeCommand(f.env, root + "/usr/bin/vorlik", root + "/missing.list"), source);
}

// Relative paths, with or without a leading ./, are joined to env.workingDirectory() before they
// are judged, so both land in the package folder and get the npm command.
TEST(UpgradeCommandTest, RelativePathIsTakenFromTheWorkingDirectory) {
  Fixture f;
  TempDir tmp;
  fs::create_directories(tmp.path() + "/node_modules/vorlik-cli");
  std::ofstream(tmp.path() + "/node_modules/vorlik-cli/vorlik") << "x";
  f.env.workingDirectory = [&] { return Result<std::string>(tmp.path() + "/node_modules"); };
  EXPECT_EQ(upgradeCommand(f.env, "./vorlik-cli/vorlik"), "npm install -g vorlik-cli@latest");
  EXPECT_EQ(upgradeCommand(f.env, "vorlik-cli/vorlik"), "npm install -g vorlik-cli@latest");
}

TEST(RunningExecutableTest, IsThisTestProgram) {
  auto path = runningExecutable();
  ASSERT_FALSE(path.empty());
  // Comparing with fs::equivalent accepts any spelling of the path that names the same file as
  // /proc/self/exe.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
}

TEST(EnforceLatestTest, RefusesAnOutdatedBuildWithStatusSix) {
  // A dev or empty version never checks, so there would be nothing to test.
  if (std::string_view(version) == "dev" || std::string_view(version).empty()) {
    GTEST_SKIP() << "a development build never checks";
  }
  Fixture f;
  // A version far above any real release guarantees the running build is outdated.
  f.registryAnswers(200, R"({"version":"99999.0.0"})");
  // Status 6 means refused. The message goes to err only, and out stays empty.
  EXPECT_EQ(enforceLatest(f.env), 6);
  // This test program lies in a build tree, so it is sent back to its source.
  EXPECT_EQ(f.err.str(),
            "vorlik " + std::string(version) +
                " is out of date — 99999.0.0 is available.\n"
                "\n"
                "  git pull, then rebuild and reinstall vorlik from its source tree\n"
                "\n"
                "An old CLI talks to a control plane that has moved on, and the errors it\n"
                "reports are rarely the real problem. Update first, then run this again.\n"
                "\n"
                "(VORLIK_SKIP_UPDATE_CHECK=1 runs anyway.)\n");
  EXPECT_EQ(f.out.str(), "");

  Fixture current;
  // With the registry reporting the running version, nothing is printed; the single request shows
  // the check still ran.
  current.registryAnswers(200, std::string(R"({"version":")") + version + "\"}");
  EXPECT_EQ(enforceLatest(current.env), std::nullopt);
  EXPECT_EQ(current.err.str(), "");
  EXPECT_EQ(current.http.requests.size(), 1u);
}

// The registry cannot be reached and there is no home folder for a cache. The check asks once,
// fails, prints nothing and lets the command run.
TEST(EnforceLatestTest, FailuresAreSilent) {
  if (std::string_view(version) == "dev" || std::string_view(version).empty()) {
    GTEST_SKIP() << "a development build never checks";
  }
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return std::unexpected(Error("could not resolve host"));
  };
  // HOME and USERPROFILE are both removed, so neither can supply a cache folder.
  f.vars.erase("HOME");
  f.vars.erase("USERPROFILE");
  EXPECT_EQ(enforceLatest(f.env), std::nullopt);
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.http.requests.size(), 1u) << "the registry was asked";
}

}  // namespace
}  // namespace vorlik::test
