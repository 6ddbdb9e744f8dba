/*
 * Builds errors that carry a cause, a sentinel or an exit code, and maps an error to a process
 * exit status and a one-line remedy. withCause and coded keep the inner error as a shared cause,
 * so is() and exitCodeFor walk the chain from the outermost error inward.
 */
#include "core/errors.h"

namespace vorlik {

const Sentinel errNotSignedIn{"not signed in"};
const Sentinel errUnreachable{"control plane unreachable"};

Error Error::withCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// The sentinel is matched by its address, not its text, so two sentinels with the same words are
// still told apart.
Error Error::of(const Sentinel& s) {
  Error e(s.text);
  e.sentinel_ = &s;
  return e;
}

// The outer error copies the inner text, so the message reads the same while the code sits on top.
Error Error::coded(int code, Error err) {
  Error e(err.text());
  e.code_ = code;
  e.cause_ = std::make_shared<const Error>(std::move(err));
  return e;
}

bool Error::is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sentinel_ == &s) {
      return true;
    }
  }
  return false;
}

Error fail(int code, Error err) {
  return Error::coded(code, std::move(err));
}

Error wrap(const std::string& prefix, Error err) {
  std::string text = prefix + ": " + err.text();
  return Error::withCause(std::move(text), std::move(err));
}

// The first nonzero code wins, outer before inner: fail(4, fail(5, e)) gives 4. Sentinels count
// only when no layer carries a code.
int exitCodeFor(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code() != 0) {
      return e->code();
    }
  }
  if (err.is(errNotSignedIn)) {
    return 2;
  }
  if (err.is(errUnreachable)) {
    return 3;
  }
  return 1;
}

int exitCodeFor(const std::optional<Error>& err) {
  return err ? exitCodeFor(*err) : 0;
}

// Only codes 2 to 6 have a remedy; 1 and any other code give an empty string.
std::string remedyFor(int code) {
  switch (code) {
    case 2:
      return "run `vorlik login` (opens a browser; needs a human), or set VORLIK_API_URL and "
             "VORLIK_API_TOKEN for a headless run";
    case 3:
      return "check the api_url in ~/.vorlik/config and that the control plane is up: `vorlik api "
             "GET /health`";
    case 4:
      return "read the build output above, fix the Dockerfile or the code it names, then run "
             "`vorlik deploy` again";
    case 5:
      return "run `vorlik logs` to see why the container exited, and check the app listens on the "
             "port the Dockerfile EXPOSEs, bound to 0.0.0.0";
    case 6:
      return "run `vorlik doctor` in the project directory to see what is missing";
    default:
      return "";
  }
}

}  // namespace vorlik
