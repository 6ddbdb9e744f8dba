#pragma once

#include <span>
#include <string>

#include "core/env.h"
#include "util/errors.h"
#include "util/flags.h"
#include "util/json.h"

namespace vorlik {

// The options of `login`.
struct LoginOptions {
  // The control plane to sign in to; empty for the one in force.
  std::string api;
  // Sign in by code instead of through a browser.
  bool device = false;
};
// Reads `login`'s words.
Result<ParsedArgs<LoginOptions>> parseLoginArgs(const Env& env, Args args);
// `login [-api URL] [-device]`: signs in through the browser or by code.
Status runLoginCommand(Env& env, Args args);

// `accounts` list|ls|add|use|switch|rm|delete|remove over the saved accounts.
Status runAccounts(Env& env, std::span<const std::string> args);
// Who the token in force belongs to and where it acts.
struct WhoamiInfo {
  std::string userID;
  std::string name;
  std::string email;
  // The token's own project, else the account's default.
  std::string projectID;
  bool projectScoped = false;
  // The control plane, credentials in the URL replaced by ***.
  std::string apiURL;
  // The saved account in force; empty when none.
  std::string account;
  // True when VORLIK_ACCOUNT chose the account for this run only.
  bool accountForThisRunOnly = false;
};

// The identity behind the token in force: errNotSignedIn when refused, errUnreachable-wrapped
// when the control plane cannot be reached.
Result<WhoamiInfo> fetchWhoami(Env& env);
// `info` as whoami -json shows it (keys in byte order).
Json whoamiJson(const WhoamiInfo& info);
// Prints `info` for people, or as whoamiJson under -json.
void printWhoami(Env& env, const WhoamiInfo& info);

// `whoami`: who the token in force belongs to; under -json one object, even for an error.
Status runWhoami(Env& env, Args args = {});
// `logout`: forgets the token on this machine; saved accounts are kept.
Status runLogout(Env& env, Args args = {});

}  // namespace vorlik
