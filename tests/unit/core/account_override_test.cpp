// A saved account chosen for one run through VORLIK_ACCOUNT.
#include <gtest/gtest.h>

#include <string>

#include "core/account_store.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// Machine configuration with its own URL, token and project, used to see which source wins.
constexpr const char* kStored =
    R"({"api_url": "http://machine", "token": "machinetok", "project_id": "proj_m"})";
// Two saved accounts: Home has no project_id, and the store's active entry is work.
constexpr const char* kAccounts = R"({"active": "work", "accounts": [
  {"name": "work", "api_url": "http://work", "token": "worktok", "project_id": "proj_w"},
  {"name": "Home", "api_url": "http://home", "token": "hometok"}]})";

struct AccountOverride : ::testing::Test {
  TempDir home;
  FakeEnv f;
  AccountOverride() {
    f.vars["HOME"] = home.path();
    // Every test starts with this account store in a temporary HOME, written owner-only.
    home.write(".vorlik/accounts.json", kAccounts, 0600);
  }
};

TEST_F(AccountOverride, ChosenAccountStandsInForTheFileEnvironmentWinsOverBoth) {
  struct Case {
    std::string account, url, token;
    bool withFile;
    GlobalConfig want;
  } cases[] = {
      {"", "", "", true, {"http://machine", "machinetok", "proj_m"}},
      {"work", "", "", true, {"http://work", "worktok", "proj_w"}},
      // Names compare ignoring case; an account without a project clears the file's.
      {"HOME", "", "", true, {"http://home", "hometok", ""}},
      {"home", "http://env/", "", true, {"http://env", "hometok", ""}},
      {"work", "", "envtok", true, {"http://work", "envtok", "proj_w"}},
      {"work", "", "", false, {"http://work", "worktok", "proj_w"}},
  };
  for (const auto& c : cases) {
    // Each case writes the machine file afresh and removes it when the case runs without it, so no
    // case depends on the one before.
    home.write(".vorlik/config", c.withFile ? kStored : "", 0600);
    if (!c.withFile) {
      std::filesystem::remove(home.file(".vorlik/config"));
    }
    // An empty VORLIK_ACCOUNT counts as none. The first case gets the machine file even though the
    // store marks work active.
    f.vars["VORLIK_ACCOUNT"] = c.account;
    f.vars["VORLIK_API_URL"] = c.url;
    f.vars["VORLIK_API_TOKEN"] = c.token;
    bool found = false;
    auto cfg = loadGlobalConfig(f.env, &found);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->APIURL, c.want.APIURL) << c.account;
    EXPECT_EQ(cfg->Token, c.want.Token) << c.account;
    EXPECT_EQ(cfg->ProjectID, c.want.ProjectID) << c.account;
    // A chosen account is a configuration: no first-use questions.
    EXPECT_EQ(found, c.withFile || !c.account.empty()) << c.account;
  }
}

TEST_F(AccountOverride, UnknownNameNamesTheSavedAccountsWithExitTwo) {
  f.vars["VORLIK_ACCOUNT"] = "wrk";
  auto cfg = loadGlobalConfig(f.env);
  ASSERT_FALSE(cfg);
  // Saved names are listed in store order with their case kept, and the error maps to exit code 2.
  EXPECT_EQ(cfg.error().text(),
            "no saved account named \"wrk\" (VORLIK_ACCOUNT) — saved: work, Home");
  EXPECT_EQ(exitCodeFor(cfg.error()), 2);

  std::filesystem::remove(home.file(".vorlik/accounts.json"));
  cfg = loadGlobalConfig(f.env);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "no saved account named \"wrk\" (VORLIK_ACCOUNT) — none is saved yet");

  // A damaged store is reported as such, not as an unknown name.
  home.write(".vorlik/accounts.json", "{", 0600);
  cfg = loadGlobalConfig(f.env);
  ASSERT_FALSE(cfg);
  // rfind from position 0 can only match at the start, so this checks the message's prefix.
  EXPECT_EQ(cfg.error().text().rfind("~/.vorlik/accounts.json is not valid JSON", 0), 0u)
      << cfg.error().text();
}

TEST_F(AccountOverride, NothingIsWrittenForTheChosenAccount) {
  std::filesystem::remove(home.file(".vorlik/config"));
  f.vars["VORLIK_ACCOUNT"] = "home";
  // Typed answers are queued but never read while an account is chosen.
  f.input("http://typed\ntypedtok\n");
  auto cfg = ensureGlobalConfig(f.env);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Token, "hometok");
  EXPECT_EQ(f.out.str(), "");  // no questions asked
  EXPECT_FALSE(home.exists(".vorlik/config"));

  // The default project the control plane reports is not saved as the machine's.
  home.write(".vorlik/config", kStored, 0600);
  // Returns no error yet leaves the machine file unchanged while an account is chosen. Once the
  // variable is cleared, the project is written to the machine file and the account store stays
  // byte-for-byte the same.
  ASSERT_FALSE(rememberDefaultProject(f.env, "proj_new"));
  EXPECT_EQ(home.read(".vorlik/config"), kStored);
  f.vars["VORLIK_ACCOUNT"] = "";
  ASSERT_FALSE(rememberDefaultProject(f.env, "proj_new"));
  EXPECT_NE(home.read(".vorlik/config").find("proj_new"), std::string::npos);
  EXPECT_EQ(home.read(".vorlik/accounts.json"), kAccounts);
}

}  // namespace
}  // namespace vorlik::test
