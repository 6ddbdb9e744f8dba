/*
 * Implements the sign-in commands: login, accounts, whoami and logout. runAccounts loads the
 * AccountStore once per run and dispatches on the subcommand. For use and rm it takes the
 * machine-state lock first, so their read, change and write are not interleaved with another run.
 * Commands that change the machine's sign-in refuse when VORLIK_ACCOUNT is set. whoami gathers the
 * identity, the configuration and the active account into WhoamiInfo, then prints it for people or
 * as JSON.
 */
#include "auth/account_commands.h"

#include <ostream>

#include "auth/accounts.h"
#include "auth/browser_login.h"
#include "auth/device_login.h"
#include "core/client.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/flags.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// Printed for any subcommand that runAccounts does not recognise.
constexpr std::string_view kAccountsUsage =
    "Usage:\n"
    "  vorlik accounts list            Saved accounts, active one marked\n"
    "  vorlik accounts add NAME        Sign in and save under NAME\n"
    "  vorlik accounts use NAME        Switch the active account\n"
    "  vorlik accounts rm NAME         Forget an account\n";

void listAccounts(Env& env, const AccountStore& store) {
  auto& out = env.term.out;
  // An empty store prints this hint even under -json, because the check comes before the JSON
  // branch.
  if (store.Accounts.empty()) {
    out << "No saved accounts. `vorlik login` signs in and saves one.\n";
    return;
  }
  if (env.options.jsonOutput) {
    out << shownOut(env, encodeJson(accountStoreJson(store, false), true), true) << "\n";
    return;
  }
  const Colours& c = env.colours();
  for (const Account& a : store.Accounts) {
    // The active account gets a green star; the others get two spaces so the names line up.
    std::string marker = a.Name == store.Active ? c.green + "* " + c.reset : "  ";
    // The name is padded to 14 columns and the email to 30; credentials in the API URL are
    // redacted before display.
    out << marker << padRight(shownOut(env, a.Name), 14) << " "
        << padRight(a.Email.empty() ? "(unknown)" : shownOut(env, a.Email), 30) << " "
        << shownOut(env, redactURL(a.APIURL)) << "\n";
  }
}

Status addAccount(Env& env, const AccountStore& store, const std::string& name) {
  if (name.empty()) {
    return Error("usage: vorlik accounts add NAME");
  }
  // The name clash is checked before signing in, so it is reported without a wasted login.
  if (store.find(name) != nullptr) {
    return Error("an account named " + quote(name) +
                 " already exists — remove it first, or pick another name");
  }
  // An empty API flag leaves the choice of control plane to runLogin.
  if (auto e = runLogin(env, "")) {
    return e;
  }
  std::string email;
  // If identify fails, the email is just left empty and the account is still saved.
  if (auto who = identify(env)) {
    email = who->Email;
  }
  if (auto e = rememberCurrent(env, name, email)) {
    return e;
  }
  env.term.out << "Saved as " << shownOut(env, quote(name)) << " and made active.\n";
  return std::nullopt;
}

Status useAccount(Env& env, AccountStore& store, const std::string& name) {
  if (name.empty()) {
    return Error("usage: vorlik accounts use NAME");
  }
  Account* a = store.find(name);
  if (a == nullptr) {
    return Error("no account named " + quote(name) +
                 " — `vorlik accounts list` shows what is saved");
  }
  // The configuration is written before store.Active changes, so if activate fails the store on
  // disk is left untouched.
  if (auto e = activate(env, *a)) {
    return e;
  }
  store.Active = a->Name;
  if (auto e = saveAccounts(env, store)) {
    return e;
  }
  env.term.out << "Now using " << shownOut(env, a->Name);
  if (!a->Email.empty()) {
    env.term.out << " (" << shownOut(env, a->Email) << ")";
  }
  env.term.out << "\n";
  return std::nullopt;
}

Status removeAccount(Env& env, AccountStore& store, const std::string& name) {
  if (name.empty()) {
    return Error("usage: vorlik accounts rm NAME");
  }
  Account* a = store.find(name);
  if (a == nullptr) {
    return Error("no account named " + quote(name));
  }
  std::string stored = a->Name;
  // Declining is not an error: the command succeeds with nothing changed.
  if (!confirmDestroy(env, "Forget account " + stored + "?")) {
    return std::nullopt;
  }
  // `a` points into Accounts, so its offset from data() is the index to erase; `stored` was copied
  // first because erasing invalidates `a`.
  store.Accounts.erase(store.Accounts.begin() + (a - store.Accounts.data()));
  // Forgetting the active account clears Active but leaves the configuration file, and its token,
  // as they are.
  if (store.Active == stored) {
    store.Active.clear();
    env.term.out << "That was the active account — `vorlik accounts use NAME` to pick another.\n";
  }
  if (auto e = saveAccounts(env, store)) {
    return e;
  }
  env.term.out << "Forgot " << shownOut(env, stored) << "\n";
  return std::nullopt;
}

}  // namespace

// The flag variables are references owned by the FlagSet and are read only after parse() has
// filled them; when help is asked for, options stay at their defaults.
Result<ParsedArgs<LoginOptions>> parseLoginArgs(const Env& env, Args args) {
  FlagSet flags("login");
  ParsedArgs<LoginOptions> out;
  std::string& api = flags.stringFlag(
      "api", "", "Control plane API URL (default " + defaultControlPlaneURL(env) + ")");
  bool& device = flags.boolFlag("device", false, "Sign in by code, for a terminal with no browser");
  auto parsed = flags.parse(args);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  if (*parsed == FlagsParsed::HelpAsked) {
    out.help = flags.usage();
    return out;
  }
  out.options = {.api = api, .device = device};
  return out;
}

Status runLoginCommand(Env& env, Args args) {
  auto parsed = parseLoginArgs(env, args);
  if (!parsed) {
    return parsed.error();
  }
  // When showHelp reports that help was shown, the command ends with success.
  if (showHelp(*parsed, env.term.err)) {
    return std::nullopt;
  }
  const LoginOptions& o = parsed->options;
  // -device goes straight to the code flow; otherwise runLogin runs, and it falls back to the code
  // flow itself when no browser opens.
  return o.device ? runDeviceLogin(env, o.api) : runLogin(env, o.api);
}

Status runAccounts(Env& env, std::span<const std::string> args) {
  // With no words, the subcommand is list.
  std::string sub = args.empty() ? "list" : args[0];
  // Switching and forgetting read, change and write both files: one run at a time. Adding
  // takes the lock itself once signed in, not across the sign-in.
  std::optional<FileLock> lock;
  // The lock lives in `lock` until runAccounts returns, so it covers the load, the change and the
  // save.
  if (sub == "use" || sub == "switch" || sub == "rm" || sub == "delete" || sub == "remove") {
    auto held = lockMachineState(env);
    if (!held) {
      return held.error();
    }
    lock.emplace(std::move(*held));
  }
  auto store = loadAccounts(env);
  if (!store) {
    return store.error();
  }
  std::string name = args.size() > 1 ? args[1] : "";
  if (sub == "list" || sub == "ls") {
    listAccounts(env, *store);
    return std::nullopt;
  }
  // list has already returned; an unknown subcommand reaches the usage text without the override
  // check.
  bool changes = sub == "add" || sub == "use" || sub == "switch" || sub == "rm" ||
                 sub == "delete" || sub == "remove";
  // Only changing subcommands consult VORLIK_ACCOUNT, so list still works under it.
  if (auto refused = changes ? refuseUnderAccountOverride(env) : std::nullopt) {
    return refused;
  }
  if (sub == "add") {
    return addAccount(env, *store, name);
  }
  if (sub == "use" || sub == "switch") {
    return useAccount(env, *store, name);
  }
  if (sub == "rm" || sub == "delete" || sub == "remove") {
    return removeAccount(env, *store, name);
  }
  env.term.out << kAccountsUsage;
  return std::nullopt;
}

// Only a failed identify is an error; a missing configuration or store just leaves apiURL or
// account empty.
Result<WhoamiInfo> fetchWhoami(Env& env) {
  auto who = identify(env);
  if (!who) {
    return std::unexpected(who.error());
  }
  WhoamiInfo info;
  info.userID = who->ID;
  info.name = who->Name;
  info.email = who->Email;
  info.projectID = who->project();
  info.projectScoped = who->ProjectScoped;
  auto cfg = ensureGlobalConfig(env);
  info.apiURL = cfg ? redactURL(cfg->APIURL) : "";
  auto store = loadAccounts(env);
  info.account = store ? store->Active : "";
  // Only a lookup that succeeded and found an account replaces the saved active name and marks it
  // for this run only.
  auto chosen = accountOverride(env);
  info.accountForThisRunOnly = chosen && *chosen;
  if (info.accountForThisRunOnly) {
    info.account = (*chosen)->Name;
  }
  return info;
}

Json whoamiJson(const WhoamiInfo& info) {
  Json j;  // keys in byte order
  j["account"] = info.account;
  j["api_url"] = info.apiURL;
  j["email"] = info.email;
  j["name"] = info.name;
  j["project_id"] = info.projectID;
  j["project_scoped"] = info.projectScoped;
  j["user_id"] = info.userID;
  return j;
}

void printWhoami(Env& env, const WhoamiInfo& info) {
  auto& out = env.term.out;
  if (env.options.jsonOutput) {
    out << shownOut(env, encodeJson(whoamiJson(info), true), true) << "\n";
    return;
  }
  const Colours& c = env.colours();
  auto shown = [&](std::string_view text) { return shownOut(env, text); };
  out << c.bold << shown(info.email) << c.reset << "\n";
  if (!info.name.empty()) {
    out << "  name     " << shown(info.name) << "\n";
  }
  out << "  user     " << shown(info.userID) << "\n";
  out << "  project  " << shown(info.projectID) << " " << c.dim << "("
      << (info.projectScoped ? "token is scoped to this project" : "account default") << ")"
      << c.reset << "\n";
  out << "  api      " << shown(info.apiURL) << "\n";
  // The account line appears only when some account is in force.
  if (!info.account.empty()) {
    out << "  account  " << shown(info.account);
    if (info.accountForThisRunOnly) {
      out << " " << c.dim << "(VORLIK_ACCOUNT, for this command only)" << c.reset;
    }
    out << "\n";
  }
}

Status runWhoami(Env& env, Args) {
  auto info = fetchWhoami(env);
  if (!info) {
    // Under -json the error is printed as an object and the command succeeds, so scripts always
    // get exactly one JSON object.
    if (env.options.jsonOutput) {
      Json j;
      j["error"] = info.error().text();
      env.term.out << shownOut(env, encodeJson(j, true), true) << "\n";
      return std::nullopt;
    }
    return info.error();
  }
  printWhoami(env, *info);
  return std::nullopt;
}

Status runLogout(Env& env, Args) {
  // Refuses under VORLIK_ACCOUNT before touching any file.
  if (auto refused = refuseUnderAccountOverride(env)) {
    return refused;
  }
  bool found = false;
  // This first check runs without the lock: when no file exists it reports "Not logged in."
  // without locking, but a load error still fails.
  if (auto probe = loadStoredGlobalConfig(env, &found); !probe || !found) {
    if (!probe) {
      return probe.error();
    }
    env.term.out << "Not logged in.\n";
    return std::nullopt;
  }
  // The file is read again under the lock, since another run may have changed it after the probe.
  auto lock = lockMachineState(env);
  if (!lock) {
    return lock.error();
  }
  auto stored = loadStoredGlobalConfig(env, &found);
  if (!stored) {
    return stored.error();
  }
  // A token supplied only by the environment also counts as signed in, but only the stored copy is
  // cleared and saved.
  if (!found || withEnvironmentOverrides(env, *stored).Token.empty()) {
    env.term.out << "Not logged in.\n";
    return std::nullopt;
  }
  // The file keeps what it held, less the token: a URL or token from the environment is
  // not written into it.
  stored->Token.clear();
  if (auto e = saveGlobalConfig(env, *stored)) {
    return e;
  }
  // Drops the cached configuration so the rest of this run does not act with the cleared token.
  env.configInForce.reset();
  const Colours& c = env.colours();
  env.term.out << "Signed out on this machine. " << c.dim
               << "Revoke the token itself in the console → Settings → API tokens." << c.reset
               << "\n";
  return std::nullopt;
}

}  // namespace vorlik
