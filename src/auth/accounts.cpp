#include "auth/accounts.h"

#include <locale.h>
#include <wctype.h>

#include "core/config.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

constexpr const char* kAccountsFile = "accounts.json";

// Decodes one UTF-8 code point at `i`, advancing it; each byte of an invalid
// sequence reads as itself, beyond Unicode, so it matches only itself.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  size_t len;
  uint32_t cp = decodeCodePoint(s, i, len);
  if (len == 1 && cp == 0xFFFD) {
    return 0x110000 + static_cast<unsigned char>(s[i++]);
  }
  i += len;
  return cp;
}

// The C.UTF-8 character classes, for case mapping beyond ASCII; null when unavailable.
locale_t utf8Locale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

bool sameFolded(char32_t a, char32_t b) {
  if (a == b) {
    return true;
  }
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = utf8Locale();
  if (loc == nullptr || a > 0x10FFFF || b > 0x10FFFF) {
    return false;
  }
  auto wa = static_cast<wint_t>(a);
  auto wb = static_cast<wint_t>(b);
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) ||
         ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

Result<account> decodeAccount(const json& v) {
  if (!v.is_object()) {
    return errorf(jsonTypeError(v, "an account object"));
  }
  account a;
  for (auto [key, field] :
       {std::pair{"name", &a.Name}, std::pair{"api_url", &a.APIURL}, std::pair{"token", &a.Token},
        std::pair{"project_id", &a.ProjectID}, std::pair{"email", &a.Email}}) {
    if (auto e = readStringField(v, key, *field)) {
      return std::unexpected(*e);
    }
  }
  return a;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (!sameFolded(nextCodePoint(a, i), nextCodePoint(b, j))) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

account* accountStore::find(std::string_view name) {
  for (account& a : Accounts) {
    if (equalFold(a.Name, name)) {
      return &a;
    }
  }
  return nullptr;
}

const account* accountStore::find(std::string_view name) const {
  return const_cast<accountStore*>(this)->find(name);
}

ordered_json accountStoreJson(const accountStore& s, bool withTokens) {
  ordered_json list = ordered_json::array();
  for (const account& a : s.Accounts) {
    ordered_json j;
    j["name"] = a.Name;
    // The listing shows no secrets; the stored form keeps the URL whole.
    j["api_url"] = withTokens ? a.APIURL : redactURL(a.APIURL);
    if (withTokens) {
      j["token"] = a.Token;
    }
    if (!a.ProjectID.empty()) {
      j["project_id"] = a.ProjectID;
    }
    if (!a.Email.empty()) {
      j["email"] = a.Email;
    }
    list.push_back(std::move(j));
  }
  ordered_json out;
  out["active"] = s.Active;
  out["accounts"] = std::move(list);
  return out;
}

std::string encodeAccountStore(const accountStore& s) {
  return encodeJson(accountStoreJson(s, true), true);
}

Result<accountStore> decodeAccountStore(std::string_view text) {
  auto v = decodeJsonObject(text);
  if (!v) {
    return std::unexpected(v.error());
  }
  accountStore s;
  if (auto e = readStringField(*v, "active", s.Active)) {
    return std::unexpected(*e);
  }
  auto list = v->find("accounts");
  if (list != v->end() && !list->is_null()) {
    if (!list->is_array()) {
      return errorf(jsonTypeError(*list, "field \"accounts\" of type list"));
    }
    for (const json& item : *list) {
      auto a = decodeAccount(item);
      if (!a) {
        return std::unexpected(a.error());
      }
      s.Accounts.push_back(std::move(*a));
    }
  }
  return s;
}

Result<std::string> accountsPath(const Env& env) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return dir;
  }
  return *dir + "/" + kAccountsFile;
}

Result<accountStore> loadAccounts(const Env& env) {
  auto path = accountsPath(env);
  if (!path) {
    return std::unexpected(path.error());
  }
  bool missing = false;
  auto data = readFile(*path, &missing);
  if (!data) {
    return std::unexpected(data.error());
  }
  if (missing) {
    return accountStore{};
  }
  auto s = decodeAccountStore(*data);
  if (!s) {
    return std::unexpected(
        wrap(std::string("~/.vorlik/") + kAccountsFile + " is not valid JSON", s.error()));
  }
  return s;
}

Status saveAccounts(const Env& env, const accountStore& s) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return dir.error();
  }
  if (auto e = makeDirs(*dir, 0700)) {
    return e;
  }
  return writeFileAtomic(*dir + "/" + kAccountsFile, encodeAccountStore(s), 0600);
}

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
  account* a = store->find(name);
  if (a == nullptr) {
    store->Accounts.push_back(account{name, "", "", "", ""});
    a = &store->Accounts.back();
  }
  a->APIURL = cfg->APIURL;
  a->Token = cfg->Token;
  a->ProjectID = cfg->ProjectID;
  a->Email = email;
  store->Active = a->Name;
  return saveAccounts(env, *store);
}

Status activate(Env& env, const account& a) {
  // The account replaces every field, so nothing of the old file is needed.
  globalConfig cfg{a.APIURL, a.Token, a.ProjectID};
  if (auto e = saveGlobalConfig(env, cfg)) {
    return e;
  }
  env.configInForce = cfg;
  env.resolvedProject.clear();
  return std::nullopt;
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
    nextCodePoint(token, i);
    ++chars;
  }
  if (i < token.size()) {
    return std::string(token.substr(0, i));
  }
  return std::string(kTokenShownPrefix) + "…";
}

}  // namespace vorlik
