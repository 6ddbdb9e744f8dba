#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// The control plane a sign-in is for: the flag value (trimmed, one trailing "/" dropped),
// else the configured api_url, else the default control-plane URL.
std::string targetAPIURL(const Env& env, std::string_view flag);

// Warns on standard error, in one line, when a sign-in to `apiURL` would carry the token
// unencrypted over the network.
void warnIfUnencrypted(Env& env, const std::string& apiURL);

// Writes the new credentials into ~/.vorlik/config (keeping the stored project id when
// `projectID` is empty) and makes them the configuration in force, forgetting the project
// resolved so far. The error reads "could not write ~/.vorlik/config: …".
Status saveSignIn(Env& env, const std::string& apiURL, const std::string& token,
                  const std::string& projectID);

// The lines after "done"/"approved": API URL, project when one came back, the shortened token.
void printSignInSummary(Env& env, const std::string& apiURL, const std::string& projectID,
                        const std::string& token);

// Records the new sign-in as an account named after the identity's e-mail ("default" when
// the identity cannot be had); the name when it was recorded.
std::optional<std::string> recordSignIn(Env& env);

}  // namespace vorlik
