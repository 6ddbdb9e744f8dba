#include "mcp/call_env.h"

namespace vorlik {

CallScope::CallScope(const ToolHost& host, const ToolCall& call, std::string folder)
    : term_{in_, out_, err_, false, false, Colours::off(), false},
      clock_(call.cancel),
      env_(Deps{.term = term_,
                .http = host.http,
                .clock = clock_,
                .browser = browser_,
                .getenv = host.getenv,
                .workingDirectory = [folder = std::move(folder)]() -> Result<std::string> {
                  return folder;
                },
                .hostName = host.hostName,
                .randomBytes = host.randomBytes,
                .cancel = call.cancel},
           RunState{.options = host.defaults}) {
  // Offers are declined as under -json, and nothing waits for an answer on a terminal.
  env_.options.jsonOutput = true;
  env_.options.assumeYes = false;
  // The call's folder and its link, read once as the call starts.
  env_.project = projectContextIn(env_.workingDirectory().value_or(""));
  // Every request of the call ends as soon as the call is cancelled.
  env_.abandonOnInterrupt = true;
}

}  // namespace vorlik
