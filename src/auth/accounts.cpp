#include "auth/accounts.h"

#include "core/config.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// Decodes one UTF-8 code point at `i`, advancing it; an invalid byte counts as one character.
void skipCodePoint(std::string_view s, size_t& i) {
  size_t len;
  decodeCodePoint(s, i, len);
  i += len;
}

}  // namespace

Status rememberCurrent(const Env& env, const std::string& name, const std::string& email) {
  auto lock = lockMachineState(env);
  if (!lock) {
    return lock.error();
  }
  bool found = false;
  auto cfg = loadStoredGlobalConfig(env, &found);
  if (!cfg) {
    return cfg.error();
  }
  if (!found || cfg->Token.empty()) {
    return std::nullopt;
  }
  // Another run signed in after this one: the account gets what this run
  // signed in with, never the other run's token.
  if (env.configInForce && !env.configInForce->Token.empty() &&
      env.configInForce->Token != cfg->Token) {
    cfg = *env.configInForce;
  }
  auto store = loadAccounts(env);
  if (!store) {
    return store.error();
  }
  Account* a = store->find(name);
  if (a == nullptr) {
    store->Accounts.push_back(Account{name, "", "", "", ""});
    a = &store->Accounts.back();
  }
  a->APIURL = cfg->APIURL;
  a->Token = cfg->Token;
  a->ProjectID = cfg->ProjectID;
  a->Email = email;
  store->Active = a->Name;
  return saveAccounts(env, *store);
}

Status activate(Env& env, const Account& a) {
  // The account replaces every field, so nothing of the old file is needed.
  GlobalConfig cfg{a.APIURL, a.Token, a.ProjectID};
  if (auto e = saveGlobalConfig(env, cfg)) {
    return e;
  }
  env.configInForce = cfg;
  env.resolvedProject.clear();
  env.noDefaultProject = false;
  return std::nullopt;
}

Status refuseUnderAccountOverride(const Env& env) {
  if (env.getenv("VORLIK_ACCOUNT").empty()) {
    return std::nullopt;
  }
  return Error(
      "VORLIK_ACCOUNT is set, and a run under it leaves the machine's sign-in as it is — run "
      "this command without it");
}

std::string accountNameFor(std::string_view email) {
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) {
    return "default";
  }
  std::string slug = slugify(email.substr(0, at));
  return slug.empty() ? "default" : slug;
}

std::string safePrefix(std::string_view token) {
  size_t i = 0;
  size_t chars = 0;
  while (i < token.size() && chars < 12) {
    skipCodePoint(token, i);
    ++chars;
  }
  if (i < token.size()) {
    return std::string(token.substr(0, i));
  }
  return std::string(kTokenShownPrefix) + "…";
}

}  // namespace vorlik
