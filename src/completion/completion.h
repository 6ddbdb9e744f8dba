#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "resources/catalogue.h"
#include "util/errors.h"

namespace vorlik {

// A built-in command as the scripts offer it.
struct CompletionCommand {
  std::string name;
  std::string summary;
};

// Words offered after a built-in command: its words joined by "|", and the sub-words.
struct CompletionSub {
  std::string pattern;
  std::string words;
};

// The built-in commands and their sub-words, in the order the scripts list them.
struct CompletionTables {
  std::vector<CompletionCommand> commands;
  std::vector<CompletionSub> subs;
};

// Runs `vorlik completion`: the usage, a script for zsh, bash or fish, or the
// hidden app-name listing "__apps". `args` are the words after "completion".
Status runCompletion(Env& env, std::span<const std::string> args, const CompletionTables& tables);

// The full zsh completion script.
std::string zshCompletion(const CompletionTables& tables);
// The full bash completion script.
std::string bashCompletion(const CompletionTables& tables);
// The full fish completion script.
std::string fishCompletion(const CompletionTables& tables);

// Outcome of waiting for a background listing.
struct AppListing {
  std::vector<std::string> names;
  // False when the time ran out with the task still running.
  bool finished = false;
};

// Runs `fetch` on a detached task and waits at most `limit` for its list.
// The task hands its list over a one-slot channel, so a task that finishes
// after the wait never blocks; whatever `fetch` captures must outlive it.
AppListing awaitAppNames(std::function<std::vector<std::string>()> fetch,
                         std::chrono::milliseconds limit);

// Asks the control plane for the apps (quietly) and picks the names to offer;
// empty on any failure.
std::vector<std::string> fetchAppNames(Env& env);

// The names to offer from a GET /api/v1/apps answer: name, or slug when the
// name is empty; empty, repeated and malformed names skipped. Empty when the
// answer does not decode.
std::vector<std::string> appNameCandidates(std::string_view body);

// The completion words of a resource: its generic verbs in verbLetters order,
// then its action names.
std::vector<std::string> resourceVerbs(const Resource& r);

// The resource's name followed by its aliases.
std::vector<std::string> resourceWords(const Resource& r);

// `description` with every "'" removed and every ":" turned into " -".
std::string shellSafe(std::string_view description);

// `tmpl` with every placeholder replaced by its value in one pass; inserted
// text is never searched for placeholders again.
std::string render(std::string_view tmpl,
                   std::span<const std::pair<std::string_view, std::string>> values);

}  // namespace vorlik
