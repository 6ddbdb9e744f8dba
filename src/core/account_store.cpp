/*
 * Reads and writes the saved-accounts file in the vorlik folder, and resolves the account that
 * VORLIK_ACCOUNT picks for a run. Account names are compared code point by code point, ignoring
 * case. ASCII letters fold directly, other code points fold through the C.UTF-8 locale, and each
 * invalid byte matches only itself. loadAccounts decodes the file with decodeAccountStore and
 * treats a missing file as an empty store. saveAccounts creates the folder first and then writes
 * the file atomically.
 */
#include "core/account_store.h"

#include <locale.h>
#include <wctype.h>

#include "core/config.h"
#include "core/exit_codes.h"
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
  // decodeCodePoint reports an invalid byte as a one-byte U+FFFD, while a real U+FFFD takes three
  // bytes. Moving the byte above 0x10FFFF keeps invalid bytes distinct from each other and from a
  // real U+FFFD. For example, a lone byte 0xC3 reads as 0x1100C3.
  if (len == 1 && cp == 0xFFFD) {
    return 0x110000 + static_cast<unsigned char>(s[i++]);
  }
  i += len;
  return cp;
}

// The C.UTF-8 character classes, for case mapping beyond ASCII; null when unavailable.
locale_t utf8Locale() {
  // The locale is created once, on first use, and kept for the rest of the run. If newlocale
  // fails, the pointer stays null from then on.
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
  // Code points above 0x10FFFF come from invalid bytes; they reach this line only when they
  // differ, so they never fold to anything.
  if (loc == nullptr || a > 0x10FFFF || b > 0x10FFFF) {
    return false;
  }
  auto wa = static_cast<wint_t>(a);
  auto wb = static_cast<wint_t>(b);
  // Checking both the lowercase and the uppercase mappings also catches pairs whose lowercase
  // forms differ but whose uppercase forms agree.
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) ||
         ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

Result<Account> decodeAccount(const Json& v) {
  // Anything other than an object is an error that names what was expected.
  if (!v.is_object()) {
    return errorf(jsonTypeError(v, "an account object"));
  }
  Account a;
  if (auto e = readFields(v, {{"name", &a.Name},
                              {"api_url", &a.APIURL},
                              {"token", &a.Token},
                              {"project_id", &a.ProjectID},
                              {"email", &a.Email}})) {
    return std::unexpected(*e);
  }
  return a;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  // The two strings keep separate indices because case-equal code points can have different byte
  // lengths. They are equal only if both reach their ends together, so "ab" and "abc" are not
  // equal.
  while (i < a.size() && j < b.size()) {
    if (!sameFolded(nextCodePoint(a, i), nextCodePoint(b, j))) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

Account* AccountStore::find(std::string_view name) {
  for (Account& a : Accounts) {
    if (equalFold(a.Name, name)) {
      return &a;
    }
  }
  return nullptr;
}

const Account* AccountStore::find(std::string_view name) const {
  // The const overload reuses the mutable search; the pointer it returns stays const.
  return const_cast<AccountStore*>(this)->find(name);
}

OrderedJson accountStoreJson(const AccountStore& s, bool withTokens) {
  OrderedJson list = OrderedJson::array();
  for (const Account& a : s.Accounts) {
    OrderedJson j;
    j["name"] = a.Name;
    // The listing shows no secrets; the stored form keeps the URL whole.
    j["api_url"] = withTokens ? a.APIURL : redactURL(a.APIURL);
    if (withTokens) {
      j["token"] = a.Token;
    }
    // Empty project and email values are left out, so they do not appear as empty strings in the
    // file or in the listing.
    if (!a.ProjectID.empty()) {
      j["project_id"] = a.ProjectID;
    }
    if (!a.Email.empty()) {
      j["email"] = a.Email;
    }
    list.push_back(std::move(j));
  }
  OrderedJson out;
  out["active"] = s.Active;
  out["accounts"] = std::move(list);
  return out;
}

std::string encodeAccountStore(const AccountStore& s) {
  return encodeJson(accountStoreJson(s, true), true);
}

Result<AccountStore> decodeAccountStore(std::string_view text) {
  auto v = decodeJsonObject(text);
  if (!v) {
    return std::unexpected(v.error());
  }
  AccountStore s;
  if (auto e = readStringField(*v, "active", s.Active)) {
    return std::unexpected(*e);
  }
  auto list = v->find("accounts");
  // A missing or null "accounts" key gives an empty list. A single bad entry fails the whole
  // decode.
  if (list != v->end() && !list->is_null()) {
    if (!list->is_array()) {
      return errorf(jsonTypeError(*list, "field \"accounts\" of type list"));
    }
    for (const Json& item : *list) {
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

Result<AccountStore> loadAccounts(const Env& env) {
  auto path = accountsPath(env);
  if (!path) {
    return std::unexpected(path.error());
  }
  bool missing = false;
  auto data = readFile(*path, &missing);
  if (!data) {
    return std::unexpected(data.error());
  }
  // A missing file is a normal state, not an error: it loads as an empty store with no active
  // name.
  if (missing) {
    return AccountStore{};
  }
  auto s = decodeAccountStore(*data);
  if (!s) {
    return std::unexpected(
        wrap(std::string("~/.vorlik/") + kAccountsFile + " is not valid JSON", s.error()));
  }
  return s;
}

Status saveAccounts(const Env& env, const AccountStore& s) {
  auto dir = vorlikDir(env);
  if (!dir) {
    return dir.error();
  }
  // The folder is created before the write, so the very first save succeeds.
  if (auto e = makeDirs(*dir, 0700)) {
    return e;
  }
  return writeFileAtomic(*dir + "/" + kAccountsFile, encodeAccountStore(s), 0600);
}

Result<std::optional<Account>> accountOverride(const Env& env) {
  std::string wanted = env.getenv("VORLIK_ACCOUNT");
  if (wanted.empty()) {
    return std::optional<Account>{};
  }
  auto store = loadAccounts(env);
  if (!store) {
    return std::unexpected(store.error());
  }
  if (const Account* a = store->find(wanted)) {
    return std::optional<Account>{*a};
  }
  std::string saved;
  for (const Account& a : store->Accounts) {
    // The saved names are joined as "a, b" for the error text.
    saved += (saved.empty() ? "" : ", ") + a.Name;
  }
  std::string text = "no saved account named " + quote(wanted) + " (VORLIK_ACCOUNT) — " +
                     (saved.empty() ? std::string("none is saved yet") : "saved: " + saved);
  // The error carries exit code 2, and its text lists the saved names or says that none is saved
  // yet.
  return std::unexpected(Error::coded(2, Error(text)));
}

}  // namespace vorlik
