#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "util/errors.h"

namespace vorlik {

// A malformed flag: the error's text is the parser's message and the listing (ending in a line
// break), its exit status 2.
extern const Sentinel errBadFlags;

// How parsing went when no flag was malformed.
enum class FlagsParsed { Ok, HelpAsked };

// A command's options after its words, or the listing to show when -h/-help asked for it.
template <typename Options>
struct ParsedArgs {
  Options options{};
  // Non-empty when help was asked for: printed on standard error instead of running (exit 0).
  std::string help{};
};

// Writes the listing to `err` when help was asked for, and then says the command is done.
template <typename Options>
bool showHelp(const ParsedArgs<Options>& parsed, std::ostream& err) {
  if (parsed.help.empty()) {
    return false;
  }
  err << parsed.help;
  return true;
}

// A named set of sub-command flags, parsed the way the platform's flag
// parser does: one or two dashes, a value as the next word or after "=",
// stopping at the first word that is not a flag (or after "--").
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a string flag and returns where its value lives. A word in backquotes in `usage`
  // names the value in the listing ("-timeout DURATION"), as the platform's parser does.
  std::string& stringFlag(const std::string& name, std::string def, std::string usage);
  // Defines a boolean flag and returns where its value lives.
  bool& boolFlag(const std::string& name, bool def, std::string usage);

  // Parses `args`, writing nothing: HelpAsked on -h/-help (before any value is trusted), an
  // errBadFlags error on a malformed flag.
  Result<FlagsParsed> parse(std::span<const std::string> args);

  // A malformed value found after parsing, as parse reports one: `message`, then the listing;
  // exit status 2.
  Error usageError(const std::string& message) const;

  // Words left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of NAME:" and every flag with its help text and default.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string stringValue;
    bool boolValue = false;
    std::string def;
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the listing is
  std::vector<std::string> rest_;
};

}  // namespace vorlik
