#include "core/exit_codes.h"

namespace vorlik {

const Sentinel errNotSignedIn{"not signed in"};
const Sentinel errUnreachable{"control plane unreachable"};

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
