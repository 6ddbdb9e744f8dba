/*
 * Carries out the local half of a sign-in: picking the control plane, warning about plain HTTP,
 * storing the token in the machine's config, printing a summary and recording the identity as an
 * account. The other calls take targetAPIURL's result as apiURL. saveSignIn updates env as well as
 * the file, so later steps of the same run already use the new credentials.
 */
#include "auth/sign_in.h"

#include <ostream>

#include "auth/accounts.h"
#include "core/client.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {

std::string targetAPIURL(const Env& env, std::string_view flag) {
  // A flag of only spaces counts as absent, so the stored URL or the default is used instead.
  std::string url = dropTrailingSlash(trimSpace(flag));
  if (url.empty()) {
    auto cfg = loadGlobalConfig(env);
    if (cfg && !cfg->APIURL.empty()) {
      url = cfg->APIURL;
    }
  }
  if (url.empty()) {
    url = defaultControlPlaneURL(env);
  }
  return url;
}

void warnIfUnencrypted(Env& env, const std::string& apiURL) {
  if (isPlainRemoteHTTP(apiURL)) {
    env.term.err << "warning: " << shownErr(env, redactURL(apiURL))
                 << " is plain http — the token will travel unencrypted\n";
  }
}

Status saveSignIn(Env& env, const std::string& apiURL, const std::string& token,
                  const std::string& projectID) {
  auto lock = lockMachineState(env);
  if (!lock) {
    return wrap("could not write ~/.vorlik/config", lock.error());
  }
  auto loaded = loadGlobalConfig(env);
  // A config that cannot be loaded is replaced by a default one, so only the fields set below are
  // kept.
  GlobalConfig cfg = loaded ? *loaded : GlobalConfig{};
  cfg.APIURL = apiURL;
  cfg.Token = token;
  if (!projectID.empty()) {
    cfg.ProjectID = projectID;
  }
  if (auto e = saveGlobalConfig(env, cfg)) {
    return wrap("could not write ~/.vorlik/config", *e);
  }
  env.configInForce = cfg;
  // Cleared so the next command resolves its project again under the new credentials, not the old
  // account's.
  env.resolvedProject.clear();
  env.noDefaultProject = false;
  return std::nullopt;
}

void printSignInSummary(Env& env, const std::string& apiURL, const std::string& projectID,
                        const std::string& token) {
  const Colours& c = env.colours();
  auto& out = env.term.out;
  // Labels are padded so every value starts at column 11: 2 + 3 + 6 for api, 2 + 7 + 2 for
  // project, and 2 + 5 + 4 for token.
  out << "\n  " << c.dim << "api" << c.reset << "      " << paintValue(env, redactURL(apiURL))
      << "\n";
  if (!projectID.empty()) {
    out << "  " << c.dim << "project" << c.reset << "  " << paintValue(env, projectID) << "\n";
  }
  out << "  " << c.dim << "token" << c.reset << "    " << safePrefix(token) << "… " << c.dim
      << "(saved to ~/.vorlik/config)" << c.reset << "\n\n";
}

std::optional<std::string> recordSignIn(Env& env) {
  std::string email;
  if (auto who = identify(env)) {
    email = who->Email;
  }
  std::string name = accountNameFor(email);
  // Any result from rememberCurrent is taken as failure, and then no account name is returned.
  if (rememberCurrent(env, name, email)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace vorlik
