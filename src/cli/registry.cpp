/*
 * Holds the tables the rest of the command line reads: one row per command and one row per global
 * option. A command row carries its words, usage group and lines, completion summary and
 * sub-words, help flag sets, man-page flags and handler. Dispatch looks commands up through
 * findCommand and isUpdateExempt. The usage screen and man page walk commandRegistry and
 * globalOptions, and completionTables reshapes the same rows for the shell scripts. Both tables
 * are const statics built on first use, so the pointers and spans handed out stay valid.
 */
#include "cli/registry.h"

#include <algorithm>
#include <ostream>

#include "apps/app_commands.h"
#include "apps/databases.h"
#include "apps/domains.h"
#include "apps/releases.h"
#include "auth/account_commands.h"
#include "cli/dispatch.h"
#include "completion/completion.h"
#include "core/version.h"
#include "deploy/deploy_command.h"
#include "deploy/preflight.h"
#include "mcp/mcp_command.h"
#include "resources/runner.h"
#include "watch/status.h"

namespace vorlik {
namespace {

// The flags that make a deploy's outcome something a script can act on (deploy, deploy all).
const std::vector<std::pair<std::string_view, std::string_view>> kDeployFlags = {
    {"`-strict`",
     "End with the outcome's status unless the app is confirmed live: 4 build failed, 5 crashed, "
     "7 not confirmed live, 130 interrupted; `deploy all -strict` deploys every app and ends with "
     "the worst"},
    {"`-detach`", "Return once the build is accepted; print the app id and the build, one a line"},
    {"`-timeout` *DURATION*",
     "One deadline (`90s`, `10m`) for the build, the rollout and the URL probe together"},
    {"`-health` *PATH*", "Probe the URL at *PATH*, which must answer below 400"},
    {"`-events`",
     "Newline-delimited JSON events on standard output, the result last; the report goes to "
     "standard error"},
};

// Rollback's own flag, then the deploy's outcome flags it shares.
const std::vector<std::pair<std::string_view, std::string_view>> kRollbackFlags = [] {
  // Built by a lambda that runs once. kDeployFlags is defined earlier in this file, so it is
  // already initialised here. Rollback's -force comes first, followed by the five deploy flags in
  // their order.
  std::vector<std::pair<std::string_view, std::string_view>> flags = {
      {"`-force`", "Roll back to a deployment that failed, named by its *ID*"}};
  flags.insert(flags.end(), kDeployFlags.begin(), kDeployFlags.end());
  return flags;
}();

}  // namespace

namespace {

// Reached through the command word help, -h or --help. A help word after another command goes to
// dispatch's runCommandHelp instead. The arguments are ignored and the full usage screen is
// printed.
Status runHelp(Env& env, Args) {
  printUsage(env);
  return std::nullopt;
}

// Prints the version constant and succeeds. Being update-exempt, it still runs when the build is
// not the newest.
Status runVersion(Env& env, Args) {
  env.term.out << "vorlik " << version << "\n";
  return std::nullopt;
}

// The scripts are built from this registry's own tables.
Status runCompletionCommand(Env& env, Args rest) {
  return runCompletion(env, rest, completionTables());
}

// Shown on the usage screen and offered by the scripts, but not served by this build yet.
constexpr Handler kNotServedYet = nullptr;

// A table, one row per command, not logic: long by nature.
// NOLINTNEXTLINE(readability-function-size)
const std::vector<CommandRow>& rows() {
  // Dispatch reads the fields this way. flagSets decides what help does: "" sends -h to the
  // handler, and a word such as all sends "all -h". A command with no flag sets, or whose sub-word
  // matches none (db -h), prints its usage lines instead. ownWords repeats flag extraction keeping
  // those words after the command word, so "logs -f" means follow while "vorlik -f logs" still
  // means force. updateExempt skips the newest-release check. hidden keeps a row off the usage
  // screen and out of the completion list.
  static const std::vector<CommandRow> table{
      {.words = {"login"},
       .group = "Account",
       .usageLines = {"  login [-api URL] [-device]    Sign in; -device for a terminal with no "
                      "browser"},
       .completionSummary = "Sign in on this machine",
       .flagSets = {""},
       .run = runLoginCommand},
      {.words = {"logout"},
       .group = "Account",
       .usageLines = {"  logout                        Forget the token on this machine"},
       .completionSummary = "Forget the token on this machine",
       .run = runLogout},
      {.words = {"whoami"},
       .group = "Account",
       .usageLines = {"  whoami                        Which account and project this token acts "
                      "as"},
       .completionSummary = "Which account and project this token acts as",
       .run = runWhoami},
      {.words = {"accounts", "account"},
       .group = "Account",
       .usageLines = {"  accounts list|add|use|rm      Several accounts on one machine"},
       .completionSummary = "Several accounts on one machine",
       .subWords = "list add use rm",
       .subWordsOrder = 2,
       .run = runAccounts},
      {.words = {"deploy"},
       .group = "Ship",
       .usageLines = {"  deploy [-name NAME]           Create the app on first run, build after",
                      "  deploy all                    Deploy every path in .vorlik-apps"},
       .completionSummary = "Create the app on first run, build after",
       .subWords = "all",
       .subWordsOrder = 3,
       .flagSets = {"all", ""},
       .manFlags = kDeployFlags,
       .run = runDeployCommand},
      {.words = {"doctor", "check"},
       .group = "Ship",
       .usageLines =
           {"  doctor                        Run the pre-deploy checks without deploying"},
       .completionSummary = "Run the pre-deploy checks without deploying",
       .run = runDoctor},
      {.words = {"redeploy"},
       .group = "Ship",
       .usageLines = {"  redeploy                      Roll out the current spec"},
       .completionSummary = "Roll out the current spec",
       .flagSets = {""},
       .manFlags = kDeployFlags,
       .run = runRedeploy},
      {.words = {"status"},
       .group = "Ship",
       .usageLines = {"  status                        Watch this app (refreshes every 3s)"},
       .completionSummary = "Watch this app",
       .run = runStatusLoop},
      {.words = {"logs"},
       .group = "Ship",
       .usageLines = {"  logs                          Container logs"},
       .completionSummary = "Container logs",
       .ownWords = {"-f"},
       .manFlags = {{"`-f`", "Follow: print new lines as they come, until Ctrl+C"},
                    {"`-n` *N*", "Only the last *N* lines"},
                    {"`-since` *TIME*|*DURATION*",
                     "Only lines from then on: RFC 3339, or a duration back from now (`10m`)"},
                    {"`-until` *TIME*|*DURATION*", "Only lines up to then"},
                    {"`-grep` *PATTERN*", "Only lines that match the RE2 pattern"}},
       .run = runLogs},
      {.words = {"open"},
       .group = "Ship",
       .usageLines = {"  open                          Print the public URL and open it"},
       .completionSummary = "Print the public URL and open it",
       .run = runOpen},
      {.words = {"releases", "deployments"},
       .group = "Ship",
       .usageLines = {"  releases                      Deployments, newest first"},
       .completionSummary = "Deployments, newest first",
       .run = runReleases},
      {.words = {"rollback"},
       .group = "Ship",
       .usageLines = {"  rollback [ID]                 Roll back to an earlier deployment"},
       .completionSummary = "Roll back to an earlier deployment",
       .flagSets = {""},
       .manFlags = kRollbackFlags,
       .run = runRollback},
      {.words = {"env"},
       .group = "Configure",
       .usageLines = {"  env [KEY=value | KEY-]        Read or change the environment"},
       .completionSummary = "Read or change the environment",
       .manFlags = {{"`import` *FILE*|- [`-prune`]",
                     "Set the variables of a dotenv file in one change; `-prune` also removes "
                     "those it lacks"},
                    {"`pull` [*FILE*|-]",
                     "Write the environment as a dotenv file (`.env`), mode 0600"},
                    {"`diff` *FILE*|-",
                     "The names that differ from a dotenv file; exit status 1 when any do"}},
       .run = runEnv},
      {.words = {"scale"},
       .group = "Configure",
       .usageLines = {"  scale N                       Set replicas and roll out"},
       .completionSummary = "Set replicas and roll out",
       .run = runScale},
      {.words = {"domain", "domains"},
       .group = "Configure",
       .usageLines = {"  domain add|list|rm DOMAIN     Hostnames this app answers on"},
       .completionSummary = "Hostnames this app answers on",
       .subWords = "list add rm",
       .subWordsOrder = 5,
       .run = runDomain},
      {.words = {"db"},
       .group = "Configure",
       .usageLines = {"  db add|env                    Provision Postgres, print the .env"},
       .completionSummary = "Provision Postgres, print the .env",
       .subWords = "add env list get credentials delete",
       .subWordsOrder = 4,
       .flagSets = {"add"},
       .run = runDb},
      {.words = {"api"},
       .group = "Anything else",
       .usageLines = {"  api METHOD PATH [key=value…]  Call the control plane directly"},
       .completionSummary = "Call the control plane directly",
       .subWords = "GET POST PATCH PUT DELETE",
       .subWordsOrder = 6,
       .run = runRawAPI},
      // Offered by the scripts for installations that ship the agent skill; this build has no
      // handler for it, so it ends as an unknown command.
      {.words = {"skill"},
       .completionSummary = "Install the agent skill (npm install only)",
       .run = kNotServedYet},
      // For coding agents: reachable, listed nowhere.
      // The server answers even when out of date, refusing each tool call instead (install and
      // remove check for themselves).
      {.words = {"mcp"}, .updateExempt = true, .flagSets = {""}, .hidden = true, .run = runMcp},
      {.words = {"completion"},
       .group = "Anything else",
       .usageLines = {"  completion zsh|bash|fish      Print a completion script to install"},
       .completionSummary = "Print a shell completion script",
       .subWords = "zsh bash fish",
       .subWordsOrder = 1,
       .updateExempt = true,
       .run = runCompletionCommand},
      {.words = {"version", "-v", "--version"},
       .group = "Anything else",
       .usageLines = {"  version                       Which build this is"},
       .completionSummary = "Which build this is",
       .updateExempt = true,
       .run = runVersion},
      {.words = {"help", "-h", "--help"},
       .completionSummary = "Show the command list",
       .updateExempt = true,
       .run = runHelp},
  };
  // Returns a reference to a function-local static, which the language initialises once, on first
  // call, even across threads.
  return table;
}

const std::vector<GlobalOptionRow>& globalRows() {
  // Order matters here. The usage screen shows each option by its first spelling, giving "-json
  // -y  -app NAME  -project ID", while the man page lists every spelling.
  static const std::vector<GlobalOptionRow> table{
      {.spellings = {"-json", "--json"},
       .meaning = "Print results as JSON for programs instead of text for people"},
      {.spellings = {"-y", "--yes", "-f", "--force"},
       .meaning = "Answer yes to every confirmation; never wait for a question"},
      {.spellings = {"-app", "--app"},
       .argument = "NAME",
       .meaning = "Act on the app NAME instead of the one this folder is linked to"},
      {.spellings = {"-project", "--project"},
       .argument = "ID",
       .meaning = "Act in the project ID; written after the command word"},
  };
  return table;
}

const CommandRow* rowFor(std::string_view word) {
  // A linear search in table order over every word of every row, rows without a handler included.
  // Matches are exact, so case and dashes count.
  for (const CommandRow& row : rows()) {
    for (std::string_view w : row.words) {
      if (w == word) {
        return &row;
      }
    }
  }
  return nullptr;
}

}  // namespace

// A span over the static vector. The usage screen and man page follow this table order within each
// group.
std::span<const CommandRow> commandRegistry() {
  return rows();
}

std::span<const GlobalOptionRow> globalOptions() {
  return globalRows();
}

const CommandRow* findCommand(std::string_view word) {
  const CommandRow* row = rowFor(word);
  // A row without a handler counts as unknown. For "skill" this returns nullptr, so dispatch tries
  // the resource catalogue and then reports an unknown command.
  return row != nullptr && row->run != nullptr ? row : nullptr;
}

bool isUpdateExempt(std::string_view word) {
  // Looked up through rowFor, so a resource name or an unknown word is not exempt, and dispatch
  // runs the newest-release check before it.
  const CommandRow* row = rowFor(word);
  return row != nullptr && row->updateExempt;
}

CompletionTables completionTables() {
  CompletionTables t;
  std::vector<const CommandRow*> withSubs;
  for (const CommandRow& row : rows()) {
    // Every row with a summary that is not hidden is offered, under its first word and in table
    // order. That includes skill and help but not mcp.
    if (!row.completionSummary.empty() && !row.hidden) {
      t.commands.push_back({std::string(row.words.front()), std::string(row.completionSummary)});
    }
    // A subWordsOrder of zero means the row offers no sub-words to complete.
    if (row.subWordsOrder > 0) {
      withSubs.push_back(&row);
    }
  }
  // The orders in the table are 1 to 6 with no repeats, giving completion, accounts, deploy, db,
  // domain, api.
  std::sort(withSubs.begin(), withSubs.end(), [](const CommandRow* a, const CommandRow* b) {
    return a->subWordsOrder < b->subWordsOrder;
  });
  for (const CommandRow* row : withSubs) {
    std::string pattern;
    // Every word of the row is joined by '|': the accounts row gives "accounts|account" and domain
    // gives "domain|domains".
    for (std::string_view w : row->words) {
      pattern += (pattern.empty() ? "" : "|") + std::string(w);
    }
    // The pattern is paired with the row's sub-words in their space-separated form, for example
    // completion with "zsh bash fish".
    t.subs.push_back({std::move(pattern), std::string(row->subWords)});
  }
  return t;
}

}  // namespace vorlik
