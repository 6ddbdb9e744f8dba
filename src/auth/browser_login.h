#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/loopback_server.h"
#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// What the callback hands to the waiting command: a token, or only an error.
struct LoginResult {
  std::string token;
  std::string apiURL;
  std::string projectID;
  Status err;
};

// A channel with room for one result. The first callback claims it before answering, so
// no later callback can tell its browser it succeeded; only the claimer delivers.
class HandoffSlot {
 public:
  // True for the first caller only.
  bool claim();
  // Hands over the claimed result.
  void deliver(LoginResult r);
  // Takes the result out, if one was delivered.
  std::optional<LoginResult> take();

 private:
  std::mutex mu_;
  std::optional<LoginResult> value_;
  bool claimed_ = false;
};

// Signs in through the web console with a loopback hand-off; falls back to device-code
// sign-in when no browser can be opened. `apiFlag` is the -api value, possibly empty.
Status runLogin(Env& env, const std::string& apiFlag);

// The web console for an API URL: the default console for an empty, default or unparsable
// URL; otherwise its scheme, user information, host without a leading "api." and port.
std::string consoleFor(const Env& env, std::string_view apiURL);

// A fresh state value: 32 lowercase hex digits from 16 bytes of the Env's random source.
Result<std::string> randomState(const Env& env);

// The page opened in the browser: console base + "/cli/auth" with callback, state and host.
std::string signInURL(std::string_view consoleBase, std::string_view callbackURL,
                      std::string_view state, std::string_view host);

// The machine's host name; "unknown machine" when the system gives none.
std::string hostLabel(const Env& env);

// The answer page: an HTML document with the heading and body inserted as markup.
std::string answerPage(std::string_view heading, std::string_view body);
// The answer page as an HTML answer with `status`.
LoopbackAnswer writeDone(int status, std::string_view heading, std::string_view body);

// The answer to one "/callback" request and the result it hands over.
struct CallbackOutcome {
  LoopbackAnswer page;
  LoginResult result;
};
CallbackOutcome handleCallback(const LoopbackRequest& req, std::string_view expectedState);

// The 404 page of every other path.
LoopbackAnswer notFoundPage();

}  // namespace vorlik
