/*
 * Parses a command's flags and turns a help request into printed usage plus a stop signal for the
 * caller.
 */
#include "core/command_flags.h"

#include <ostream>

namespace vorlik {

Result<bool> parseCommandFlags(Env& env, FlagSet& flags, Args args) {
  auto parsed = flags.parse(args);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  if (*parsed == FlagsParsed::HelpAsked) {
    env.term.err << flags.usage();
    return false;
  }
  return true;
}

}  // namespace vorlik
