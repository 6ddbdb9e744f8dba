#include "cli/dispatch.h"

#include <algorithm>
#include <ostream>

#include "cli/registry.h"
#include "core/exit_codes.h"
#include "core/terminal.h"
#include "resources/catalogue.h"
#include "resources/runner.h"
#include "update/update_check.h"
#include "util/flags.h"

namespace vorlik {
namespace {

// The value of -app/-project: the next word, or the text after "=".
bool takeOption(std::span<const std::string> words, size_t& i, std::string_view name,
                std::string& value) {
  const std::string& w = words[i];
  for (std::string_view dashes : {"-", "--"}) {
    std::string flag = std::string(dashes) + std::string(name);
    if (w == flag) {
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

std::vector<std::string> extractGlobalFlags(std::span<const std::string> words, GlobalOptions& opts,
                                            std::span<const std::string_view> keep) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!out.empty() && std::ranges::find(keep, w) != keep.end()) {
      out.push_back(w);
      continue;
    }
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
  // The catalogue's names, five to a line, under their own heading.
  auto resourceLines = [&] {
    std::string s =
        heading("Resources — each takes list/get/create/update/delete plus its own verbs");
    auto rows = catalogue();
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
    return s;
  };
  std::string s = c.bold + "vorlik" + c.reset + " — your whole cloud from the terminal\n";
  for (std::string_view group : kUsageGroups) {
    if (group == kUsageGroups[std::size(kUsageGroups) - 1]) {
      s += resourceLines();
    }
    s += heading(group);
    for (const CommandRow& row : commandRegistry()) {
      if (row.group != group || row.hidden) {
        continue;
      }
      for (std::string_view line : row.usageLines) {
        s += std::string(line) + "\n";
      }
    }
  }
  std::string flags;
  for (const GlobalOptionRow& opt : globalOptions()) {
    flags += (flags.empty() ? "" : "  ") + std::string(opt.spellings.front());
    if (!opt.argument.empty()) {
      flags += " " + std::string(opt.argument);
    }
  }
  s += "\n" + c.dim + "Global flags: " + flags + c.reset + "\n";
  return s;
}

void printUsage(Env& env) {
  env.term.out << usageText(env.colours());
}

int reportError(Env& env, const Status& err) {
  if (!err) {
    return 0;
  }
  int code = exitCodeFor(*err);
  if (err->is(errShown)) {
    return code;
  }
  // The parser's message and the flag listing, as they are: no remedy applies.
  if (err->is(errBadFlags)) {
    env.term.err << err->text();
    return code;
  }
  // Error texts carry what the control plane said: a terminal shows it rather than obeys it.
  env.term.err << shownErr(env, err->text(), true) << "\n";
  std::string remedy = remedyFor(code);
  if (!remedy.empty()) {
    env.term.err << "\nnext: " << remedy << "\n";
  }
  return code;
}

namespace {

bool isHelpWord(std::string_view w) {
  return w == "-h" || w == "-help" || w == "--help";
}

// True when a help word follows the command word (not as the value of -project).
bool asksForHelp(std::span<const std::string> words) {
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-project") {
      ++i;
    } else if (isHelpWord(words[i])) {
      return true;
    }
  }
  return false;
}

// The help of the command `words` names, without running it: its flag listing where its
// handler has a flag set there, else its usage lines, or the resource help of a catalogue
// kind. nullopt when the word names nothing.
std::optional<Status> runCommandHelp(Env& env, std::span<const std::string> words) {
  const std::string& word = words[0];
  if (const CommandRow* row = findCommand(word)) {
    std::string sub = words.size() > 1 ? words[1] : "";
    for (std::string_view at : row->flagSets) {
      if (at.empty() || at == sub) {
        // Only the help word reaches the flag set, so nothing else can act.
        std::vector<std::string> ask;
        if (!at.empty()) {
          ask.push_back(sub);
        }
        ask.push_back("-h");
        return row->run(env, ask);
      }
    }
    if (row->usageLines.empty()) {
      printUsage(env);
      return Status{};
    }
    for (std::string_view line : row->usageLines) {
      env.term.out << line << "\n";
    }
    return Status{};
  }
  if (const Resource* row = findResource(word)) {
    printResourceHelp(env, *row);
    return Status{};
  }
  return std::nullopt;
}

// Runs the command line `words` (global options taken out of `argv`): help, the update check,
// then the command or resource it names.
Status runWords(Env& env, std::span<const std::string> argv, std::vector<std::string> words) {
  if (words.empty()) {
    printUsage(env);
    return Error::of(errShown);
  }
  const std::string word = words[0];
  // Help never acts, whatever the command: no request, no file written.
  if (asksForHelp(words)) {
    if (auto status = runCommandHelp(env, words)) {
      return *status;
    }
  }
  if (!isUpdateExempt(word)) {
    if (auto refused = enforceLatest(env)) {
      return Error::coded(*refused, Error::of(errShown));
    }
  }
  if (const CommandRow* row = findCommand(word)) {
    if (!row->ownWords.empty()) {
      env.options = GlobalOptions{};
      words = extractGlobalFlags(argv, env.options, row->ownWords);
    }
    return row->run(env, Args(words).subspan(1));
  }
  Args rest = Args(words).subspan(1);
  if (const Resource* row = findResource(word)) {
    return runResource(env, rest, *row);
  }
  env.term.out << "Unknown command: " << word << "\n";
  printUsage(env);
  return Error::of(errShown);
}

}  // namespace

int runMain(Env& env, std::span<const std::string> argv) {
  std::vector<std::string> words = extractGlobalFlags(argv, env.options);
  return reportError(env, runWords(env, argv, std::move(words)));
}

}  // namespace vorlik
