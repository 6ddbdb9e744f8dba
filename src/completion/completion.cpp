/*
 * Builds the zsh, bash and fish completion scripts by filling the @@NAME@@ placeholders of fixed
 * templates with text derived from the command tables, the resource catalogue and kDeployFlags. It
 * also serves the hidden `__apps` listing that those scripts call to offer app names. Each
 * generator first collects lines for each placeholder, and render then substitutes them all in one
 * pass. The app listing runs its control-plane request on a detached thread that hands the result
 * over a shared one-slot channel. runCompletion waits a bounded time for it, and if the task is
 * still running it ends the process with _exit instead of returning.
 */
#include "completion/completion.h"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include "core/client.h"
#include "core/patterns.h"
#include "core/settings.h"
#include "util/json.h"
#include "util/text.h"

namespace vorlik {
namespace {

using namespace std::chrono_literals;

// How long `completion __apps` waits for the control plane: a shell is waiting on it. Tests
// shorten it with VORLIK_COMPLETION_WAIT_MS.
constexpr auto kAppListingLimit = 1500ms;

// Names the scripts may offer after -app: anything else could break the shell's quoting.
const LazyRegex appNamePattern("^[A-Za-z0-9._-]{1,64}$");

// The zsh script. zshCompletion fills each @@NAME@@ token through render, and every other
// character is emitted as written. `${words[1]}` re-runs the very program the user typed to get
// the app names.
constexpr std::string_view zshTemplate = R"zsh(#compdef vorlik
# zsh completion for vorlik.
#
# Install: write this script to "${fpath[1]}/_vorlik" and start a new shell:
#   vorlik completion zsh > "${fpath[1]}/_vorlik"
#   exec zsh
# If that directory is not writable, keep it under your home instead:
#   mkdir -p ~/.zsh/completions
#   vorlik completion zsh > ~/.zsh/completions/_vorlik
# and put these two lines into ~/.zshrc:
#   fpath=(~/.zsh/completions $fpath)
#   autoload -Uz compinit && compinit

_vorlik_apps() {
  local -a names
  names=(${(f)"$(${words[1]} completion __apps 2>/dev/null)"})
  if (( ${#names} )); then
    _describe -t apps 'app' names
  fi
}

_vorlik_resource_verbs() {
  case $1 in
@@RESOURCE_VERBS@@
  esac
}

_vorlik() {
  local -a commands resources globals preglobals
  commands=(
@@COMMANDS@@
  )
  resources=(
@@RESOURCES@@
  )
  # -project is not offered before the sub-command: written there, the
  # program would take it for the command word.
  preglobals=(
    '-json[print raw JSON for scripts]'
    '--json[print raw JSON for scripts]'
    '-y[answer yes; never ask]'
    '--yes[answer yes; never ask]'
    '-app[act on this app instead of the linked one]:app:_vorlik_apps'
  )
  globals=($preglobals '-project[act on this project]:project id:')

  local curcontext="$curcontext" state line
  _arguments -C $preglobals '1: :->command' '*:: :->args'

  case $state in
    (command)
      _describe -t commands 'command' commands
      _describe -t resources 'resource' resources
      ;;
    (args)
      if [[ $PREFIX == -* && ( $line[1] == deploy || $line[1] == redeploy ) ]]; then
        _arguments $globals @@DEPLOY_FLAGS@@
        return
      fi
      case $line[1] in
@@SUBS@@
        (login) _arguments $globals '-api[control plane URL]:url:' '-device[sign in by code]' ;;
        (*)
          local -a verbs
          verbs=(${(f)"$(_vorlik_resource_verbs $line[1])"})
          if (( ${#verbs} )); then
            _describe -t verbs 'verb' verbs
          else
            _arguments $globals
          fi
          ;;
      esac
      ;;
  esac
}

_vorlik "$@"
)zsh";

// The bash script. Its loop finds the command word by skipping options, and it also skips the
// value after each option that takes one. The per-command and per-resource arms then pick the
// words that compgen offers.
constexpr std::string_view bashTemplate = R"bash(# bash completion for vorlik.
#
# Install (macOS with Homebrew's bash-completion):
#   vorlik completion bash > /usr/local/etc/bash_completion.d/vorlik
# Install (Linux):
#   vorlik completion bash > /etc/bash_completion.d/vorlik
# Or, without touching system folders:
#   mkdir -p ~/.vorlik
#   vorlik completion bash > ~/.vorlik/completion.bash
#   echo 'source ~/.vorlik/completion.bash' >> ~/.bashrc

_vorlik_resource_verbs() {
  case "$1" in
@@RESOURCE_VERBS@@
  esac
}

_vorlik() {
  local cur prev cmd i subs
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  local commands="@@COMMANDS@@"
  local resources="@@RESOURCES@@"
  local globals="-json -y -app -project"
  # -project is left out before the sub-command: written there, the program
  # would take it for the command word.
  local preglobals="-json -y -app"

  case "$prev" in
    -app|--app)
      COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" completion __apps 2>/dev/null)" -- "$cur"))
      return 0
      ;;
    -project|--project|-name|-api)
      return 0
      ;;
    -timeout|-health)
      return 0
      ;;
  esac

  cmd=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      -app|--app|-project|--project|-name|-api) ((i++)) ;;
      -*) ;;
      *)
        cmd="${COMP_WORDS[i]}"
        break
        ;;
    esac
  done

  if [[ -z "$cmd" ]]; then
    COMPREPLY=($(compgen -W "$commands $resources $preglobals" -- "$cur"))
    return 0
  fi
  if [[ "$cur" == -* ]]; then
    case "$cmd" in
      deploy|redeploy) COMPREPLY=($(compgen -W "$globals @@DEPLOY_FLAGS@@" -- "$cur")) ;;
      *) COMPREPLY=($(compgen -W "$globals" -- "$cur")) ;;
    esac
    return 0
  fi
  case "$cmd" in
@@SUBS@@
    *) subs="$(_vorlik_resource_verbs "$cmd")" ;;
  esac
  COMPREPLY=($(compgen -W "$subs" -- "$cur"))
  return 0
}

complete -F _vorlik vorlik
)bash";

// The fish script. @@DEPLOY_FLAGS@@ and @@COMPLETIONS@@ receive whole `complete` lines built by
// fishCompletion, one per line.
constexpr std::string_view fishTemplate = R"fish(# fish completion for vorlik.
#
# Install:
#   vorlik completion fish > ~/.config/fish/completions/vorlik.fish
# fish reads that directory in every new shell, so nothing needs sourcing.

function __vorlik_apps
    vorlik completion __apps 2>/dev/null
end

complete -c vorlik -f
@@DEPLOY_FLAGS@@
complete -c vorlik -o json -d 'Print raw JSON for scripts'
complete -c vorlik -s y -l yes -d 'Answer yes; never ask'
complete -c vorlik -o app -r -a '(__vorlik_apps)' -d 'Act on this app instead of the linked one'
# -project only after the sub-command: before it the program takes it for the command word.
complete -c vorlik -o project -r -n 'not __fish_use_subcommand' -d 'Act on this project'

@@COMPLETIONS@@
)fish";

// The flags of deploy, deploy all and redeploy that tell how a deploy ended: name, what it does,
// and the value it takes (empty for a switch).
struct DeployFlag {
  std::string_view name;
  std::string_view help;
  std::string_view value;
};
// All three generators read this table, so a flag added here reaches every shell. A non-empty
// value makes zsh expect an argument and fish mark the flag -r. Bash only lists the names.
constexpr DeployFlag kDeployFlags[] = {
    {"strict", "end with the outcome's exit status unless live", ""},
    {"detach", "return once the build is accepted", ""},
    {"timeout", "one deadline for the whole watch", "duration"},
    {"health", "probe this path of the URL", "path"},
    {"events", "JSON events on stdout", ""},
};

// Puts the separator only between items: {"a","b"} with " " gives "a b", and an empty vector gives
// "".
std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += words[i];
  }
  return out;
}

// Lines joined by line breaks, without a final one: the template supplies it.
std::string block(const std::vector<std::string>& lines) {
  return join(lines, "\n");
}

// Copies `s` with each `from` character replaced by `to`. fishCompletion uses it to turn a pattern
// such as "a|b" into "a b" for __fish_seen_subcommand_from.
std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string str(std::string_view s) {
  return std::string(s);
}

// The line offers `words` once any of the space-separated words in `seen` has been typed. Neither
// argument goes through shellSafe, so both are placed inside the single quotes exactly as given.
std::string fishSubcommandLine(std::string_view seen, std::string_view words) {
  return "complete -c vorlik -n '__fish_seen_subcommand_from " + str(seen) + "' -a '" + str(words) +
         "'";
}

// The line is offered only while no subcommand has been typed yet. The description goes through
// shellSafe because it sits inside single quotes.
std::string fishFirstWordLine(std::string_view word, std::string_view description) {
  return "complete -c vorlik -n __fish_use_subcommand -a " + str(word) + " -d '" +
         shellSafe(description) + "'";
}

// zsh _arguments specs of the deploy flags: '-timeout[…]:duration:'.
std::string zshDeployFlags() {
  std::vector<std::string> specs;
  for (const DeployFlag& f : kDeployFlags) {
    std::string spec = "'-" + str(f.name) + "[" + shellSafe(f.help) + "]";
    if (!f.value.empty()) {
      // The trailing ':' leaves the action part empty, so zsh expects a value after the flag but
      // suggests none. Switches end right after the ']'.
      spec += ":" + str(f.value) + ":";
    }
    specs.push_back(spec + "'");
  }
  return join(specs, " ");
}

// The deploy flags as bash offers them, space-separated.
std::string bashDeployFlags() {
  std::vector<std::string> words;
  for (const DeployFlag& f : kDeployFlags) {
    words.push_back("-" + str(f.name));
  }
  return join(words, " ");
}

// The shared state of one listing: the one-slot channel between the task and the waiter.
struct ListingSlot {
  std::mutex mu;
  std::condition_variable ready;
  // Stays empty until the task stores its list. The wait's predicate checks has_value, so an empty
  // list the task stored still counts as finished.
  std::optional<std::vector<std::string>> names;
};

}  // namespace

std::vector<std::string> resourceVerbs(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& v : verbLetters) {
    // A generic verb is listed only when the resource has it. The actions that follow are added
    // without any check.
    if (r.has(v.verb)) {
      out.emplace_back(v.word);
    }
  }
  for (const auto& a : r.actions) {
    out.emplace_back(a.name);
  }
  return out;
}

std::vector<std::string> resourceWords(const Resource& r) {
  std::vector<std::string> out{str(r.name)};
  for (auto a : r.aliases) {
    out.emplace_back(a);
  }
  return out;
}

// Dropping quotes keeps the text valid inside single-quoted shell strings. Replacing ':' keeps it
// from splitting zsh's 'name:description' pairs. For example, "logs: tail" becomes "logs - tail".
std::string shellSafe(std::string_view description) {
  std::string out;
  out.reserve(description.size());
  for (char c : description) {
    if (c == '\'') {
      continue;
    }
    if (c == ':') {
      out += " -";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render(std::string_view tmpl,
                   std::span<const std::pair<std::string_view, std::string>> values) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    // The earliest placeholder from here on; the first listed wins a tie.
    size_t best = std::string_view::npos;
    const std::pair<std::string_view, std::string>* hit = nullptr;
    for (const auto& kv : values) {
      // An empty key would match at every position, so it is never searched for.
      if (kv.first.empty()) {
        continue;
      }
      size_t at = tmpl.find(kv.first, pos);
      // find returns npos on a miss, so a key that is not found never beats a real hit. Because
      // the test is strict '<', a tie keeps the key listed first.
      if (at < best) {
        best = at;
        hit = &kv;
      }
    }
    if (hit == nullptr) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, best - pos));
    out += hit->second;
    // The scan resumes after the key, not after the inserted value. For example, "a@@X@@b" with
    // {"@@X@@","1"} copies "a", appends "1", resumes at "b", finds nothing more, and yields "a1b".
    pos = best + hit->first.size();
  }
  return out;
}

std::string zshCompletion(const CompletionTables& tables) {
  std::vector<std::string> commands, resources, verbs, subs;
  for (const auto& c : tables.commands) {
    // Each command becomes a quoted 'name:summary' entry for _describe. The summary goes through
    // shellSafe because a ':' in it would end the name part.
    commands.push_back("    '" + c.name + ":" + shellSafe(c.summary) + "'");
  }
  for (const auto& r : catalogue()) {
    resources.push_back("    '" + str(r.name) + ":" + shellSafe(r.path) + "'");
    // Each resource gets one arm of _vorlik_resource_verbs. The arm matches its name or any alias
    // and prints its verbs one per line.
    verbs.push_back("    (" + join(resourceWords(r), "|") + ") print -l " +
                    join(resourceVerbs(r), " ") + " ;;");
  }
  for (const auto& s : tables.subs) {
    // s.pattern holds the command's words joined by '|', which zsh's case accepts as alternatives.
    subs.push_back("        (" + s.pattern + ") _values 'subcommand' " + s.words + " ;;");
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"@@COMMANDS@@", block(commands)},      {"@@RESOURCES@@", block(resources)},
      {"@@RESOURCE_VERBS@@", block(verbs)},   {"@@SUBS@@", block(subs)},
      {"@@DEPLOY_FLAGS@@", zshDeployFlags()},
  };
  return render(zshTemplate, values);
}

std::string bashCompletion(const CompletionTables& tables) {
  std::vector<std::string> commands, resources, verbs, subs;
  for (const auto& c : tables.commands) {
    commands.emplace_back(c.name);
  }
  for (const auto& r : catalogue()) {
    auto words = resourceWords(r);
    // Aliases join the resource names so that compgen can complete either spelling as the first
    // word.
    resources.insert(resources.end(), words.begin(), words.end());
    verbs.push_back("    " + join(words, "|") + ") echo \"" + join(resourceVerbs(r), " ") +
                    "\" ;;");
  }
  for (const auto& s : tables.subs) {
    // The arm stores the sub-words in `subs`, and the compgen call after the case reads them.
    subs.push_back("    " + s.pattern + ") subs=\"" + s.words + "\" ;;");
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"@@COMMANDS@@", join(commands, " ")},   {"@@RESOURCES@@", join(resources, " ")},
      {"@@RESOURCE_VERBS@@", block(verbs)},    {"@@SUBS@@", block(subs)},
      {"@@DEPLOY_FLAGS@@", bashDeployFlags()},
  };
  return render(bashTemplate, values);
}

std::string fishCompletion(const CompletionTables& tables) {
  std::vector<std::string> lines;
  for (const auto& c : tables.commands) {
    lines.push_back(fishFirstWordLine(c.name, c.summary));
  }
  for (const auto& r : catalogue()) {
    lines.push_back(fishFirstWordLine(r.name, r.path));
  }
  // An empty line separates the first-word completions from the sub-word completions in the
  // emitted script.
  lines.emplace_back();
  for (const auto& s : tables.subs) {
    lines.push_back(fishSubcommandLine(replaceAll(s.pattern, '|', " "), s.words));
  }
  for (const auto& r : catalogue()) {
    lines.push_back(fishSubcommandLine(join(resourceWords(r), " "), join(resourceVerbs(r), " ")));
  }
  std::vector<std::string> flags;
  for (const DeployFlag& f : kDeployFlags) {
    // Each deploy flag is offered once deploy or redeploy has been seen. -r is added only for
    // flags that take a value.
    flags.push_back("complete -c vorlik -n '__fish_seen_subcommand_from deploy redeploy' -o " +
                    str(f.name) + (f.value.empty() ? "" : " -r") + " -d '" + shellSafe(f.help) +
                    "'");
  }
  const std::pair<std::string_view, std::string> values[] = {
      {"@@DEPLOY_FLAGS@@", block(flags)},
      {"@@COMPLETIONS@@", block(lines)},
  };
  return render(fishTemplate, values);
}

std::vector<std::string> appNameCandidates(std::string_view body) {
  // A field of the wrong type makes the whole answer undecodable, as it does for -app.
  auto apps = decodeAppList(body);
  if (!apps) {
    return {};
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const AppListEntry& app : *apps) {
    // For example, an entry with name "" and slug "web-1" offers "web-1". A later entry named
    // "web-1" is then skipped as repeated, because `taken` already holds it.
    std::string candidate = app.name.empty() ? app.slug : app.name;
    if (candidate.empty() || taken.contains(candidate) ||
        !re2::RE2::FullMatch(candidate, appNamePattern.get())) {
      continue;
    }
    taken.insert(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> fetchAppNames(Env& env) {
  // Any failure, including an error status that call reports, yields an empty list, so the shell
  // simply offers nothing.
  auto res = call(env, "GET", "/api/v1/apps");
  if (res.error) {
    return {};
  }
  return appNameCandidates(res.body);
}

AppListing awaitAppNames(std::function<std::vector<std::string>()> fetch,
                         std::chrono::milliseconds limit) {
  // Shared ownership keeps the slot alive when the wait times out and the detached task writes
  // into it later.
  auto slot = std::make_shared<ListingSlot>();
  try {
    std::thread([slot, fetch = std::move(fetch)] {
      auto names = fetch();
      // The store and the notify happen under the lock, so the waiter's predicate never reads a
      // list that is only half written.
      std::lock_guard lock(slot->mu);
      slot->names = std::move(names);
      slot->ready.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    // No task could start: nothing is running, and there are no names to offer.
    return {{}, true};
  }
  std::unique_lock lock(slot->mu);
  // The predicate covers spurious wakeups and also a task that finished before the wait began. On
  // timeout the result is marked unfinished and carries no names.
  if (!slot->ready.wait_for(lock, limit, [&] { return slot->names.has_value(); })) {
    return {{}, false};
  }
  return {std::move(*slot->names), true};
}

Status runCompletion(Env& env, std::span<const std::string> args, const CompletionTables& tables) {
  auto& out = env.term.out;
  // With no shell word the command prints its usage and returns no error.
  if (args.empty()) {
    out << "usage: vorlik completion zsh|bash|fish\n"
        << "\n"
        << "  zsh    vorlik completion zsh  > \"${fpath[1]}/_vorlik\"\n"
        << "  bash   vorlik completion bash > /usr/local/etc/bash_completion.d/vorlik\n"
        << "  fish   vorlik completion fish > ~/.config/fish/completions/vorlik.fish\n"
        << "\n"
        << "The emitted script carries its own install notes at the top.\n";
    return std::nullopt;
  }
  const std::string& shell = args[0];
  if (shell == "zsh") {
    out << zshCompletion(tables);
  } else if (shell == "bash") {
    out << bashCompletion(tables);
  } else if (shell == "fish") {
    out << fishCompletion(tables);
  } else if (shell == "__apps") {
    // Anything already printed must not wait in a buffer the exit below skips.
    out.flush();
    auto listing = awaitAppNames([&env] { return fetchAppNames(env); },
                                 shortenedWait(env, "VORLIK_COMPLETION_WAIT_MS", kAppListingLimit));
    if (!listing.finished) {
      // The listing task still runs and uses `env`, its streams and the HTTP
      // client. Returning would let main destroy them and run static
      // destructors under it, so end the process here without waiting for the
      // task. Standard output now belongs to the task (the first-run
      // questions flush themselves), so it is not touched from here.
      _exit(0);
    }
    // One name per line, which is the shape zsh's (f) split, bash's word list and fish's -a all
    // read.
    for (const auto& name : listing.names) {
      out << name << "\n";
    }
  } else {
    // Any other word, including a misspelled shell, returns an error naming the three supported
    // shells.
    return Error("unknown shell " + quote(shell) + " — try zsh, bash or fish");
  }
  return std::nullopt;
}

}  // namespace vorlik
