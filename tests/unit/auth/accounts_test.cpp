/*
 * Tests the account store beneath the commands. It covers naming an account from an e-mail,
 * masking tokens for display, lookup that ignores case and the exact file format. It also covers
 * loading, saving, remembering and activating against a temporary HOME. The fixture points HOME at
 * a TempDir and reads the store back through loadAccounts, so checks see what a later run would
 * read from disk, file permissions included.
 */
#include "auth/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking off the file-type bits leaves only the permissions, which compare with plain octal
  // such as 0600.
  return st.st_mode & 07777;
}

struct AccountsFixture : ::testing::Test {
  TempDir home;
  FakeEnv f;
  AccountsFixture() { f.vars["HOME"] = home.path(); }

  void writeConfig(const std::string& text) { home.write(".vorlik/config", text, 0600); }
  AccountStore stored() {
    auto s = loadAccounts(f.env);
    // A load failure is reported here, and the store then reads back as empty.
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.value_or(AccountStore{});
  }
};

TEST(AccountNameFor, SlugOfThePartBeforeTheAt) {
  // Only the text before the first @ counts. It is lowercased, dots are dropped, and underscores
  // and inner spaces become dashes, while the outer spaces leave no dash. Anything that ends up
  // empty gives default.
  struct {
    const char* email;
    const char* want;
  } cases[] = {
      {"Jane.Doe@example.com", "janedoe"},
      {"jane_doe@example.com", "jane-doe"},
      {"@example.com", "default"},
      {"no-at-sign", "default"},
      {"", "default"},
      {"...@example.com", "default"},
      {"a@b@c", "a"},
      {" Work Account @x", "work-account"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(accountNameFor(c.email), c.want) << c.email;
  }
}

TEST(SafePrefix, ShowsTwelveCharactersOfLongTokensAndNoneOfShortOnes) {
  // Tokens longer than 12 characters show their first 12, and shorter ones show only a fixed
  // placeholder. The loop checks that a short token never appears in what is shown.
  struct {
    std::string token;
    std::string want;
  } cases[] = {
      {"abcdefghijklm", "abcdefghijkl"},
      {"vk_live_0123456789abcdef", "vk_live_0123"},
      {"abcdefghijkl", "vk_…"},
      {"secret", "vk_…"},
      {"", "vk_…"},
      // Characters, not bytes: a multi-byte character is never cut in half.
      {"ééééééééééééé", "éééééééééééé"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(safePrefix(c.token), c.want) << c.token;
    if (c.token.size() > 0 && c.token.size() <= 12) {
      EXPECT_EQ(safePrefix(c.token).find(c.token), std::string::npos) << "short token shown";
    }
  }
}

TEST(AccountStore, FindIgnoresLetterCaseAndTakesTheFirstMatch) {
  // find returns a pointer into Accounts, or null. With both work and Work stored, the first wins,
  // and folding covers non-ASCII letters too. A prefix, a longer name or the empty name finds
  // nothing.
  AccountStore s;
  s.Accounts = {
      {"work", "u1", "t1", "", ""}, {"Work", "u2", "t2", "", ""}, {"Ärger", "u3", "t3", "", ""}};
  ASSERT_NE(s.find("WORK"), nullptr);
  EXPECT_EQ(s.find("WORK")->APIURL, "u1");
  ASSERT_NE(s.find("äRGER"), nullptr);
  EXPECT_EQ(s.find("äRGER")->APIURL, "u3");
  EXPECT_EQ(s.find("wor"), nullptr);
  EXPECT_EQ(s.find("works"), nullptr);
  EXPECT_EQ(s.find(""), nullptr);
  // Invalid bytes are compared as they are and must match exactly, while the letters around them
  // still fold.
  EXPECT_FALSE(equalFold("a\xff", "A\xfe"));
  EXPECT_TRUE(equalFold("a\xff", "A\xff"));
  // An overlong form is no character: it never stands in for "/".
  EXPECT_FALSE(equalFold("a\xC0\xAF", "a/"));
  EXPECT_TRUE(equalFold("a\xC0\xAF", "A\xC0\xAF"));
}

TEST(AccountStore, FileFormKeepsFieldOrderAndLeavesEmptyOptionalKeysOut) {
  // Keys are written in a fixed order with a two-space indent and no final break, and empty
  // project_id and email keys are left out. Decoding and re-encoding gives back the same text.
  AccountStore s;
  s.Active = "work";
  s.Accounts = {{"work", "https://api.example.com", "tok1", "proj_1", "jane@example.com"},
                {"home", "http://localhost:8080", "tok2", "", ""}};
  std::string want = R"({
  "active": "work",
  "accounts": [
    {
      "name": "work",
      "api_url": "https://api.example.com",
      "token": "tok1",
      "project_id": "proj_1",
      "email": "jane@example.com"
    },
    {
      "name": "home",
      "api_url": "http://localhost:8080",
      "token": "tok2"
    }
  ]
})";
  EXPECT_EQ(encodeAccountStore(s), want);
  auto back = decodeAccountStore(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encodeAccountStore(*back), want);
  // The JSON form built with false carries no token key.
  EXPECT_EQ(encodeJson(accountStoreJson(s, false)).find("token"), std::string::npos);
  EXPECT_EQ(encodeAccountStore(AccountStore{}), "{\n  \"active\": \"\",\n  \"accounts\": []\n}");
}

TEST_F(AccountsFixture, MissingFileIsAnEmptyStoreAndSavingCreatesPrivateFiles) {
  // A missing file is an empty store, not an error, and loading creates nothing.
  auto s = loadAccounts(f.env);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Accounts.empty());
  EXPECT_EQ(s->Active, "");
  EXPECT_FALSE(home.exists(".vorlik"));

  s->Accounts.push_back({"a", "u", "t", "", ""});
  // Saving creates the directory with mode 0700 and the file with mode 0600.
  ASSERT_FALSE(saveAccounts(f.env, *s));
  EXPECT_EQ(modeOf(home.file(".vorlik")), 0700u);
  EXPECT_EQ(modeOf(home.file(".vorlik/accounts.json")), 0600u);
  EXPECT_EQ(stored().Accounts.size(), 1u);
  EXPECT_EQ(*accountsPath(f.env), home.file(".vorlik/accounts.json"));
}

TEST_F(AccountsFixture, DamagedFileIsReportedWithItsName) {
  // Broken syntax, accounts of the wrong shape, a member of the wrong type and a top-level array
  // all report the same prefix with the path relative to home.
  for (const char* text :
       {"{not json", R"({"accounts": {"name": "x"}})", R"({"accounts": [{"name": 5}]})", "[]"}) {
    home.write(".vorlik/accounts.json", text, 0600);
    auto s = loadAccounts(f.env);
    ASSERT_FALSE(s) << text;
    EXPECT_THAT(s.error().text(), StartsWith("~/.vorlik/accounts.json is not valid JSON: "))
        << text;
  }
}

TEST_F(AccountsFixture, RememberCurrentUpdatesAnExistingAccountByNameIgnoringCase) {
  writeConfig(R"({"api_url": "https://api.new", "token": "newtok"})");
  AccountStore s;
  s.Active = "home";
  s.Accounts = {{"work", "https://api.old", "oldtok", "proj_old", "old@example.com"},
                {"home", "u", "t", "", ""}};
  ASSERT_FALSE(saveAccounts(f.env, s));

  // The stored config is copied into the account named, matched ignoring case, so the stored
  // spelling work is kept. Every field is overwritten, project and e-mail included, with the empty
  // values given, and the account is made active. The unknown name jane is appended as a third
  // entry.
  ASSERT_FALSE(rememberCurrent(f.env, "WORK", ""));
  AccountStore got = stored();
  ASSERT_EQ(got.Accounts.size(), 2u);
  const Account& w = got.Accounts[0];
  EXPECT_EQ(w.Name, "work");
  EXPECT_EQ(w.APIURL, "https://api.new");
  EXPECT_EQ(w.Token, "newtok");
  EXPECT_EQ(w.ProjectID, "") << "an empty project id clears the account's";
  EXPECT_EQ(w.Email, "") << "an empty e-mail clears the account's";
  EXPECT_EQ(got.Active, "work");

  ASSERT_FALSE(rememberCurrent(f.env, "jane", "jane@example.com"));
  got = stored();
  ASSERT_EQ(got.Accounts.size(), 3u);
  EXPECT_EQ(got.Accounts[2].Name, "jane");
  EXPECT_EQ(got.Accounts[2].Email, "jane@example.com");
  EXPECT_EQ(got.Active, "jane");
}

TEST_F(AccountsFixture, RememberCurrentWritesNothingWithoutAStoredToken) {
  // URL and token are set only in the environment, and with no token in a config file nothing is
  // written.
  f.vars["VORLIK_API_TOKEN"] = "from-env";
  f.vars["VORLIK_API_URL"] = "https://api.env";
  EXPECT_FALSE(rememberCurrent(f.env, "x", "x@example.com")) << "no configuration file";
  EXPECT_FALSE(home.exists(".vorlik/accounts.json"));

  writeConfig(R"({"api_url": "https://api.file", "token": ""})");
  EXPECT_FALSE(rememberCurrent(f.env, "x", "x@example.com"));
  EXPECT_FALSE(home.exists(".vorlik/accounts.json"))
      << "a token that lives only in the environment is not copied to disk";

  writeConfig(R"({"api_url": "https://api.file", "token": "filetok", "project_id": "p1"})");
  ASSERT_FALSE(rememberCurrent(f.env, "x", ""));
  AccountStore got = stored();
  ASSERT_EQ(got.Accounts.size(), 1u);
  EXPECT_EQ(got.Accounts[0].Token, "filetok");
  EXPECT_EQ(got.Accounts[0].APIURL, "https://api.file");
  EXPECT_EQ(got.Accounts[0].ProjectID, "p1");
}

TEST_F(AccountsFixture, RememberCurrentFailsOnADamagedStore) {
  writeConfig(R"({"api_url": "u", "token": "t"})");
  home.write(".vorlik/accounts.json", "garbage", 0600);
  // A damaged store makes rememberCurrent fail, and the file keeps its old content.
  auto e = rememberCurrent(f.env, "x", "");
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("accounts.json is not valid JSON"));
  EXPECT_EQ(home.read(".vorlik/accounts.json"), "garbage");
}

TEST_F(AccountsFixture, ActivateWritesTheAccountAndPutsItInForce) {
  writeConfig(R"({"api_url": "https://api.old", "token": "old", "project_id": "p_old"})");
  // activate rewrites the config from the account and drops the old project key, since the account
  // has none. It resets the resolved project along with the config held in memory.
  f.env.resolvedProject = "p_old";
  ASSERT_FALSE(activate(f.env, Account{"w", "https://api.w", "wtok", "", "w@x"}));
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"https://api.w\",\n  \"token\": \"wtok\"\n}");
  ASSERT_TRUE(f.env.configInForce);
  EXPECT_EQ(f.env.configInForce->Token, "wtok");
  EXPECT_EQ(f.env.configInForce->ProjectID, "");
  EXPECT_EQ(f.env.resolvedProject, "");
}

TEST_F(AccountsFixture, ActivateStartsFromAnEmptyRecordWhenTheConfigurationIsDamaged) {
  // A damaged config is not an error: it is replaced whole, and the new file has mode 0600.
  writeConfig("{broken");
  ASSERT_FALSE(activate(f.env, Account{"w", "https://api.w", "wtok", "p1", ""}));
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"https://api.w\",\n  \"token\": \"wtok\",\n  \"project_id\": "
            "\"p1\"\n}");
  EXPECT_EQ(modeOf(home.file(".vorlik/config")), 0600u);
}

}  // namespace
}  // namespace vorlik::test
