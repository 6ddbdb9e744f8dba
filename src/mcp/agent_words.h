#pragma once

#include <string>
#include <string_view>

// Failures as an agent reads them: the command line's hints ("pass -app NAME_OR_ID", "run
// `vorlik logs`") name flags and commands an agent does not have, so they are told in the tools'
// own words, and every failure that has a remedy carries it.
namespace vorlik {

// A failure's text and its one-line remedy, worded for an agent.
struct AgentFailure {
  std::string error;
  std::string next;
};

// The remedy of exit status `code` in the tools' words; empty for a status without one.
std::string agentRemedy(int code);

// `error` (as the command line words it) with exit status `code`: command-line hints rewritten
// in the tools' words, and `next` the remedy of the text when it has one, else of the status.
AgentFailure agentFailure(std::string_view error, int code);

}  // namespace vorlik
