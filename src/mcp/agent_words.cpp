#include "mcp/agent_words.h"

#include "core/exit_codes.h"

namespace vorlik {
namespace {

// A command-line text found in a failure, what an agent reads in its place, and the remedy it
// gives (empty: the exit status's).
struct Rewording {
  std::string_view cli;
  std::string_view agent;
  std::string_view next;
};

constexpr Rewording kRewordings[] = {
    {"no app in this directory — pass -app NAME_OR_ID, or run from a deployed project",
     "no app is linked to this folder",
     "pass argument \"app\" (an app's name or id), or a \"path\" to a folder deployed before"},
    {"not signed in — run `vorlik login`", "not signed in", ""},
    {"; pass -force to roll back to it all the same", "",
     "pass force: true with its id to roll back to it all the same"},
    {" (see `vorlik releases`)", "", "call releases to see the app's deployments and their ids"},
};

// Failures whose text is right as it is but which have a remedy of their own.
struct TextRemedy {
  std::string_view start;
  std::string_view next;
};

constexpr TextRemedy kTextRemedies[] = {
    {"no app named ", "call resource_get with kind \"apps\" to see the apps and their names"},
};

// The remedy of each exit status that has one, as the command line's but naming tools.
struct StatusRemedy {
  ExitCode code;
  std::string_view next;
};

constexpr StatusRemedy kStatusRemedies[] = {
    {ExitCode::NotSignedIn,
     "ask the user to run `vorlik login` in a terminal (it opens a browser), or to give this "
     "server VORLIK_API_URL and VORLIK_API_TOKEN in its environment"},
    {ExitCode::Unreachable,
     "check the api_url in ~/.vorlik/config and that the control plane is up: call api with "
     "method GET and path /health"},
    {ExitCode::BuildFailed,
     "read log_tail or the app's build-log resource, fix the Dockerfile or the code it names, "
     "then call deploy again"},
    {ExitCode::AppDown,
     "call logs to see why the container exited, and check the app listens on the port the "
     "Dockerfile EXPOSEs, bound to 0.0.0.0"},
    {ExitCode::NotInShape, "call doctor on the folder to see what is missing"},
    {ExitCode::NotLive,
     "call status to see where the rollout is, and logs for what the container printed"},
};

}  // namespace

std::string agentRemedy(int code) {
  for (const StatusRemedy& r : kStatusRemedies) {
    if (exitStatus(r.code) == code) {
      return std::string(r.next);
    }
  }
  return "";
}

AgentFailure agentFailure(std::string_view error, int code) {
  AgentFailure out{.error = std::string(error), .next = ""};
  for (const Rewording& r : kRewordings) {
    if (size_t at = out.error.find(r.cli); at != std::string::npos) {
      out.error.replace(at, r.cli.size(), r.agent);
      out.next = r.next;
      break;
    }
  }
  for (const TextRemedy& r : kTextRemedies) {
    if (out.next.empty() && out.error.find(r.start) != std::string::npos) {
      out.next = r.next;
    }
  }
  if (out.next.empty()) {
    out.next = agentRemedy(code);
  }
  return out;
}

}  // namespace vorlik
