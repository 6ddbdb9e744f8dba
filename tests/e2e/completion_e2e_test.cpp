// `vorlik completion`: the scripts as the real program prints them, loaded into real bash, zsh
// and fish and asked for completions, with `completion __apps` answered by the fake control plane.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/tools.h"

namespace vorlik::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(line);
    }
  }
  return out;
}

// Calls _vorlik the way bash's programmable completion does and prints COMPREPLY.
constexpr const char* kBashDriver = R"(source /usr/share/bash-completion/bash_completion
source "$1"
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
_vorlik vorlik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

// Types a line and Tab into an interactive zsh on a pseudo-terminal (zpty) with the script on
// fpath under compinit, and prints every candidate that reaches compadd, one per line. The dump
// file ($3) is shared by the runs of a test: scanning fpath without one takes seconds.
constexpr const char* kZshDriver = R"(zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT='> '; RPROMPT=''; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -d $3"
zpty -w z "bindkey '^I' complete-word; zstyle ':completion:*' insert-tab false"
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi; local -a __hits; builtin compadd -A __hits "$@"; local h; for h in $__hits; do print -r -- "<<HIT>>$h"; done; }'
zpty -w z '__test_done() { print -r -- "<<END>>"; exit }; comppostfuncs=(__test_done)'
zpty -w z 'print READY-$((6*7))'
local out
zpty -r z out '*READY-42*' || exit 3
zpty -w -n z "$2"$'\t'
zpty -r z out '*<<END>>*' || exit 4
print -r -- "${out//$'\r'/}" | sed -n 's/.*<<HIT>>//p'
)";

// What each shell's tests need, and the package that brings it.
struct Shell {
  const char* tool;
  const char* package;
};
constexpr Shell kBash{"bash", "bash"};
constexpr Shell kBashCompletion{"/usr/share/bash-completion/bash_completion", "bash-completion"};
constexpr Shell kZsh{"zsh", "zsh"};
constexpr Shell kFish{"fish", "fish"};

class CompletionE2E : public ::testing::Test {
 protected:
  FakeControlPlane fake;
  Sandbox sb;
  TempDir empty;  // working folder of the shells, so no file names show up

  void SetUp() override {
    sb.signIn(fake.url(), "tok", "p1");
    // The scripts run `vorlik completion __apps` through PATH.
    std::string bin = std::filesystem::path(vorlik::test::vorlikBinary()).parent_path().string();
    const char* path = std::getenv("PATH");
    sb.setEnv("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // Asked only by the tests that complete app names.
    fake.route("GET", "/api/v1/apps",
               {Reply{200, R"({"apps":[{"id":"a1","name":"web","slug":"web"},)"
                           R"({"id":"a2","name":"","slug":"blog"},{"id":"a3","name":"my app"},)"
                           R"({"id":"a4","name":"web","slug":"web-2"}]})"}},
               Asked::Maybe);
  }

  std::string script(const std::string& shell) {
    RunResult r = sb.run({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    return r.out;
  }

  RunResult shell(const std::string& binary, std::vector<std::string> args) {
    return sb.run(std::move(args), {.cwd = empty.path(), .timeout = 30s, .binary = binary});
  }

  std::vector<std::string> bash(std::vector<std::string> words) {
    sb.work.write("vorlik.bash", script("bash"));
    sb.work.write("driver.bash", kBashDriver);
    std::vector<std::string> args{sb.work.file("driver.bash"), sb.work.file("vorlik.bash")};
    args.insert(args.end(), words.begin(), words.end());
    RunResult r = shell(toolPath("bash"), args);
    EXPECT_EQ(r.exitCode, 0) << r;
    return lines(r.out);
  }

  std::vector<std::string> fish(const std::string& line) {
    sb.work.write("vorlik.fish", script("fish"));
    RunResult r = shell(toolPath("fish"), {"-N", "-c", "source $argv[1]; and complete -C $argv[2]",
                                           sb.work.file("vorlik.fish"), line});
    EXPECT_EQ(r.exitCode, 0) << r;
    std::vector<std::string> words;
    for (const auto& l : lines(r.out)) {
      words.push_back(l.substr(0, l.find('\t')));
    }
    return words;
  }

  std::vector<std::string> zsh(const std::string& line) {
    sb.work.write("fpath/_vorlik", script("zsh"));
    sb.work.write("driver.zsh", kZshDriver);
    RunResult r = shell(toolPath("zsh"), {"-f", sb.work.file("driver.zsh"), sb.work.file("fpath"),
                                          line, sb.work.file("zcompdump")});
    EXPECT_EQ(r.exitCode, 0) << r;
    auto words = lines(r.out);
    // Matches are offered once however many groups list them.
    std::vector<std::string> unique;
    for (const auto& w : words) {
      if (std::find(unique.begin(), unique.end(), w) == unique.end()) {
        unique.push_back(w);
      }
    }
    return unique;
  }
};

const std::vector<std::string> kCommands = {
    "login",  "logout", "whoami", "accounts", "deploy",     "doctor",  "redeploy",
    "status", "logs",   "open",   "releases", "rollback",   "env",     "scale",
    "domain", "db",     "api",    "skill",    "completion", "version", "help"};
const std::vector<std::string> kResourceNames = {
    "apps",     "databases", "droplets",      "volumes",         "buckets",
    "clusters", "pipelines", "backups",       "webhooks",        "tokens",
    "ssh-keys", "projects",  "users",         "roles",           "groups",
    "cronjobs", "templates", "loadbalancers", "security-groups", "plans",
    "regions",  "images",    "nodes",         "events",          "audit"};

// What each shell offers after the words typed so far; the same in all three.
struct Case {
  std::vector<std::string> words;  // the last one is the word being completed
  std::vector<std::string> want;
};

const std::vector<Case> kCases = {
    {{"vorlik", "dep"}, {"deploy"}},
    {{"vorlik", "buckets", ""}, {"list", "create", "delete", "objects"}},
    {{"vorlik", "bucket", ""}, {"list", "create", "delete", "objects"}},
    {{"vorlik", "vm", ""},
     {"list", "get", "create", "update", "delete", "actions", "console", "metrics", "events",
      "snapshots", "snapshot"}},
    {{"vorlik", "cron", ""}, {"create"}},
    {{"vorlik", "deploy", ""}, {"all"}},
    {{"vorlik", "db", ""}, {"add", "env", "list", "get", "credentials", "delete"}},
    {{"vorlik", "accounts", ""}, {"list", "add", "use", "rm"}},
    {{"vorlik", "account", ""}, {"list", "add", "use", "rm"}},
    {{"vorlik", "domains", ""}, {"list", "add", "rm"}},
    {{"vorlik", "api", ""}, {"GET", "POST", "PATCH", "PUT", "DELETE"}},
    {{"vorlik", "completion", ""}, {"zsh", "bash", "fish"}},
    // App names from the control plane: the slug for an empty name, a name with a space
    // dropped, a repeated name once.
    {{"vorlik", "-app", ""}, {"web", "blog"}},
    {{"vorlik", "logs", "-app", ""}, {"web", "blog"}},
    {{"vorlik", "-app", "b"}, {"blog"}},
};

std::string lineOf(const std::vector<std::string>& words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    s += (i > 0 ? " " : "") + words[i];
  }
  return s;
}

TEST_F(CompletionE2E, UsageAndUnknownShell) {
  RunResult r = sb.run({"completion"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "usage: vorlik completion zsh|bash|fish\n\n"
            "  zsh    vorlik completion zsh  > \"${fpath[1]}/_vorlik\"\n"
            "  bash   vorlik completion bash > /usr/local/etc/bash_completion.d/vorlik\n"
            "  fish   vorlik completion fish > ~/.config/fish/completions/vorlik.fish\n\n"
            "The emitted script carries its own install notes at the top.\n");

  r = sb.run({"completion", "tcsh"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown shell \"tcsh\" — try zsh, bash or fish\n");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CompletionE2E, ScriptsPassEachShellsSyntaxCheck) {
  sb.work.write("vorlik.bash", script("bash"));
  sb.work.write("_vorlik", script("zsh"));
  sb.work.write("vorlik.fish", script("fish"));
  struct Check {
    Shell shell;
    std::vector<std::string> args;
  };
  const Check checks[] = {
      {kBash, {"-n", sb.work.file("vorlik.bash")}},
      {kZsh, {"-n", sb.work.file("_vorlik")}},
      {kFish, {"--no-execute", sb.work.file("vorlik.fish")}},
  };
  // Every shell there is checked; a missing one skips the test once the others are done.
  std::string missing;
  for (const auto& c : checks) {
    if (auto why = missingTool(c.shell.tool, c.shell.package)) {
      missing += (missing.empty() ? "" : "; ") + *why;
      continue;
    }
    RunResult r = shell(toolPath(c.shell.tool), c.args);
    EXPECT_EQ(r.exitCode, 0) << c.shell.tool << "\n" << r;
    EXPECT_EQ(r.err, "") << c.shell.tool;
  }
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
}

TEST_F(CompletionE2E, Bash) {
  if (auto why = missingTool(kBash.tool, kBash.package)) {
    GTEST_SKIP() << *why;
  }
  if (auto why = missingTool(kBashCompletion.tool, kBashCompletion.package)) {
    GTEST_SKIP() << *why;
  }
  // First words: commands, resource names and aliases, and the options allowed before the
  // command word (not -project).
  auto first = bash({"vorlik", ""});
  EXPECT_THAT(first, IsSupersetOf(kCommands));
  EXPECT_THAT(first, IsSupersetOf(kResourceNames));
  EXPECT_THAT(first,
              IsSupersetOf({"app", "vm", "lb", "sg", "cron", "api-tokens", "-json", "-y", "-app"}));
  EXPECT_THAT(first, Not(Contains("-project")));
  EXPECT_THAT(first, Not(Contains("__apps")));
  EXPECT_EQ(first.size(), kCommands.size() + 25 + 23 + 3);
  EXPECT_THAT(bash({"vorlik", "apps", "-"}), ElementsAreArray({"-json", "-y", "-app", "-project"}));
  // A value of -app is not taken for the sub-command.
  EXPECT_THAT(bash({"vorlik", "-app", "web", "deploy", ""}), ElementsAreArray({"all"}));
  EXPECT_THAT(bash({"vorlik", "deploy", "-name", ""}), ::testing::IsEmpty());
  for (const auto& c : kCases) {
    EXPECT_THAT(bash(c.words), ElementsAreArray(c.want)) << lineOf(c.words);
  }
}

TEST_F(CompletionE2E, Fish) {
  if (auto why = missingTool(kFish.tool, kFish.package)) {
    GTEST_SKIP() << *why;
  }
  // First words: commands and resource names only; aliases just select the verbs.
  std::vector<std::string> firstWant = kCommands;
  firstWant.insert(firstWant.end(), kResourceNames.begin(), kResourceNames.end());
  EXPECT_THAT(fish("vorlik "), UnorderedElementsAreArray(firstWant));
  EXPECT_THAT(fish("vorlik apps -"), IsSupersetOf({"-json", "-y", "--yes", "-app", "-project"}));
  EXPECT_THAT(fish("vorlik -"), Not(Contains("-project")));
  for (const auto& c : kCases) {
    EXPECT_THAT(fish(lineOf(c.words)), UnorderedElementsAreArray(c.want)) << lineOf(c.words);
  }
}

TEST_F(CompletionE2E, Zsh) {
  if (auto why = missingTool(kZsh.tool, kZsh.package)) {
    GTEST_SKIP() << *why;
  }
  std::vector<std::string> firstWant = kCommands;
  firstWant.insert(firstWant.end(), kResourceNames.begin(), kResourceNames.end());
  EXPECT_THAT(zsh("vorlik "), UnorderedElementsAreArray(firstWant));
  EXPECT_THAT(zsh("vorlik login -"),
              IsSupersetOf({"-api", "-device", "-json", "-y", "-app", "-project"}));
  for (const auto& c : kCases) {
    EXPECT_THAT(zsh(lineOf(c.words)), UnorderedElementsAreArray(c.want)) << lineOf(c.words);
  }
}

TEST_F(CompletionE2E, AppsListsNamesWithTheSignedInToken) {
  RunResult r = sb.run({"completion", "__apps"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "web\nblog\n");
  EXPECT_EQ(r.err, "");
  auto sent = fake.requestsTo("GET", "/api/v1/apps");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST_F(CompletionE2E, AppsPrintsNothingWhenTheListingFailsOrComesLate) {
  struct Failure {
    const char* name;
    Reply reply;
    // VORLIK_COMPLETION_WAIT_MS; none: the real wait.
    std::optional<std::string> waitMs = std::nullopt;
  };
  const std::string names = R"({"apps":[{"name":"web"}]})";
  const Failure failures[] = {
      {"signed out", Reply{401, R"({"error":"invalid token"})"}},
      {"server error", Reply{500, R"({"error":"boom"})"}},
      {"garbage", Reply::text(200, "<html>gateway</html>")},
      {"hangs up", Reply::noAnswer()},
      {"cut short", Reply::truncated(200, names, 5)},
      // Past a wait shortened to a fifth of a second.
      {"answers late", Reply::delayed(3s, Reply{200, names}), "200"},
      // Past the real wait.
      {"hangs", Reply::delayed(120s, Reply{200, names})},
  };
  for (const auto& f : failures) {
    fake.route("GET", "/api/v1/apps", {f.reply});
    // The run limit is far above the listing's own wait; hitting it means the program hung.
    RunResult r = sb.run({"completion", "__apps"},
                         {.env = {{"VORLIK_COMPLETION_WAIT_MS", f.waitMs}}, .timeout = 20s});
    EXPECT_FALSE(r.timedOut) << f.name;
    EXPECT_EQ(r.exitCode, 0) << f.name << "\n" << r;
    EXPECT_EQ(r.out, "") << f.name;
    EXPECT_EQ(r.err, "") << f.name;
  }
}

TEST_F(CompletionE2E, AppsPrintsNothingWhenTheControlPlaneIsDown) {
  sb.signIn("http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort()), "tok", "p1");
  RunResult r = sb.run({"completion", "__apps"}, {.timeout = 20s});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(CompletionE2E, AppsOnAFreshMachineAsksNothingAndSavesNothing) {
  TempDir freshHome;
  RunResult r = sb.run({"completion", "__apps"}, {.input = "\n\n",
                                                  .env = {{"HOME", freshHome.path()},
                                                          {"VORLIK_API_URL", fake.url()},
                                                          {"VORLIK_API_TOKEN", "tok"},
                                                          {"VORLIK_SKIP_UPDATE_CHECK", "1"}},
                                                  .timeout = 20s});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "web\nblog\n");
  EXPECT_FALSE(std::filesystem::exists(freshHome.path() + "/.vorlik/config"));
  EXPECT_EQ(fake.requestsTo("GET", "/api/v1/apps").size(), 1u);
}

}  // namespace
}  // namespace vorlik::test
