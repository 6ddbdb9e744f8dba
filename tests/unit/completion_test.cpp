/*
 * Tests shell completion: the helpers that list a resource's verbs and words, make descriptions
 * shell-safe and fill @@…@@ placeholders, the zsh, bash and fish scripts built from
 * completionTables(), the app-name listing that scripts fetch through the hidden __apps
 * subcommand, and runCompletion, which dispatches on its first argument. Tests that reach the
 * network build a Fixture. Its Env sends every request to a ScriptedHttp whose answer each test
 * sets. The tests then read back the recorded requests and the captured output streams, so nothing
 * touches a real terminal, clock or browser.
 */
#include "completion/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/registry.h"
#include "core/env.h"
#include "core/exit_codes.h"
#include "resources/catalogue.h"

namespace vorlik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// HttpClient double that records each request and returns whatever the test's answer function
// gives. answer must be set before the first send, because calling an empty std::function throws
// std::bad_function_call.
class ScriptedHttp : public HttpClient {
 public:
  std::function<Result<HttpResponse>(const HttpRequest&)> answer;
  std::vector<HttpRequest> sent;

  Result<HttpResponse> send(const HttpRequest& request) override {
    {
      // Only the append to sent is locked. answer runs outside the lock, so a slow answer does not
      // hold other callers of send.
      std::lock_guard lock(mu_);
      sent.push_back(request);
    }
    return answer(request);
  }

 private:
  std::mutex mu_;
};

class FixedClock : public Clock {
 public:
  // Always reports the system clock's epoch. sleep returns true at once, so nothing here waits on
  // real time.
  std::chrono::system_clock::time_point now() override { return {}; }
  bool sleep(std::chrono::milliseconds) override { return true; }
};

class NoBrowser : public Browser {
 public:
  // Refuses every open by returning false.
  bool open(const std::string&) override { return false; }
};

// An Env over string streams whose configuration is already in force, so the
// listing goes straight to the scripted client.
struct Fixture {
  std::istringstream in;
  std::ostringstream out, err;
  Terminal term{in, out, err, false, false, Colours::off()};
  ScriptedHttp http;
  FixedClock clock;
  NoBrowser browser;
  Env env{Deps{term, http, clock, browser, [](const std::string&) { return std::string(); }}};

  Fixture() {
    env.configInForce = GlobalConfig{"http://cp.test", "tok", "proj"};
    env.options.projectOverride = "proj";
  }
};

// Looks a resource up by name or alias: "vm" finds the droplets row, as ResourceWordsTest shows. A
// miss records a non-fatal failure that names the missing resource.
const Resource& row(std::string_view name) {
  const Resource* r = findResource(name);
  EXPECT_NE(r, nullptr) << name;
  return *r;
}

// Verbs come out as the generic ones the row allows, in the table's order, followed by the row's
// action names. For apps, the five generic verbs precede deploy through secrets.
TEST(ResourceVerbsTest, GenericVerbsInTableOrderThenActions) {
  EXPECT_THAT(resourceVerbs(row("apps")),
              ElementsAre("list", "get", "create", "update", "delete", "deploy", "restart",
                          "status", "logs", "build-log", "pods", "events", "metrics", "deployments",
                          "url", "audit", "secrets"));
  // "lcd" is stored in another order than verbLetters; the output follows verbLetters.
  EXPECT_THAT(resourceVerbs(row("buckets")), ElementsAre("list", "create", "delete", "objects"));
  // A row may allow a single generic verb and have no actions, which gives a one-element list.
  EXPECT_THAT(resourceVerbs(row("cronjobs")), ElementsAre("create"));
  EXPECT_THAT(resourceVerbs(row("audit")), ElementsAre("list"));
  EXPECT_THAT(resourceVerbs(row("webhooks")), ElementsAre("list", "create", "update", "delete"));
}

TEST(ResourceWordsTest, NameThenAliases) {
  // The canonical name leads even when the row was found through an alias.
  EXPECT_THAT(resourceWords(row("vm")), ElementsAre("droplets", "droplet", "vms", "vm"));
  EXPECT_THAT(resourceWords(row("tokens")), ElementsAre("tokens", "api-tokens", "token"));
  EXPECT_THAT(resourceWords(row("plans")), ElementsAre("plans"));
}

// Single quotes are removed and each colon becomes a space followed by a dash. Trace: "'a':'b'"
// loses its quotes to a:b, and the colon turns into " -", giving "a -b". An empty input stays
// empty.
TEST(ShellSafeTest, DropsQuotesAndTurnsColonsIntoDashes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Sign in on this machine", "Sign in on this machine"},
      {"host:port", "host -port"},
      {"it's here", "its here"},
      {"'a':'b'", "a -b"},
      {"::", " - -"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellSafe(c.in), c.want) << c.in;
  }
}

TEST(RenderTest, ReplacesEveryPlaceholderInOnePass) {
  using V = std::pair<std::string_view, std::string>;
  // Each value contains the other's placeholder. A renderer that rescanned inserted text would
  // expand them into each other, while one pass leaves them as literal text.
  const V values[] = {{"@@A@@", "x@@B@@y"}, {"@@B@@", "<@@A@@>"}};
  // Inserted text is never searched again, so neither value expands inside the other.
  EXPECT_EQ(render("[@@A@@|@@B@@|@@A@@]", values), "[x@@B@@y|<@@A@@>|x@@B@@y]");
  // Adjacent placeholders with no text between them are both found, rather than a stray "@@@@"
  // being matched.
  EXPECT_EQ(render("@@A@@@@B@@", values), "x@@B@@y<@@A@@>");
  // An unknown placeholder is left verbatim, not removed.
  EXPECT_EQ(render("no placeholders @@C@@", values), "no placeholders @@C@@");
  EXPECT_EQ(render("", values), "");
}

// Every script must have no leftover @@ marker and must end in exactly one newline. It must also
// mention each top-level command, every name and alias of every catalogue resource, and every
// action name.
TEST(ScriptsTest, EveryCommandResourceAliasAndActionAppears) {
  const std::string commands[] = {"login",  "logout",     "whoami",  "accounts", "deploy",
                                  "doctor", "redeploy",   "status",  "logs",     "open",
                                  "env",    "scale",      "domain",  "db",       "api",
                                  "skill",  "completion", "version", "help"};
  struct Script {
    const char* shell;
    std::string text;
  };
  const Script scripts[] = {{"zsh", zshCompletion(completionTables())},
                            {"bash", bashCompletion(completionTables())},
                            {"fish", fishCompletion(completionTables())}};
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.shell);
    EXPECT_EQ(s.text.find("@@"), std::string::npos);
    // Asserted before back() because back() on an empty string is undefined.
    ASSERT_FALSE(s.text.empty());
    EXPECT_EQ(s.text.back(), '\n');
    // The last two characters must not both be newlines, so no script ends with a blank line.
    EXPECT_NE(s.text.substr(s.text.size() - 2), "\n\n");
    for (const auto& c : commands) {
      EXPECT_THAT(s.text, HasSubstr(c)) << c;
    }
    for (const auto& r : catalogue()) {
      for (const auto& w : resourceWords(r)) {
        EXPECT_THAT(s.text, HasSubstr(w));
      }
      for (const auto& a : r.actions) {
        EXPECT_THAT(s.text, HasSubstr(std::string(a.name)));
      }
    }
  }
}

// zsh lists commands with their description and resources with their API path. Verbs are chosen by
// a case over name|alias patterns, and subcommands by command. -project is in globals but not in
// the preglobals used before the first word.
TEST(ScriptsTest, ZshBlocks) {
  std::string z = zshCompletion(completionTables());
  // Starts with the #compdef tag and ends by calling _vorlik with all arguments, the layout zsh's
  // autoloaded completion functions use.
  EXPECT_TRUE(z.starts_with("#compdef vorlik\n"));
  EXPECT_TRUE(z.ends_with("\n_vorlik \"$@\"\n"));
  EXPECT_THAT(z, HasSubstr("  commands=(\n    'login:Sign in on this machine'\n"
                           "    'logout:Forget the token on this machine'\n"));
  EXPECT_THAT(z, HasSubstr("    'help:Show the command list'\n  )\n"));
  EXPECT_THAT(z, HasSubstr("  resources=(\n    'apps:/api/v1/apps'\n"
                           "    'databases:/api/v1/databases'\n"));
  EXPECT_THAT(z, HasSubstr("    'audit:/api/v1/audit'\n  )\n"));
  EXPECT_THAT(z, HasSubstr("  case $1 in\n    (apps|app) print -l list get create update delete "
                           "deploy restart status logs build-log pods events metrics deployments "
                           "url audit secrets ;;\n"));
  EXPECT_THAT(z, HasSubstr("    (droplets|droplet|vms|vm) print -l list get create update delete "
                           "actions console metrics events snapshots snapshot ;;\n"));
  EXPECT_THAT(z, HasSubstr("    (audit) print -l list ;;\n  esac\n"));
  EXPECT_THAT(z, HasSubstr("      case $line[1] in\n"
                           "        (completion) _values 'subcommand' zsh bash fish ;;\n"
                           "        (accounts|account) _values 'subcommand' list add use rm ;;\n"
                           "        (deploy) _values 'subcommand' all ;;\n"
                           "        (db) _values 'subcommand' add env list get credentials delete "
                           ";;\n"
                           "        (domain|domains) _values 'subcommand' list add rm ;;\n"
                           "        (api) _values 'subcommand' GET POST PATCH PUT DELETE ;;\n"
                           "        (login) _arguments $globals '-api[control plane URL]:url:' "
                           "'-device[sign in by code]' ;;\n"));
  EXPECT_THAT(z, HasSubstr("globals=($preglobals '-project[act on this project]:project id:')"));
  EXPECT_THAT(z, HasSubstr("_arguments -C $preglobals '1: :->command' '*:: :->args'"));
  // Only names are first words in zsh; aliases only select verbs.
  EXPECT_THAT(z, Not(HasSubstr("'app:")));
  EXPECT_THAT(z, Not(HasSubstr("'vm:")));
}

// Unlike zsh, bash's resources list carries each resource's aliases right after its name. Verbs
// and subcommands follow the same case layout.
TEST(ScriptsTest, BashBlocks) {
  std::string b = bashCompletion(completionTables());
  // The final line binds _vorlik as the completion function for vorlik.
  EXPECT_TRUE(b.ends_with("\ncomplete -F _vorlik vorlik\n"));
  EXPECT_THAT(
      b, HasSubstr("  local commands=\"login logout whoami accounts deploy doctor redeploy status "
                   "logs open env scale domain db api skill completion version help\"\n"));
  EXPECT_THAT(b, HasSubstr("  local resources=\"apps app databases database droplets droplet vms "
                           "vm volumes volume "));
  EXPECT_THAT(b, HasSubstr(" plans regions images nodes events audit\"\n"));
  EXPECT_THAT(b, HasSubstr("  case \"$1\" in\n    apps|app) echo \"list get create update delete "
                           "deploy restart status logs build-log pods events metrics deployments "
                           "url audit secrets\" ;;\n"));
  EXPECT_THAT(b, HasSubstr("    cronjobs|cron) echo \"create\" ;;\n"));
  EXPECT_THAT(b, HasSubstr("  case \"$cmd\" in\n"
                           "    completion) subs=\"zsh bash fish\" ;;\n"
                           "    accounts|account) subs=\"list add use rm\" ;;\n"
                           "    deploy) subs=\"all\" ;;\n"
                           "    db) subs=\"add env list get credentials delete\" ;;\n"
                           "    domain|domains) subs=\"list add rm\" ;;\n"
                           "    api) subs=\"GET POST PATCH PUT DELETE\" ;;\n"));
  // As in zsh, -project is added to globals but absent from preglobals.
  EXPECT_THAT(b, HasSubstr("local globals=\"-json -y -app -project\""));
  EXPECT_THAT(b, HasSubstr("local preglobals=\"-json -y -app\""));
}

// fish declares a helper that runs the hidden listing with stderr discarded and declares each flag
// and first word with complete -c. It scopes subcommands and verbs with
// __fish_seen_subcommand_from plus the name and aliases, so an alias such as app is never offered
// as a first word.
TEST(ScriptsTest, FishBlocks) {
  std::string f = fishCompletion(completionTables());
  EXPECT_THAT(f,
              HasSubstr("function __vorlik_apps\n    vorlik completion __apps 2>/dev/null\nend\n"));
  EXPECT_THAT(
      f, HasSubstr("complete -c vorlik -o project -r -n 'not __fish_use_subcommand' -d 'Act on "
                   "this project'\n\ncomplete -c vorlik -n __fish_use_subcommand -a login -d "
                   "'Sign in on this machine'\n"));
  EXPECT_THAT(f, HasSubstr("complete -c vorlik -n __fish_use_subcommand -a help -d 'Show the "
                           "command list'\ncomplete -c vorlik -n __fish_use_subcommand -a apps -d "
                           "'/api/v1/apps'\n"));
  EXPECT_THAT(f, HasSubstr("complete -c vorlik -n __fish_use_subcommand -a audit -d "
                           "'/api/v1/audit'\n\ncomplete -c vorlik -n '__fish_seen_subcommand_from "
                           "completion' -a 'zsh bash fish'\n"));
  EXPECT_THAT(f, HasSubstr("complete -c vorlik -n '__fish_seen_subcommand_from accounts account' "
                           "-a 'list add use rm'\n"));
  EXPECT_THAT(f, HasSubstr("complete -c vorlik -n '__fish_seen_subcommand_from domain domains' -a "
                           "'list add rm'\n"));
  EXPECT_THAT(f, HasSubstr("complete -c vorlik -n '__fish_seen_subcommand_from droplets droplet "
                           "vms vm' -a 'list get create update delete actions console metrics "
                           "events snapshots snapshot'\n"));
  EXPECT_TRUE(f.ends_with("complete -c vorlik -n '__fish_seen_subcommand_from audit' -a 'list'\n"));
  EXPECT_THAT(f, Not(HasSubstr("-a app ")));
}

// The hidden __apps subcommand must appear exactly once per script, and only as an argument to
// completion, so a script runs it but never lists it as a choice.
TEST(ScriptsTest, AppsListingIsNeverACandidate) {
  for (const std::string& s :
       {zshCompletion(completionTables()), bashCompletion(completionTables()),
        fishCompletion(completionTables())}) {
    size_t n = 0;
    for (size_t at = s.find("__apps"); at != std::string::npos; at = s.find("__apps", at + 1)) {
      ++n;
      // 11 is the length of "completion " including its trailing space, the text that must sit
      // right before each match.
      EXPECT_EQ(s.substr(at - 11, 11), "completion ") << "only ever run, never offered";
    }
    EXPECT_EQ(n, 1u);
  }
}

// A candidate is the name, or the slug when the name is empty or missing. Names with a space or
// quote, or longer than 64 characters, are skipped, and the first occurrence wins across names and
// slugs. Any malformed body, list or member yields no candidates at all, even next to valid
// entries.
TEST(AppNameCandidatesTest, PicksOfferableNames) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // 64 characters is the longest name still offered, and 65 is one past it.
  const std::string long64(64, 'a');
  const std::string long65(65, 'b');
  const Case cases[] = {
      {"names in order",
       R"({"apps":[{"name":"web","slug":"web-1"},{"name":"api.v2","slug":"x"}]})",
       {"web", "api.v2"}},
      {"empty name falls back to the slug",
       R"({"apps":[{"name":"","slug":"blog"},{"slug":"s2"}]})",
       {"blog", "s2"}},
      {"nothing to offer", R"({"apps":[{"name":"","slug":""},{}]})", {}},
      {"space, quote or 65 characters are not offered",
       R"({"apps":[{"name":"my app"},{"name":"a'b"},{"name":")" + long65 + R"("},{"name":")" +
           long64 + R"("}]})",
       {long64}},
      {"same name once",
       R"({"apps":[{"name":"web"},{"name":"db"},{"name":"web"},{"slug":"db"}]})",
       {"web", "db"}},
      {"no list", R"({"items":[]})", {}},
      {"null list", R"({"apps":null})", {}},
      {"not JSON", "<html>oops</html>", {}},
      {"list of the wrong type", R"({"apps":{"name":"web"}})", {}},
      {"name of the wrong type", R"({"apps":[{"name":"web"},{"name":7}]})", {}},
      {"element of the wrong type", R"({"apps":["web"]})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(appNameCandidates(c.body), ElementsAreArray(c.want)) << c.name;
  }
}

// fetchAppNames sends one GET to the configured base URL plus /api/v1/apps and applies the same
// name-or-slug rule as appNameCandidates. It writes nothing to the terminal.
TEST(FetchAppNamesTest, AsksForTheAppsQuietly) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, "OK",
                        R"({"apps":[{"name":"web","slug":"w"},{"name":"","slug":"blog"}]})"};
  };
  EXPECT_THAT(fetchAppNames(f.env), ElementsAre("web", "blog"));
  ASSERT_EQ(f.http.sent.size(), 1u);
  EXPECT_EQ(f.http.sent[0].method, "GET");
  EXPECT_EQ(f.http.sent[0].url, "http://cp.test/api/v1/apps");
  EXPECT_EQ(f.out.str(), "") << "the listing prints nothing itself";
}

// A transport error, a 401, a 500 whose body holds valid apps, and an unparsable body all end in
// an empty list with no output.
TEST(FetchAppNamesTest, FailuresGiveNoNames) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
  };
  const Case cases[] = {
      {"refused", std::unexpected(Error("connection refused"))},
      {"signed out", HttpResponse{401, "Unauthorized", R"({"error":"bad token"})"}},
      {"server error", HttpResponse{500, "Internal Server Error", R"({"apps":[{"name":"web"}]})"}},
      {"garbage", HttpResponse{200, "OK", "\x01\x02not json"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Captures c by reference. The lambda is only called inside this iteration's fetchAppNames,
    // while c is alive.
    f.http.answer = [&](const HttpRequest&) { return c.answer; };
    EXPECT_THAT(fetchAppNames(f.env), IsEmpty()) << c.name;
    EXPECT_EQ(f.out.str(), "") << c.name;
  }
}

// With a task that returns at once and a ten-second limit, the result is marked finished and
// carries the task's names.
TEST(AwaitAppNamesTest, HandsOverTheListWhenTheTaskEndsInTime) {
  auto got = awaitAppNames([] { return std::vector<std::string>{"a", "b"}; }, 10s);
  EXPECT_TRUE(got.finished);
  EXPECT_THAT(got.names, ElementsAre("a", "b"));
}

TEST(AwaitAppNamesTest, GivesUpOnALateTaskWithoutBlockingIt) {
  // The task waits for the test's go-ahead, so the wait is sure to run out first.
  auto go = std::make_shared<std::promise<void>>();
  // Both promises are shared_ptrs captured by value, so the task can keep using them after
  // awaitAppNames has already returned.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> goSignal = go->get_future().share();
  auto got = awaitAppNames(
      [goSignal, done] {
        goSignal.wait();
        done->set_value();
        return std::vector<std::string>{"late"};
      },
      20ms);
  // After 20ms with the task still blocked, the result is unfinished and empty rather than
  // partial.
  EXPECT_FALSE(got.finished);
  EXPECT_THAT(got.names, IsEmpty());
  // Released after the wait ended, the task still delivers into its own slot and finishes.
  go->set_value();
  // Waiting on done keeps the test from ending while the task is still running.
  done->get_future().wait();
}

// With no arguments, runCompletion prints install hints for each shell, returns no error and sends
// no request.
TEST(RunCompletionTest, NoShellPrintsTheUsage) {
  Fixture f;
  EXPECT_FALSE(runCompletion(f.env, {}, completionTables()));
  EXPECT_EQ(f.out.str(),
            "usage: vorlik completion zsh|bash|fish\n"
            "\n"
            "  zsh    vorlik completion zsh  > \"${fpath[1]}/_vorlik\"\n"
            "  bash   vorlik completion bash > /usr/local/etc/bash_completion.d/vorlik\n"
            "  fish   vorlik completion fish > ~/.config/fish/completions/vorlik.fish\n"
            "\n"
            "The emitted script carries its own install notes at the top.\n");
  EXPECT_TRUE(f.http.sent.empty());
}

// Each shell argument prints exactly what the matching generator returns, with no network traffic.
TEST(RunCompletionTest, PrintsEachScriptAsGenerated) {
  struct Case {
    std::string shell, want;
  };
  const Case cases[] = {{"zsh", zshCompletion(completionTables())},
                        {"bash", bashCompletion(completionTables())},
                        {"fish", fishCompletion(completionTables())}};
  for (const auto& c : cases) {
    Fixture f;
    const std::vector<std::string> args{c.shell};
    EXPECT_FALSE(runCompletion(f.env, args, completionTables())) << c.shell;
    EXPECT_EQ(f.out.str(), c.want) << c.shell;
    EXPECT_TRUE(f.http.sent.empty()) << c.shell;
  }
}

// Shell names match case-sensitively, so "Zsh" is rejected. The name is quoted with inner double
// quotes escaped (a"b shows as "a\"b"), the error maps to exit code 1, and stdout stays empty.
TEST(RunCompletionTest, UnknownShellIsAnError) {
  struct Case {
    std::string shell, want;
  };
  const Case cases[] = {
      {"powershell", "unknown shell \"powershell\" — try zsh, bash or fish"},
      {"Zsh", "unknown shell \"Zsh\" — try zsh, bash or fish"},
      {"a\"b", "unknown shell \"a\\\"b\" — try zsh, bash or fish"},
      {"", "unknown shell \"\" — try zsh, bash or fish"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::vector<std::string> args{c.shell};
    auto err = runCompletion(f.env, args, completionTables());
    ASSERT_TRUE(err) << c.shell;
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(exitCodeFor(err), 1);
    EXPECT_EQ(f.out.str(), "");
  }
}

// __apps writes each fetched name on its own line.
TEST(RunCompletionTest, AppsPrintsOneNamePerLine) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{200, "OK", R"({"apps":[{"name":"web"},{"name":"worker"}]})"};
  };
  const std::vector<std::string> args{"__apps"};
  EXPECT_FALSE(runCompletion(f.env, args, completionTables()));
  EXPECT_EQ(f.out.str(), "web\nworker\n");
}

// A failed listing is silent on both stdout and stderr and still returns no error.
TEST(RunCompletionTest, AppsPrintsNothingWhenTheListingFails) {
  Fixture f;
  f.http.answer = [](const HttpRequest&) -> Result<HttpResponse> {
    return std::unexpected(Error("connection refused"));
  };
  const std::vector<std::string> args{"__apps"};
  EXPECT_FALSE(runCompletion(f.env, args, completionTables()));
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(), "");
}

}  // namespace
}  // namespace vorlik
