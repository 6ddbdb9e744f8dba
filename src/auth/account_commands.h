#pragma once

#include <span>
#include <string>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// `accounts` list|ls|add|use|switch|rm|delete|remove over the saved accounts.
Status runAccounts(Env& env, std::span<const std::string> args);
// `whoami`: who the token in force belongs to; under -json one object, even for an error.
Status runWhoami(Env& env);
// `logout`: forgets the token on this machine; saved accounts are kept.
Status runLogout(Env& env);

}  // namespace vorlik
