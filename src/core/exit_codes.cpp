/*
 * Maps errors to the ExitCode statuses that scripts tell apart, lists every status with what it
 * means, and gives a remedy line for each status that has one. fail stamps a code onto an error;
 * exitCodeFor reads the outermost stamped code, then falls back to the sign-in and reachability
 * sentinels, then to Failure.
 */
#include "core/exit_codes.h"

namespace vorlik {

const Sentinel errNotSignedIn{"not signed in"};
const Sentinel errUnreachable{"control plane unreachable"};
const Sentinel errShown{"already shown"};

// exitStatus turns the enum into its int, so the stored code is the plain process status.
Error fail(ExitCode code, Error err) {
  return Error::coded(exitStatus(code), std::move(err));
}

// wrap adds no code of its own, so wrap("x", fail(ExitCode::BuildFailed, e)) still yields 4 from
// the inner layer.
int exitCodeFor(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != 0) {
      return e->code();
    }
  }
  if (err.is(errNotSignedIn)) {
    return exitStatus(ExitCode::NotSignedIn);
  }
  if (err.is(errUnreachable)) {
    return exitStatus(ExitCode::Unreachable);
  }
  return exitStatus(ExitCode::Failure);
}

int exitCodeFor(const std::optional<Error>& err) {
  return err ? exitCodeFor(*err) : 0;
}

// The rows follow the enum's numeric order, with Interrupted (130) last; the function-local
// constexpr array lives for the whole program, so the returned span stays valid.
std::span<const ExitStatusRow> exitStatusTable() {
  static constexpr ExitStatusRow kRows[] = {
      {ExitCode::Ok, "success"},
      {ExitCode::Failure, "any other failure"},
      {ExitCode::NotSignedIn, "not signed in, or the token was refused"},
      {ExitCode::Unreachable,
       "the control plane is out of reach, or its gateway refused the request"},
      {ExitCode::BuildFailed, "the image build failed"},
      {ExitCode::AppDown, "the app was built but does not stay up"},
      {ExitCode::NotInShape,
       "the project or the upload is not in shape, or this program is out of date"},
      {ExitCode::NotLive, "deploy not confirmed live"},
      {ExitCode::Interrupted, "a strict deploy interrupted while watching"},
  };
  return kRows;
}

// The int is cast back to ExitCode; Ok, Failure, Interrupted and any int without a case reach
// default and give an empty remedy.
std::string remedyFor(int code) {
  switch (static_cast<ExitCode>(code)) {
    case ExitCode::NotSignedIn:
      return "run `vorlik login` (opens a browser; needs a human), or set VORLIK_API_URL and "
             "VORLIK_API_TOKEN for a headless run";
    case ExitCode::Unreachable:
      return "check the api_url in ~/.vorlik/config and that the control plane is up: `vorlik api "
             "GET /health`";
    case ExitCode::BuildFailed:
      return "read the build output above, fix the Dockerfile or the code it names, then run "
             "`vorlik deploy` again";
    case ExitCode::AppDown:
      return "run `vorlik logs` to see why the container exited, and check the app listens on the "
             "port the Dockerfile EXPOSEs, bound to 0.0.0.0";
    case ExitCode::NotInShape:
      return "run `vorlik doctor` in the project directory to see what is missing";
    case ExitCode::NotLive:
      return "run `vorlik status` to see where the rollout is, and `vorlik logs` for what the "
             "container printed";
    default:
      return "";
  }
}

}  // namespace vorlik
