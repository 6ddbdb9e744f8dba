/*
 * Defines flags into an ordered map, parses argument words against it as the platform's flag
 * parser does, and renders the listing carried by every usage error. Definitions return references
 * to the stored values, which parse updates in place; std::map keeps those references valid as
 * more flags are added.
 */
#include "util/flags.h"

#include "util/text.h"

namespace vorlik {

const Sentinel errBadFlags{"malformed flag"};

namespace {

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Defining a name again replaces its kind, default and help.
std::string& FlagSet::stringFlag(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.isBool = false;
  f.stringValue = def;
  f.def = std::move(def);
  f.usage = std::move(usage);
  return f.stringValue;
}

bool& FlagSet::boolFlag(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.isBool = true;
  f.boolValue = def;
  f.def = def ? "true" : "false";
  f.usage = std::move(usage);
  return f.boolValue;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string help = f.usage;
    std::string kind = f.isBool ? "" : "string";
    if (size_t open = help.find('`'); open != std::string::npos) {
      if (size_t close = help.find('`', open + 1); close != std::string::npos) {
        kind = help.substr(open + 1, close - open - 1);
        help.erase(close, 1);
        help.erase(open, 1);
      }
    }
    if (!kind.empty()) {
      line += " " + kind;
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Later help lines get the same indent; p skips the six inserted characters so the new newline
    // is not replaced again.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    // A boolean default is shown only when true, a string default only when non-empty, and quoted.
    if (f.isBool ? f.def != "false" : !f.def.empty()) {
      line += f.isBool ? " (default " + f.def + ")" : " (default " + quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

namespace {

// Sets a boolean flag: true when no value is given, else the value parsed. The error text when
// the value does not parse, else empty.
std::string setBool(bool& out, bool hasValue, const std::string& value, const std::string& name) {
  if (!hasValue) {
    out = true;
    return "";
  }
  if (!parseBool(value, out)) {
    return "invalid boolean value " + quote(value) + " for -" + name + ": parse error";
  }
  return "";
}

}  // namespace

Error FlagSet::usageError(const std::string& message) const {
  // The sentinel sits beneath the message so is(errBadFlags) finds it, and the coded layer carries
  // status 2.
  return Error::coded(2, Error::withCause(message + "\n" + usage(), Error::of(errBadFlags)));
}

Result<FlagsParsed> FlagSet::parse(std::span<const std::string> args) {
  size_t i = 0;
  auto failWith = [&](const std::string& msg) -> Result<FlagsParsed> {
    return std::unexpected(usageError(msg));
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' ends the flags and stays in rest.
    if (s.size() < 2 || s[0] != '-') {
      break;
    }
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help ask for help only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        return FlagsParsed::HelpAsked;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next word: "-v false" sets v true and leaves "false" as the first
    // rest word.
    if (f.isBool) {
      if (auto bad = setBool(f.boolValue, hasValue, value, name); !bad.empty()) {
        return failWith(bad);
      }
      continue;
    }
    // A string flag takes the next word even when it starts with '-', so "-name -x" sets name to
    // "-x"; a repeated flag keeps its last value.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      return failWith("flag needs an argument: -" + name);
    }
    f.stringValue = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return FlagsParsed::Ok;
}

}  // namespace vorlik
