#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "completion/completion.h"
#include "core/env.h"

namespace vorlik {

// Runs one command; runMain turns what it returns into the exit status through reportError.
using Handler = Status (*)(Env&, Args);

// One built-in command: everything dispatch, the usage screen, the completion scripts and the
// update check need to know about it.
struct CommandRow {
  // The words that select it; the first is its name in the completion scripts.
  std::vector<std::string_view> words{};
  // Heading of the usage screen it is listed under; empty when the screen leaves it out.
  std::string_view group{};
  // Its lines on the usage screen, as printed (without the line break).
  std::vector<std::string_view> usageLines{};
  // Its description in the completion scripts; empty when they do not offer it.
  std::string_view completionSummary{};
  // Words the completion scripts offer after it, space-separated; empty for none.
  std::string_view subWords{};
  // Position of its sub-word arm in the completion scripts (1 first; 0 without sub-words).
  int subWordsOrder = 0;
  // True when it runs without the update check (help, version and completion must work on an
  // out-of-date build).
  bool updateExempt = false;
  // Spellings of global options that it reads itself after its word (`logs -f` follows);
  // there they stay among its arguments instead of setting the option.
  std::vector<std::string_view> ownWords{};
  // Where its handler parses a flag set that answers -h with the flag listing: "" right after
  // the command word, or a sub-word such as "add". Elsewhere -h prints its usage lines.
  std::vector<std::string_view> flagSets{};
  // Its own flags as the manual page lists them under it: the flag with its value, then what it
  // does. The usage screen leaves them out.
  std::vector<std::pair<std::string_view, std::string_view>> manFlags{};
  // Reachable by its words but listed nowhere: not on the usage screen, in the completion scripts
  // or in the manual page.
  bool hidden = false;
  // What runs; nullptr for a word the scripts offer that this build does not serve, which then
  // ends as an unknown command.
  Handler run = nullptr;
};

// Every built-in command, in the completion scripts' order.
std::span<const CommandRow> commandRegistry();

// The row whose words hold `word` exactly and that has a handler; nullptr otherwise.
const CommandRow* findCommand(std::string_view word);

// True when the update check leaves the command word alone.
bool isUpdateExempt(std::string_view word);

// The command and sub-word lists of the completion scripts, read from the registry.
CompletionTables completionTables();

// One global option: taken out of the command line wherever it stands, before dispatch.
struct GlobalOptionRow {
  // Its spellings; the first is the one the usage screen shows.
  std::vector<std::string_view> spellings{};
  // The value it takes, as the usage screen names it; empty for a switch.
  std::string_view argument{};
  // What it does, one sentence.
  std::string_view meaning{};
};

// The global options, in the usage screen's order.
std::span<const GlobalOptionRow> globalOptions();

// The usage screen's heading order; the resource names go before the last heading.
inline constexpr std::string_view kUsageGroups[] = {"Account", "Ship", "Configure",
                                                    "Anything else"};

}  // namespace vorlik
