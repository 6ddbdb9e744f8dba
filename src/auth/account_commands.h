#pragma once

#include <span>
#include <string>

#include "core/env.h"
#include "core/errors.h"

namespace vorlik {

// `accounts` list|ls|add|use|switch|rm|delete|remove over the saved accounts.
Status runAccounts(Env& env, std::span<const std::string> args);
// `whoami`: who the token in force belongs to; under -json one object, even for an error.
Status runWhoami(Env& env);
// `logout`: forgets the token on this machine; saved accounts are kept.
Status runLogout(Env& env);

// Command-table adapters: run the command, print its error, give the exit status.
int loginCommand(Env& env, std::span<const std::string> args);
int logoutCommand(Env& env, std::span<const std::string> args);
int whoamiCommand(Env& env, std::span<const std::string> args);
int accountsCommand(Env& env, std::span<const std::string> args);

}  // namespace vorlik
