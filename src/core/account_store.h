#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// One saved sign-in.
struct Account {
  std::string Name;       // "name"
  std::string APIURL;     // "api_url"
  std::string Token;      // "token"
  std::string ProjectID;  // "project_id", left out when empty
  std::string Email;      // "email", left out when empty
};

// The whole accounts.json: the active name and every account in the order first saved.
struct AccountStore {
  std::string Active;             // "active"
  std::vector<Account> Accounts;  // "accounts"

  // The first account whose name equals `name` ignoring case, or nullptr.
  Account* find(std::string_view name);
  const Account* find(std::string_view name) const;
};

// Name comparison of the store: equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// The store as a JSON record; `withTokens` false leaves every "token" key out.
OrderedJson accountStoreJson(const AccountStore& s, bool withTokens);
// The file form: two-space indented, no final line break.
std::string encodeAccountStore(const AccountStore& s);
// Decodes the file form; wrong-typed keys are errors, unknown keys are ignored.
Result<AccountStore> decodeAccountStore(std::string_view text);

// ~/.vorlik/accounts.json, or the home-directory error.
Result<std::string> accountsPath(const Env& env);
// The store; empty when the file does not exist.
Result<AccountStore> loadAccounts(const Env& env);
// Writes the store (folder 0700, file 0600 from the moment it exists).
Status saveAccounts(const Env& env, const AccountStore& s);

// The saved account that VORLIK_ACCOUNT names for this run, or none when the variable is
// empty. An unknown name is an error of exit code 2 naming the saved accounts.
Result<std::optional<Account>> accountOverride(const Env& env);

}  // namespace vorlik
