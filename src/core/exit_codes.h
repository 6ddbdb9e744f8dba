#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace vorlik {

// The exit statuses; each failure kind is told apart by scripts.
enum class ExitCode : int {
  Ok = 0,
  Failure = 1,        // any other failure
  NotSignedIn = 2,    // not signed in, or the token was refused
  Unreachable = 3,    // the control plane is out of reach, or its gateway refused the request
  BuildFailed = 4,    // the image build failed
  AppDown = 5,        // the app was built but does not stay up
  NotInShape = 6,     // the project or the upload is not in shape; also an out-of-date program
  NotLive = 7,        // a strict deploy that was not confirmed live
  Interrupted = 130,  // a strict deploy stopped by Ctrl+C while watching
};

// One exit status and what it tells a script.
struct ExitStatusRow {
  ExitCode code;
  std::string_view meaning;
};

// Every exit status, in numeric order.
std::span<const ExitStatusRow> exitStatusTable();

// The process exit status of `code`.
constexpr int exitStatus(ExitCode code) {
  return static_cast<int>(code);
}

// Wraps `err` with `code`; the text is unchanged.
Error fail(ExitCode code, Error err);

// "not signed in"
extern const Sentinel errNotSignedIn;
// "control plane unreachable"
extern const Sentinel errUnreachable;

// A failure whose message the command has already printed: only its exit status (1) is left.
extern const Sentinel errShown;

// The exit status for an error: the first code from the outside in, then the
// sentinels (2, 3), else 1.
int exitCodeFor(const Error& err);
int exitCodeFor(const std::optional<Error>& err);
// The one-line remedy for exit codes 2 to 7, empty otherwise.
std::string remedyFor(int code);

}  // namespace vorlik
