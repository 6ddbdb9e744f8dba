#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_store.h"
#include "core/env.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// Copies the stored credentials into the account `name` (created when missing) and makes
// it active. Does nothing when there is no configuration file or no token in it. Holds the
// machine-state lock while it reads and writes.
Status rememberCurrent(const Env& env, const std::string& name, const std::string& email);
// Makes `a`'s credentials the ones in force, on disk and for the rest of the run.
Status activate(Env& env, const Account& a);

// An error when VORLIK_ACCOUNT is set: a run under a per-command account never changes the
// machine's sign-in (login, logout, adding, switching or forgetting accounts).
Status refuseUnderAccountOverride(const Env& env);

// The account name for an e-mail: the slug of the part before "@", else "default".
std::string accountNameFor(std::string_view email);
// The shortened token a sign-in summary shows; never the whole token.
std::string safePrefix(std::string_view token);

// What a token of 12 characters or fewer is shown as: a fixed text, none of the token.
inline constexpr std::string_view kTokenShownPrefix = "vk_";

}  // namespace vorlik
