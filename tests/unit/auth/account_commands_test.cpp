/*
 * Drives the accounts, whoami and logout commands against a FakeEnv whose HOME points at a fresh
 * TempDir, so each test has its own ~/.vorlik/config and ~/.vorlik/accounts.json. CommandsFixture
 * saves a store, runs runAccounts with a list of words and reads back the printed output and the
 * files. WhoamiFixture adds a stored config and a canned reply from /api/v1/auth/me. The tests pin
 * exact text, JSON shapes and exit codes. They also check that files stay untouched when a command
 * refuses or fails.
 */
#include "auth/account_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/accounts.h"
#include "core/exit_codes.h"
#include "support/console_browser.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> words(std::initializer_list<const char*> w) {
  return {w.begin(), w.end()};
}

struct CommandsFixture : ::testing::Test {
  TempDir home;
  FakeEnv f;
  // HOME must be set before any command runs, since the store and config files are found under it.
  CommandsFixture() { f.vars["HOME"] = home.path(); }

  // saveAccounts returns an empty status on success, hence ASSERT_FALSE.
  void saveStore(const AccountStore& s) { ASSERT_FALSE(saveAccounts(f.env, s)); }
  // A store that fails to load reads back as empty here, so callers see no accounts rather than an
  // error.
  AccountStore store() { return loadAccounts(f.env).value_or(AccountStore{}); }
  Status accounts(std::initializer_list<const char*> w) {
    auto v = words(w);
    return runAccounts(f.env, v);
  }
  // One account has every field filled and is active. The other has a long name and no project or
  // e-mail, which exercises column alignment and the leaving out of empty keys.
  static AccountStore twoAccounts() {
    AccountStore s;
    s.Active = "work";
    s.Accounts = {{"work", "https://api.corp.example", "worktok", "proj_w", "jane@corp.example"},
                  {"a-much-longer-name", "http://localhost:8080", "hometok", "", ""}};
    return s;
  }
};

TEST_F(CommandsFixture, ListMarksTheActiveAccountAndAlignsColumns) {
  saveStore(twoAccounts());
  // No words, list and ls must all print the same listing.
  for (auto w : {words({}), words({"list"}), words({"ls"})}) {
    f.out.str("");
    ASSERT_FALSE(runAccounts(f.env, w));
    // The name and e-mail columns are padded to fixed widths. A name longer than its column pushes
    // the rest of its row right instead of widening the column, and a missing e-mail shows as
    // (unknown).
    EXPECT_EQ(f.out.str(),
              "* work           jane@corp.example              https://api.corp.example\n"
              "  a-much-longer-name (unknown)                      http://localhost:8080\n");
  }
}

TEST_F(CommandsFixture, ListMarkerIsGreenAndMatchesTheActiveNameExactly) {
  // FakeEnv(true) turns colour on. The marker needs Active to match the stored name exactly, so an
  // Active of WORK marks no row even though lookups elsewhere ignore case.
  FakeEnv colour(true);
  colour.vars["HOME"] = home.path();
  AccountStore s = twoAccounts();
  s.Active = "WORK";
  saveStore(s);
  auto none = words({});
  ASSERT_FALSE(runAccounts(colour.env, none));
  EXPECT_THAT(colour.out.str(), StartsWith("  work "));
  s.Active = "work";
  saveStore(s);
  colour.out.str("");
  ASSERT_FALSE(runAccounts(colour.env, none));
  EXPECT_THAT(colour.out.str(), StartsWith("\x1b[32m* \x1b[0mwork "));
}

TEST_F(CommandsFixture, JsonListingLeavesTokensOut) {
  saveStore(twoAccounts());
  f.env.options.jsonOutput = true;
  ASSERT_FALSE(accounts({"list"}));
  // The JSON listing leaves tokens out, and the second account's empty project and e-mail keys are
  // omitted.
  EXPECT_EQ(f.out.str(), R"({
  "active": "work",
  "accounts": [
    {
      "name": "work",
      "api_url": "https://api.corp.example",
      "project_id": "proj_w",
      "email": "jane@corp.example"
    },
    {
      "name": "a-much-longer-name",
      "api_url": "http://localhost:8080"
    }
  ]
}
)");
  EXPECT_THAT(f.out.str(), Not(HasSubstr("token")));
}

TEST_F(CommandsFixture, EmptyStoreAndUnknownWords) {
  // An empty store prints the same plain sentence in JSON mode as in text mode.
  for (bool json : {false, true}) {
    f.out.str("");
    f.env.options.jsonOutput = json;
    ASSERT_FALSE(accounts({}));
    EXPECT_EQ(f.out.str(), "No saved accounts. `vorlik login` signs in and saves one.\n");
  }
  f.out.str("");
  // An unknown subcommand prints usage and still succeeds.
  ASSERT_FALSE(accounts({"frobnicate", "x"}));
  EXPECT_EQ(f.out.str(),
            "Usage:\n"
            "  vorlik accounts list            Saved accounts, active one marked\n"
            "  vorlik accounts add NAME        Sign in and save under NAME\n"
            "  vorlik accounts use NAME        Switch the active account\n"
            "  vorlik accounts rm NAME         Forget an account\n");
}

TEST_F(CommandsFixture, UsageAndLookupErrors) {
  saveStore(twoAccounts());
  // Every usage or lookup error exits with code 1. switch, delete and remove are read like use and
  // rm. add refuses a name matching an existing one ignoring case, before any sign-in begins.
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {words({"add"}), "usage: vorlik accounts add NAME"},
      {words({"add", ""}), "usage: vorlik accounts add NAME"},
      {words({"add", "WORK"}),
       "an account named \"WORK\" already exists — remove it first, or pick another name"},
      {words({"use"}), "usage: vorlik accounts use NAME"},
      {words({"switch", "Nope"}),
       "no account named \"Nope\" — `vorlik accounts list` shows what is saved"},
      {words({"rm"}), "usage: vorlik accounts rm NAME"},
      {words({"delete", "nope"}), "no account named \"nope\""},
      {words({"remove", "nope"}), "no account named \"nope\""},
  };
  for (auto& c : cases) {
    auto e = runAccounts(f.env, c.args);
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->text(), c.error);
    EXPECT_EQ(exitCodeFor(*e), 1);
  }
  EXPECT_TRUE(f.browser.opened.empty()) << "no sign-in started for an existing name";
}

TEST_F(CommandsFixture, UseSwitchesCredentialsAndRecordsTheStoredName) {
  saveStore(twoAccounts());
  // A config already exists. use overwrites it with the chosen account's URL, token and project.
  home.write(".vorlik/config", R"({"api_url": "http://x", "token": "cur", "project_id": "p"})",
             0600);
  // The name is matched ignoring case, but the stored spelling is what gets recorded as Active and
  // printed.
  ASSERT_FALSE(accounts({"use", "WORK"}));
  EXPECT_EQ(f.out.str(), "Now using work (jane@corp.example)\n");
  EXPECT_EQ(store().Active, "work");
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"https://api.corp.example\",\n  \"token\": \"worktok\",\n"
            "  \"project_id\": \"proj_w\"\n}");
  // The switch also replaces the config held in memory, not only the file.
  ASSERT_TRUE(f.env.configInForce);
  EXPECT_EQ(f.env.configInForce->Token, "worktok");

  f.out.str("");
  ASSERT_FALSE(accounts({"switch", "A-MUCH-LONGER-NAME"}));
  EXPECT_EQ(f.out.str(), "Now using a-much-longer-name\n");
  EXPECT_EQ(store().Active, "a-much-longer-name");
  // The second account has no project, so the rewritten config leaves the key out rather than
  // keeping the old one.
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"http://localhost:8080\",\n  \"token\": \"hometok\"\n}");
}

TEST_F(CommandsFixture, RemovingTheActiveAccountClearsTheMarkerButNotTheConfiguration) {
  saveStore(twoAccounts());
  home.write(".vorlik/config", R"({"api_url": "u", "token": "worktok"})", 0600);
  // assumeYes skips the confirmation prompt.
  f.env.options.assumeYes = true;
  ASSERT_FALSE(accounts({"rm", "Work"}));
  EXPECT_EQ(f.out.str(),
            "That was the active account — `vorlik accounts use NAME` to pick another.\n"
            "Forgot work\n");
  AccountStore s = store();
  EXPECT_EQ(s.Active, "");
  ASSERT_EQ(s.Accounts.size(), 1u);
  EXPECT_EQ(s.Accounts[0].Name, "a-much-longer-name");
  // The config still holds the removed account's token: removing forgets only the saved entry.
  EXPECT_EQ(home.read(".vorlik/config"), R"({"api_url": "u", "token": "worktok"})");

  f.out.str("");
  ASSERT_FALSE(accounts({"rm", "a-much-longer-name"}));
  EXPECT_EQ(f.out.str(), "Forgot a-much-longer-name\n");
  EXPECT_TRUE(store().Accounts.empty());
}

TEST_F(CommandsFixture, RemovingWithoutConfirmationWritesNothing) {
  saveStore(twoAccounts());
  std::string before = home.read(".vorlik/accounts.json");
  ASSERT_FALSE(accounts({"rm", "work"}));  // stdin is no terminal, no -y
  EXPECT_EQ(f.err.str(), "Refusing to delete without confirmation; pass -y to proceed.\n");
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(home.read(".vorlik/accounts.json"), before);

  // Unlike the first FakeEnv, this one puts a terminal on stdin, so the prompt is shown. Answering
  // n leaves the store byte for byte unchanged.
  FakeEnv tty(false, true);
  tty.vars["HOME"] = home.path();
  tty.input("n\n");
  auto args = words({"rm", "work"});
  ASSERT_FALSE(runAccounts(tty.env, args));
  EXPECT_EQ(tty.out.str(), "Forget account work? [y/N]: ");
  EXPECT_EQ(home.read(".vorlik/accounts.json"), before);
}

TEST_F(CommandsFixture, DamagedStoreFailsEverySubcommand) {
  home.write(".vorlik/accounts.json", "{oops", 0600);
  // Every subcommand fails on a damaged store, help included, with a message naming
  // ~/.vorlik/accounts.json.
  for (auto w : {words({}), words({"use", "x"}), words({"add", "x"}), words({"help"})}) {
    auto e = runAccounts(f.env, w);
    ASSERT_TRUE(e);
    EXPECT_THAT(e->text(), StartsWith("~/.vorlik/accounts.json is not valid JSON: "));
  }
}

TEST_F(CommandsFixture, AddSignsInAndSavesUnderTheNewName) {
  // The console approves at once with a fixed token.
  const std::string token = "newtoken-0123456789";
  ConsoleBrowser console;
  console.play = [&](const std::string& state) {
    return std::vector<std::string>{"/callback?state=" + state + "&token=" + token};
  };
  // The Env uses the fixture's terminal, HTTP, clock and environment but the scripted console. The
  // console answers the sign-in with the state it was given and the fixed token.
  Env env{Deps{f.term, f.http, f.clock, console, f.env.getenv}};
  home.write(".vorlik/config", R"({"api_url": "http://127.0.0.1:9", "token": "old"})", 0600);
  f.http.reply("GET", "/api/v1/auth/me", 200,
               R"({"id":"u1","email":"jane@example.com","default_project_id":"proj_d"})");
  auto args = words({"add", "work"});
  ASSERT_FALSE(runAccounts(env, args));
  EXPECT_EQ(console.opened.size(), 1u);
  // The console served exactly one callback page, with status 200.
  ASSERT_EQ(console.pages.size(), 1u);
  EXPECT_EQ(console.pages[0].status, 200);
  EXPECT_THAT(f.out.str(), HasSubstr("Saved as account jane. "));
  EXPECT_THAT(f.out.str(), ::testing::EndsWith("Saved as \"work\" and made active.\n"));
  // The store ends up with two entries holding the new token and e-mail. The first is under the
  // name derived from the e-mail and the second under the name given. The name given is last and
  // active.
  AccountStore s = store();
  ASSERT_EQ(s.Accounts.size(), 2u);
  EXPECT_EQ(s.Accounts[0].Name, "jane");
  EXPECT_EQ(s.Accounts[1].Name, "work");
  for (auto& a : s.Accounts) {
    EXPECT_EQ(a.Token, token) << a.Name;
    EXPECT_EQ(a.Email, "jane@example.com") << a.Name;
  }
  EXPECT_EQ(s.Active, "work");
}

struct WhoamiFixture : CommandsFixture {
  // Writes a config pointing at a test API and queues the reply for GET /api/v1/auth/me.
  void me(int status, std::string body) {
    home.write(".vorlik/config",
               R"({"api_url": "http://cp.test", "token": "t", "project_id": "p"})", 0600);
    f.http.reply("GET", "/api/v1/auth/me", status, std::move(body));
  }
};

TEST_F(WhoamiFixture, PrintsTheIdentityAndTheActiveAccount) {
  me(200, R"({"id":"u_1","name":"Jane Doe","email":"jane@example.com","project_id":"",)"
          R"("default_project_id":"proj_d","project_scoped":false})");
  saveStore(twoAccounts());
  ASSERT_FALSE(runWhoami(f.env));
  // project_id is empty and the token is not scoped, so the project row falls back to
  // default_project_id. The active account from the store comes last.
  EXPECT_EQ(f.out.str(),
            "jane@example.com\n"
            "  name     Jane Doe\n"
            "  user     u_1\n"
            "  project  proj_d (account default)\n"
            "  api      http://cp.test\n"
            "  account  work\n");
}

TEST_F(WhoamiFixture, ScopedTokenWithoutNameOrActiveAccount) {
  me(200, R"({"id":"u_2","email":"ci@example.com","project_id":"proj_s",)"
          R"("default_project_id":"proj_d","project_scoped":true})");
  // A damaged store does not fail whoami; the account row is simply left out. The scoped token
  // shows its own project_id, and the missing name drops the name row.
  home.write(".vorlik/accounts.json", "{damaged", 0600);
  ASSERT_FALSE(runWhoami(f.env));
  EXPECT_EQ(f.out.str(),
            "ci@example.com\n"
            "  user     u_2\n"
            "  project  proj_s (token is scoped to this project)\n"
            "  api      http://cp.test\n");
}

TEST_F(WhoamiFixture, JsonFormHasSortedKeys) {
  me(200, R"({"id":"u_1","email":"e@x","name":"N","default_project_id":"proj_d"})");
  saveStore(twoAccounts());
  f.env.options.jsonOutput = true;
  ASSERT_FALSE(runWhoami(f.env));
  // Keys come out sorted, and project_scoped reads false when the reply omits it.
  EXPECT_EQ(f.out.str(), R"({
  "account": "work",
  "api_url": "http://cp.test",
  "email": "e@x",
  "name": "N",
  "project_id": "proj_d",
  "project_scoped": false,
  "user_id": "u_1"
}
)");
}

TEST_F(WhoamiFixture, NotSignedIn) {
  // A 401 gives "not signed in" with exit code 2 and no output in text mode. In JSON mode the same
  // case prints an error object and the command succeeds.
  me(401, R"({"error":"bad token"})");
  auto e = runWhoami(f.env);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "not signed in");
  EXPECT_EQ(exitCodeFor(*e), 2);
  EXPECT_EQ(f.out.str(), "");

  f.env.options.jsonOutput = true;
  ASSERT_FALSE(runWhoami(f.env));
  EXPECT_EQ(f.out.str(), "{\n  \"error\": \"not signed in\"\n}\n");
}

TEST_F(CommandsFixture, LogoutClearsOnlyTheStoredToken) {
  home.write(".vorlik/config", R"({"api_url": "http://file", "token": "t", "project_id": "p"})",
             0600);
  saveStore(twoAccounts());
  std::string accountsBefore = home.read(".vorlik/accounts.json");
  // An environment URL is set, yet the file keeps its own api_url. Logout blanks only the token in
  // the file, empties the in-memory config and leaves the store alone.
  f.vars["VORLIK_API_URL"] = "http://from-env";
  f.env.configInForce = GlobalConfig{"http://file", "t", "p"};
  ASSERT_FALSE(runLogout(f.env));
  EXPECT_EQ(f.out.str(),
            "Signed out on this machine. Revoke the token itself in the console → Settings → API "
            "tokens.\n");
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"http://file\",\n  \"token\": \"\",\n  \"project_id\": \"p\"\n}");
  EXPECT_FALSE(f.env.configInForce);
  EXPECT_EQ(home.read(".vorlik/accounts.json"), accountsBefore);

  f.out.str("");
  // A second logout finds the token already empty and says so.
  ASSERT_FALSE(runLogout(f.env));
  EXPECT_EQ(f.out.str(), "Not logged in.\n");
}

TEST_F(CommandsFixture, LogoutWithOnlyTheEnvironmentTokenIsNotLoggedIn) {
  // A token from the environment alone does not count as signed in, and nothing is created under
  // HOME.
  f.vars["VORLIK_API_TOKEN"] = "env-token";
  ASSERT_FALSE(runLogout(f.env));
  EXPECT_EQ(f.out.str(), "Not logged in.\n");
  EXPECT_FALSE(home.exists(".vorlik"));

  // A config that cannot be read makes logout fail with exit code 1.
  home.write(".vorlik/config", "[broken", 0600);
  auto e = runLogout(f.env);
  ASSERT_TRUE(e);
  EXPECT_EQ(exitCodeFor(*e), 1);
}

}  // namespace
}  // namespace vorlik::test
