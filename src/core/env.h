#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/outcome.h"
#include "util/cancel.h"
#include "util/errors.h"
#include "util/http.h"
#include "util/interrupt.h"
#include "util/machine.h"
#include "util/paths.h"

namespace vorlik {

// The words after a command's word.
using Args = std::span<const std::string>;

// The four global options, fixed before dispatch and read-only afterwards.
struct GlobalOptions {
  bool jsonOutput = false;
  bool assumeYes = false;
  std::string appOverride;
  std::string projectOverride;
};

// Colour escape strings; all empty when colour is off.
struct Colours {
  std::string bold, dim, red, green, yellow, cyan, reset;
  static Colours on();
  static Colours off() { return {}; }
};

// Standard streams and what is known about them.
struct Terminal {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdinIsTerminal = false;
  bool stdoutIsTerminal = false;
  Colours colours;
  bool stderrIsTerminal = false;
};

// Wall clock and sleeps that the run's cancellation (Ctrl+C on the command line) cuts short.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Sleeps for `d`; false when the run was cancelled before or while waiting.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
};

// Opens URLs in the user's browser.
class Browser {
 public:
  virtual ~Browser() = default;
  // Starts the opener without waiting; false when this machine has no browser to open.
  virtual bool open(const std::string& url) = 0;
};

// Everything a run takes from outside; main builds the real ones, tests build fakes. The last
// three default to this process and machine, so only a test that pins them sets them.
struct Deps {
  Terminal& term;
  HttpClient& http;
  Clock& clock;
  Browser& browser;
  // Reads an environment variable; empty when unset.
  std::function<std::string(const std::string&)> getenv;
  // The directory a command acts in, absolute; the error reads "working directory: …".
  std::function<Result<std::string>()> workingDirectory = processWorkingDirectory;
  // This machine's name as others should see it; empty when unknown.
  std::function<std::string()> hostName = systemHostName;
  // Fills the span with unpredictable bytes (sign-in state, upload boundaries).
  std::function<Status(std::span<unsigned char>)> randomBytes = systemRandomBytes;
  // What cancels this run: Ctrl+C's token on the command line, a call's own in a server that
  // runs several at once. The clock's sleeps end on the same token.
  CancelToken cancel = interruptToken();
};

// Hooks another front end sets to follow a long run (a deploy) as it goes; each may be empty.
// They are called on the run's own thread.
struct RunObserver {
  // A numbered step started (`message` its title) or recorded a line under step `step`.
  std::function<void(int step, int total, std::string_view message)> onStep;
  // Bytes of an upload sent so far, of `total`.
  std::function<void(uint64_t sent, uint64_t total)> onUpload;
  // A new line of the build's log.
  std::function<void(std::string_view line)> onBuildLog;
  // A line of the app's container output the run read (to explain why it does not stay up).
  std::function<void(std::string_view line)> onAppLog;
  // The app's public URL, once read.
  std::function<void(std::string_view url)> onLiveURL;
  // The control plane accepted the build (or the rollout) of app `appID`, named `name` (empty
  // when the run does not know it); `build` is the build's reference, empty when there is none.
  // What follows is watching.
  std::function<void(std::string_view appID, std::string_view name, std::string_view build)>
      onAccepted;
  // A numbered step started (a step's lines come to onCheck; onStep hears both).
  std::function<void(int step, int total, std::string_view title)> onStepStart;
  // A line under step `step`: its level word ("ok", "warn" …), its text and its explanation
  // (empty when none).
  std::function<void(int step, std::string_view level, std::string_view text,
                     std::string_view detail)>
      onCheck;
  // A run over several apps moved on to the app listed as `app`; empty once past the last.
  std::function<void(std::string_view app)> onApp;
  // The run came to its end: what it came to, once, after everything else.
  std::function<void(const RunEnd& end)> onEnd;
};

// What one run computes: the options fixed before dispatch, then what is loaded or resolved on
// first use. Sign-in, account switching and logout replace or clear what was resolved.
struct RunState {
  GlobalOptions options{};
  // Configuration in force for this run (filled on first use).
  std::optional<GlobalConfig> configInForce{};
  // The folder this run acts in and its link, read once: set where the run starts in a folder of
  // its own (a deploy of a folder, a server's call), else on first use from the working
  // directory.
  std::optional<ProjectContext> project{};
  // Project id resolved in this run (empty until found).
  std::string resolvedProject{};
  // The account's identity answered without a usable default project: not asked again this run.
  bool noDefaultProject = false;
  // True while requests sent through the Env are abandoned as soon as the run is cancelled:
  // while a watch or the status view catches Ctrl+C, and for the whole of a server's call.
  bool abandonOnInterrupt = false;
  // Followers of this run's progress; none for a run on the command line.
  const RunObserver* observer = nullptr;
};

// What every command receives: the outside dependencies and the state of this run.
struct Env : Deps, RunState {
  explicit Env(Deps deps, RunState state = {})
      : Deps(std::move(deps)), RunState(std::move(state)) {}

  const Colours& colours() const { return term.colours; }
  // The token a request sent now carries: the run's while requests are abandoned on cancel,
  // else one that never fires.
  CancelToken requestCancel() const { return abandonOnInterrupt ? cancel : CancelToken(); }
};

}  // namespace vorlik
