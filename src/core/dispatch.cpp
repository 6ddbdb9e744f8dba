/*
 * Routes one command line to its handler and turns errors into exit codes. runMain first strips
 * the global flags into env.options (with -project put back for commands that parse it
 * themselves), then lets enforceLatest refuse the run, then looks the first word up in the
 * built-in table and, failing that, in the resource catalogue. Handlers return an exit code
 * directly; resource and raw-API runs return a Status that reportError prints on standard error
 * with an optional remedy line. usageText builds the help screen, listing the catalogue's
 * resources five to a line.
 */
#include "core/dispatch.h"

#include <ostream>

#include "auth/account_commands.h"
#include "completion/completion.h"
#include "core/flags.h"
#include "core/version.h"
#include "deploy/preflight.h"
#include "resources/catalogue.h"
#include "resources/runner.h"
#include "update/update_check.h"

namespace vorlik {
namespace {

using args_t = std::span<const std::string>;
using handler = int (*)(Env&, args_t);

// A built-in command: the words that select it and what runs.
struct command {
  std::initializer_list<std::string_view> words;
  handler run;
};

int runHelp(Env& env, args_t) {
  printUsage(env);
  return 0;
}

int runVersion(Env& env, args_t) {
  env.term.out << "vorlik " << version << "\n";
  return 0;
}

// Errors from the raw call go through reportError for their exit code and remedy.
int runApi(Env& env, args_t rest) {
  return reportError(env, runRawAPI(env, rest));
}

int runCompletionCommand(Env& env, args_t rest) {
  return reportError(env, runCompletion(env, rest));
}

// A bare "db" prints usage on standard output and exits 1; otherwise its words go to the
// "databases" resource.
int runDb(Env& env, args_t rest) {
  if (rest.empty()) {
    env.term.out << "Usage: vorlik db add | vorlik db env\n";
    return 1;
  }
  const resource* row = findResource("databases");
  return reportError(env, runResource(env, rest, *row));
}

// Searched in order and the first matching word wins; each word appears in only one row.
const command commands[] = {
    {{"help", "-h", "--help"}, runHelp},
    {{"version", "-v", "--version"}, runVersion},
    {{"login"}, loginCommand},
    {{"logout"}, logoutCommand},
    {{"whoami"}, whoamiCommand},
    {{"accounts", "account"}, accountsCommand},
    {{"db"}, runDb},
    {{"api"}, runApi},
    {{"completion"}, runCompletionCommand},
    {{"doctor", "check"}, doctorCommand},
};

// nullptr sends runMain on to the resource catalogue.
const command* findCommand(std::string_view word) {
  for (const command& c : commands) {
    for (std::string_view w : c.words) {
      if (w == word) {
        return &c;
      }
    }
  }
  return nullptr;
}

// The value of -app/-project: the next word, or the text after "=".
bool takeOption(std::span<const std::string> words, size_t& i, std::string_view name,
                std::string& value) {
  // Accepts one or two dashes; example: "--app=web" sets "web", while "-app" "web" takes the next
  // word and moves `i` past it.
  const std::string& w = words[i];
  for (std::string_view dashes : {"-", "--"}) {
    std::string flag = std::string(dashes) + std::string(name);
    if (w == flag) {
      // A flag given last with no value still counts as taken, leaving `value` unchanged.
      if (i + 1 < words.size()) {
        value = words[++i];
      }
      return true;
    }
    if (w.starts_with(flag + "=")) {
      value = w.substr(flag.size() + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

// Example: ["deploy", "--json", "--project=p1"] sets jsonOutput and projectOverride "p1" and
// returns ["deploy", "-project", "p1"].
std::vector<std::string> extractGlobalFlags(std::span<const std::string> words,
                                            globalOptions& opts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-json" || w == "--json") {
      opts.jsonOutput = true;
    } else if (w == "-y" || w == "--yes" || w == "-f" || w == "--force") {
      opts.assumeYes = true;
    } else if (takeOption(words, i, "app", opts.appOverride)) {
    } else if (takeOption(words, i, "project", opts.projectOverride)) {
      // Put back: the deploy flag sets define -project themselves.
      out.push_back("-project");
      out.push_back(opts.projectOverride);
    } else {
      out.push_back(w);
    }
  }
  return out;
}

std::string usageText(const Colours& c) {
  auto heading = [&](std::string_view h) {
    return "\n" + c.bold + std::string(h) + c.reset + "\n";
  };
  std::string s = c.bold + "vorlik" + c.reset + " — your whole cloud from the terminal\n";
  s += heading("Account");
  s += "  login [-api URL] [-device]    Sign in; -device for a terminal with no browser\n"
       "  logout                        Forget the token on this machine\n"
       "  whoami                        Which account and project this token acts as\n"
       "  accounts list|add|use|rm      Several accounts on one machine\n";
  s += heading("Ship");
  s += "  deploy [-name NAME]           Create the app on first run, build after\n"
       "  deploy all                    Deploy every path in .vorlik-apps\n"
       "  doctor                        Run the pre-deploy checks without deploying\n"
       "  redeploy                      Roll out the current spec\n"
       "  status                        Watch this app (refreshes every 3s)\n"
       "  logs                          Container logs\n"
       "  open                          Print the public URL and open it\n";
  s += heading("Configure");
  s += "  env [KEY=value | KEY-]        Read or change the environment\n"
       "  scale N                       Set replicas and roll out\n"
       "  domain add|list|rm DOMAIN     Hostnames this app answers on\n"
       "  db add|env                    Provision Postgres, print the .env\n";
  s += heading("Resources — each takes list/get/create/update/delete plus its own verbs");
  auto rows = catalogue();
  // Five names to a line, indented two spaces and separated by two; seven resources give a line of
  // five and a line of two.
  for (size_t i = 0; i < rows.size(); i += 5) {
    std::string line = " ";
    for (size_t k = i; k < rows.size() && k < i + 5; ++k) {
      line += " ";
      if (k > i) {
        line += " ";
      }
      line += rows[k].name;
    }
    s += line + "\n";
  }
  s += "  (run `vorlik <resource>` with no verb for its commands)\n";
  s += heading("Anything else");
  s += "  api METHOD PATH [key=value…]  Call the control plane directly\n"
       "  completion zsh|bash|fish      Print a completion script to install\n"
       "  version                       Which build this is\n";
  s += "\n" + c.dim + "Global flags: -json  -y  -app NAME  -project ID" + c.reset + "\n";
  return s;
}

void printUsage(Env& env) {
  env.term.out << usageText(env.colours());
}

int reportError(Env& env, const Status& err) {
  // No error means exit code 0 and nothing printed.
  if (!err) {
    return 0;
  }
  int code = exitCodeFor(*err);
  env.term.err << err->text() << "\n";
  std::string remedy = remedyFor(code);
  if (!remedy.empty()) {
    env.term.err << "\nnext: " << remedy << "\n";
  }
  return code;
}

int runMain(Env& env, std::span<const std::string> argv) {
  std::vector<std::string> words = extractGlobalFlags(argv, env.options);
  // No command word after the global flags: usage, exit 1.
  if (words.empty()) {
    printUsage(env);
    return 1;
  }
  const std::string& word = words[0];
  // A refusal ends the run with its code before any command runs.
  if (auto refused = enforceLatest(env, word)) {
    return *refused;
  }
  args_t rest = args_t(words).subspan(1);
  // Built-in commands are matched before resources, so a resource named like a built-in word is
  // never reached this way.
  if (const command* c = findCommand(word)) {
    return c->run(env, rest);
  }
  if (const resource* row = findResource(word)) {
    return reportError(env, runResource(env, rest, *row));
  }
  // The unknown word goes to standard output, followed by the full usage.
  env.term.out << "Unknown command: " << word << "\n";
  printUsage(env);
  return 1;
}

}  // namespace vorlik
