#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/flags.h"

namespace vorlik {

// How a deploy ended: exactly one of these, decided where the run ends and never read back from
// its printed text.
enum class Outcome {
  Live,           // the URL answered, or an internal-only app has a ready replica
  Detached,       // the build was accepted and the run returned without watching
  BuildFailed,    // the build's status is "failed"
  Crashed,        // the rollout reports the container exiting
  NotReady,       // no ready replica before the deadline
  UrlError,       // the URL answered 500 or more (or the health path 400 or more) every time
  NoAnswer,       // the URL never answered
  NoUrl,          // neither URL nor internal endpoint after a ready replica
  StillBuilding,  // the build watch's deadline passed
  Interrupted,    // Ctrl+C (or a cancelled call) while watching
  Failed,         // any other error
};

// The outcome's name in events and results: "live", "url_error" …
std::string_view outcomeName(Outcome o);
// The outcome a name stands for; none for a name that is no outcome.
std::optional<Outcome> outcomeNamed(std::string_view name);
// True for live and detached: the outcomes a strict run ends with 0.
bool outcomeConfirmed(Outcome o);
// The exit status a strict run ends with: 0 for live and detached, 4, 5, 7, 130 by kind, and
// `errorCode` (the error's own status) for failed.
int strictExitCode(Outcome o, int errorCode);

// What a run came to, as the command line reports it and an observer hears it at the end.
struct RunEnd {
  Outcome outcome = Outcome::Failed;
  bool ok = false;
  // The exit status the command line ends with.
  int exitCode = 0;
  // The app deployed to (set once created or read from the link) and its name.
  std::string appID{};
  std::string name{};
  // The public URL, when the run got as far as reading it.
  std::string url{};
  // The error's text and its one-line remedy; empty on success.
  std::string error{};
  std::string next{};
  // The title of the known failure cause the run matched; empty when none did.
  std::string cause{};
  // Why the run is not confirmed live ("the URL answered HTTP 502 six times"); empty when live.
  std::string why{};
};

// The error a -strict run ends with: none for live and detached, `err` itself for a failure,
// else one naming the outcome with its exit status ("not live: the URL did not answer
// (no_answer)"); a build failure or crash keeps its own error and status inside.
Status strictStatus(Outcome o, std::string_view why, Status err);

// The flags that decide how a deploy's outcome is told: -strict, -detach, -timeout, -health and
// -events, as the deploy commands share them.
struct OutcomeFlags {
  bool strict = false;
  bool detach = false;
  bool events = false;
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string healthPath{};
  // True when the flags ask for the run to be watched to its end: -strict, -timeout or -health
  // without -detach (for the commands that do not watch otherwise).
  bool asksToWatch() const { return !detach && (strict || timeout || !healthPath.empty()); }
};

// Defines the outcome flags on a flag set; read() checks and returns their values after parsing.
class OutcomeFlagSet {
 public:
  OutcomeFlagSet(FlagSet& flags, const std::string& strictHelp);
  // The values parsed; a malformed -timeout (not a positive duration such as 90s) or -health (no
  // path starting with "/", or a control character in it) is the flag set's usage error.
  Result<OutcomeFlags> read() const;

 private:
  FlagSet& flags_;
  bool& strict_;
  bool& detach_;
  std::string& timeout_;
  std::string& health_;
  bool& events_;
};

}  // namespace vorlik
