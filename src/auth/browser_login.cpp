#include "auth/browser_login.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "auth/accounts.h"
#include "auth/device_login.h"
#include "auth/sign_in.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/fs.h"
#include "util/http.h"
#include "util/interrupt.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kConsolePagePath = "/cli/auth";
// Total time to wait for the browser before giving up.
constexpr auto kWaitLimit = std::chrono::minutes(5);
// How often the wait looks for a result; the clock's sleep ends at once on Ctrl+C.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// An inline stylesheet for every answer page, so a page needs no further request to the loopback
// server.
constexpr std::string_view kPageStyle =
    "html,body{height:100%;margin:0}"
    "body{background:#0e0e0d;color:#f2f1e8;display:grid;place-items:center;"
    "font-weight:400;font-size:15px;line-height:1.6;"
    "font-family:ui-sans-serif,system-ui,sans-serif}"
    ".card{text-align:center;max-width:380px;padding:40px 28px}"
    ".m{width:34px;height:34px;border-radius:9px;background:#C7FB76;color:#0e0e0d;"
    "display:grid;place-items:center;font-weight:700;font-size:18px;line-height:1;"
    "font-family:Georgia,serif;margin:0 auto 20px}"
    "h1{font-weight:400;font-size:22px;line-height:1.2;font-family:Georgia,serif;"
    "letter-spacing:-.02em;margin:0 0 10px}"
    "p{color:#9d9c92;font-size:14px;margin:0}"
    "code{font-weight:400;font-size:12.5px;font-family:ui-monospace,monospace;color:#D4A27F}";

// Follows URI scheme syntax: a letter, then letters, digits, '+', '-' or '.'. Example: "https"
// passes; "1http" and "ht tp" fail.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returns true to the first caller only: exchange sets the flag and returns its old value, all
// under the lock.
bool HandoffSlot::claim() {
  std::lock_guard lock(mu_);
  return !std::exchange(claimed_, true);
}

// Overwrites any value that has not been taken yet.
void HandoffSlot::deliver(LoginResult r) {
  std::lock_guard lock(mu_);
  value_ = std::move(r);
}

// Empties the slot as it reads, so each delivered result is taken only once.
std::optional<LoginResult> HandoffSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(value_, std::nullopt);
}

std::string consoleFor(const Env& env, std::string_view apiURL) {
  std::string url = dropTrailingSlash(trimSpace(apiURL));
  if (url.empty() || url == kDefaultControlPlaneURL) {
    return consoleURL(env);
  }
  // Any space, control byte (up to 0x20) or DEL anywhere in the URL rejects it.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return consoleURL(env);
    }
  }
  size_t sep = url.find("://");
  if (sep == std::string::npos || !validScheme(std::string_view(url).substr(0, sep))) {
    return consoleURL(env);
  }
  // Only the scheme is lowercased; the host keeps its case.
  std::string scheme = toLower(std::string_view(url).substr(0, sep));
  std::string_view rest = std::string_view(url).substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' splits userinfo from host, so an '@' inside a password stays in userinfo.
  size_t at = authority.rfind('@');
  std::string_view userinfo =
      at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A port, when given, is digits only (a bracketed IPv6 host has its own colons).
  size_t close = hostport.rfind(']');
  size_t colon = hostport.rfind(':');
  // A colon after the last ']' starts a port. Example: "host:8080" and "[::1]:8443" pass,
  // "host:80a" falls back, and "[::1]" alone has no port to check.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    for (char c : hostport.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return consoleURL(env);
      }
    }
  }
  // An empty host, or a port with no host such as ":8080", falls back.
  if (hostport.empty() || hostport.starts_with(':')) {
    return consoleURL(env);
  }
  if (hostport.starts_with("api.")) {
    hostport.remove_prefix(4);
  }
  return scheme + "://" + std::string(userinfo) + std::string(hostport);
}

// Encodes 16 random bytes as 32 lowercase hex digits, high nibble first; for example, byte 0xA5
// gives "a5". A failing random source is returned as an error.
Result<std::string> randomState(const Env& env) {
  unsigned char bytes[16];
  if (auto err = env.randomBytes(bytes)) {
    return std::unexpected(*err);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string signInURL(std::string_view consoleBase, std::string_view callbackURL,
                      std::string_view state, std::string_view host) {
  // The callback and host are query-escaped; the state is added as it is, since randomState makes
  // it from hex digits only.
  return std::string(consoleBase) + std::string(kConsolePagePath) +
         "?callback=" + queryEscape(callbackURL) + "&state=" + std::string(state) +
         "&host=" + queryEscape(host);
}

std::string hostLabel(const Env& env) {
  std::string name = env.hostName();
  return name.empty() ? "unknown machine" : name;
}

// The heading and body go into the HTML unescaped, so callers pass fixed markup such as <code>
// tags.
std::string answerPage(std::string_view heading, std::string_view body) {
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>vorlik CLI</title>";
  page += "<style>";
  page += kPageStyle;
  page += "</style></head>\n<body><div class=\"card\"><div class=\"m\">V</div><h1>";
  page += heading;
  page += "</h1><p>";
  page += body;
  page += "</p></div></body></html>\n";
  return page;
}

LoopbackAnswer writeDone(int status, std::string_view heading, std::string_view body) {
  // afterSent starts out null; routeCallback sets it on the callback page.
  return LoopbackAnswer{status, "text/html; charset=utf-8", answerPage(heading, body), nullptr};
}

// Checks run in order: the state, then the token's presence, then header safety. Each failure
// returns a 400 page and a LoginResult that carries only the error.
CallbackOutcome handleCallback(const LoopbackRequest& req, std::string_view expectedState) {
  auto state = req.queryValue("state");
  // The comparison takes constant time, so response timing does not reveal how much of a wrong
  // state matched.
  if (!state || !constantTimeEqual(*state, expectedState)) {
    return {writeDone(400, "That didn't match",
                      "The authorization did not come from this terminal. Nothing was saved — "
                      "run <code>vorlik login</code> again."),
            LoginResult{"", "", "",
                        Error("state mismatch: the callback did not come from this "
                              "login attempt")}};
  }
  std::string token = req.queryValue("token").value_or("");
  if (token.empty()) {
    return {writeDone(400, "No token came back",
                      "The console did not return a token. Run <code>vorlik login</code> again."),
            LoginResult{"", "", "", Error("no token in callback")}};
  }
  // A token that cannot go into a header line would be saved and refused by every later run.
  if (!isSafeHeaderValue(token)) {
    return {writeDone(400, "That token can't be used",
                      "The console returned a token holding a control character. Nothing was "
                      "saved — run <code>vorlik login</code> again."),
            LoginResult{"", "", "",
                        Error("the token in the callback holds a control character; nothing was "
                              "saved")}};
  }
  // api_url loses any trailing slash, and a missing api_url or project_id becomes empty;
  // finishLogin then falls back to the targeted URL.
  return {writeDone(200, "You're signed in",
                    "The token is saved on this machine. You can close this tab and go back to "
                    "your terminal."),
          LoginResult{std::move(token), dropTrailingSlash(req.queryValue("api_url").value_or("")),
                      req.queryValue("project_id").value_or(""), std::nullopt}};
}

LoopbackAnswer notFoundPage() {
  return writeDone(404, "Nothing here",
                   "This port is only listening for the vorlik console to hand back a token.");
}

namespace {

// Sends the first callback's result to `slot`; every other path gets the not-found page.
void routeCallback(LoopbackServer& server, HandoffSlot& slot, std::string expected) {
  // The handler holds the slot by reference, which is why runLogin declares the slot before the
  // server.
  server.route(std::string(kCallbackPath), [&slot, expected](const LoopbackRequest& req) {
    // Only the first callback counts; any later one finds the attempt over and must not
    // tell its browser that a token was saved.
    if (!slot.claim()) {
      return notFoundPage();
    }
    CallbackOutcome o = handleCallback(req, expected);
    // The page goes out first; the result follows once the browser has it.
    o.page.afterSent = [&slot, result = std::move(o.result)]() mutable {
      slot.deliver(std::move(result));
    };
    return std::move(o.page);
  });
  server.fallback([](const LoopbackRequest&) { return notFoundPage(); });
}

// Shows where to sign in and waits for the browser's result, Ctrl+C or the time limit.
Result<LoginResult> awaitBrowser(Env& env, HandoffSlot& slot, const std::string& consoleBase,
                                 const std::string& url) {
  auto& out = env.term.out;
  const Colours& c = env.colours();
  // Caught from before the waiting line appears, so a Ctrl+C typed as soon as it shows
  // cancels instead of killing the program.
  InterruptScope interrupts;
  env.cancel.take();  // an earlier, already handled Ctrl+C does not cancel this wait
  out << "Opening " << c.bold << shownOut(env, redactURL(consoleBase)) << kConsolePagePath
      << c.reset << "\n";
  out << c.dim << "If your browser did not open, paste this into it:" << c.reset << "\n";
  out << "\n  " << c.cyan << shownOut(env, url) << c.reset << "\n\n";
  out << "Waiting for you to authorize… " << std::flush;
  // The deadline is taken from env.clock, the same clock the loop sleeps on.
  auto deadline = env.clock.now() + kWaitLimit;
  for (;;) {
    // Cancellation is checked before the slot, so a Ctrl+C wins over a result that arrives in the
    // same slice.
    if (env.cancel.take()) {
      out << "\ncancelled\n" << std::flush;
      return errorf("login cancelled");
    }
    if (auto r = slot.take()) {
      return std::move(*r);
    }
    auto now = env.clock.now();
    if (now >= deadline) {
      out << "\n" << std::flush;
      return errorf("timed out after " + formatDuration(kWaitLimit) + " waiting for the browser");
    }
    // Sleeps the shorter of 50 ms and the time left, so the deadline is not overshot by a whole
    // slice. Example: 30 ms before the deadline it sleeps 30 ms, then reports the timeout.
    env.clock.sleep(std::min<std::chrono::milliseconds>(
        kWaitSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

// Saves the token the browser handed over and tells the user.
Status finishLogin(Env& env, const std::string& target, const LoginResult& result) {
  auto& out = env.term.out;
  const Colours& c = env.colours();
  // The control plane named by the console takes precedence over the one the login targeted.
  std::string apiURL = result.apiURL.empty() ? target : result.apiURL;
  if (auto e = saveSignIn(env, apiURL, result.token, result.projectID)) {
    return e;
  }
  out << c.green << "done" << c.reset << "\n";
  printSignInSummary(env, apiURL, result.projectID, result.token);
  // The saved-account line is shown only when recordSignIn yields a name.
  if (auto name = recordSignIn(env)) {
    out << "Saved as account " << c.bold << shownOut(env, *name) << c.reset << ". " << c.dim
        << "`vorlik accounts` lists them, `vorlik whoami` says which is active." << c.reset
        << "\n\n";
  }
  out << "Next: cd into a project and run " << c.bold << "vorlik deploy" << c.reset << ".\n";
  return std::nullopt;
}

}  // namespace

Status runLogin(Env& env, const std::string& apiFlag) {
  // A run under VORLIK_ACCOUNT stops here, before any port is opened.
  if (auto refused = refuseUnderAccountOverride(env)) {
    return refused;
  }
  std::string target = targetAPIURL(env, apiFlag);

  // Declared before the server: its handlers write here until the server, going out of
  // scope on every way out, has shut down (in-flight pages get their grace period).
  HandoffSlot slot;
  auto server = LoopbackServer::listen();
  if (!server) {
    return wrap("could not open a local port for the browser handoff", server.error());
  }
  // The callback uses the numeric loopback address and the port the server actually bound.
  std::string callbackURL =
      "http://127.0.0.1:" + std::to_string((*server)->port()) + std::string(kCallbackPath);
  auto state = randomState(env);
  if (!state) {
    return state.error();
  }
  std::string consoleBase = consoleFor(env, target);
  std::string url = signInURL(consoleBase, callbackURL, *state, hostLabel(env));
  // Routes are installed before serve() starts answering requests.
  routeCallback(**server, slot, *state);
  (*server)->serve();

  // When no browser opens, the code flow takes over with the same target URL.
  if (!env.browser.open(url)) {
    env.term.out << "No browser on this machine — signing in by code instead.\n" << std::flush;
    return runDeviceLogin(env, target);
  }
  warnIfUnencrypted(env, target);
  auto result = awaitBrowser(env, slot, consoleBase, url);
  if (!result) {
    return result.error();
  }
  // A callback that failed its checks still ends the wait; a newline closes the waiting line
  // before its error is returned.
  if (result->err) {
    env.term.out << "\n" << std::flush;
    return result->err;
  }
  return finishLogin(env, target, *result);
}

}  // namespace vorlik
