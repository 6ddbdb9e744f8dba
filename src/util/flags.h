#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace vorlik {

// A named set of sub-command flags, parsed the way the platform's flag
// parser does: one or two dashes, a value as the next word or after "=",
// stopping at the first word that is not a flag (or after "--").
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a string flag and returns where its value lives.
  std::string& stringFlag(const std::string& name, std::string def, std::string usage);
  // Defines a boolean flag and returns where its value lives.
  bool& boolFlag(const std::string& name, bool def, std::string usage);

  // Parses `args`. On a malformed flag writes the parser's message and the
  // listing to `err` and returns 2; on -h/-help writes the listing and
  // returns 0; on success returns -1.
  int parse(std::span<const std::string> args, std::ostream& err);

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
