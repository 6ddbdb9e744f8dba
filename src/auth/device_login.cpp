/*
 * Signs in by device code: asks the control plane for a one-time code, shows it with the page to
 * enter it on, then polls until someone approves it in a browser. runDeviceLogin drives the order:
 * refuse under an account override, pick the API URL, request the code, print it, wait, then save
 * the token and record the account. devicePoll turns each poll answer into a word, and
 * waitForApproval loops on those words until "ok", "denied", "expired" or its own deadline.
 */
#include "auth/device_login.h"

#include <algorithm>
#include <ostream>

#include "auth/accounts.h"
#include "auth/sign_in.h"
#include "core/client.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/http.h"
#include "util/json.h"
#include "util/url.h"

namespace vorlik {
namespace {

// Both paths are appended directly to the API URL the caller chose.
constexpr std::string_view kStartPath = "/api/v1/auth/device/code";
constexpr std::string_view kPollPath = "/api/v1/auth/device/token";
// Used when the start answer gives no positive interval.
constexpr auto kDefaultPause = std::chrono::seconds(3);

// Every request here is a JSON POST; callers pass a body that is already encoded.
HttpRequest post(const std::string& url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Seconds as a duration, clamped so that adding it to a time point cannot overflow.
std::chrono::seconds clampSeconds(int64_t s) {
  // One hundred years, 3,153,600,000 seconds: an absurd expires_in or interval from the server
  // becomes this, which still fits when added to a clock time point.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(s, -kMax, kMax));
}

}  // namespace

Result<DeviceStart> decodeDeviceStart(std::string_view body) {
  auto obj = decodeJsonObject(body);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  DeviceStart d;
  // The string keys are read first, then the integers; a failure in either group ends decoding
  // with that error.
  if (auto e = readFields(*obj, {{"device_code", &d.DeviceCode},
                                 {"user_code", &d.UserCode},
                                 {"verification_uri", &d.VerificationURI}})) {
    return std::unexpected(*e);
  }
  if (auto e = readFields(*obj, {{"expires_in", &d.ExpiresIn}, {"interval", &d.Interval}})) {
    return std::unexpected(*e);
  }
  return d;
}

Result<DeviceStart> deviceRequestCode(Env& env, const std::string& apiURL) {
  // Starting needs no parameters, so the body is an empty JSON object.
  auto resp = env.http.send(post(apiURL + std::string(kStartPath), "{}"));
  if (!resp) {
    return std::unexpected(
        fail(ExitCode::Unreachable,
             Error::withCause("could not reach " + redactURL(apiURL) + ": " + resp.error().text(),
                              resp.error())));
  }
  // A 404 means the endpoint is missing, so the message points to an API token instead.
  if (resp->status == 404) {
    return std::unexpected(
        fail(ExitCode::Failure,
             Error("this control plane does not support terminal sign-in yet — mint a token "
                   "in the console under Settings → API tokens and export VORLIK_API_TOKEN "
                   "instead")));
  }
  if (resp->status == 200) {
    auto d = decodeDeviceStart(resp->body);
    if (!d) {
      return d;
    }
    // Only the device and user codes are required; an empty verification URI is accepted and
    // printed as empty.
    if (d->DeviceCode.empty() || d->UserCode.empty()) {
      return std::unexpected(
          fail(ExitCode::Failure, Error("the control plane returned an incomplete device code")));
    }
    return d;
  }
  // Every other status, including server errors, is reported with the body's API error text.
  return std::unexpected(fail(
      ExitCode::Failure, Error("could not start sign-in: " + apiError(resp->body, resp->status))));
}

Result<PollOutcome> devicePoll(Env& env, const std::string& apiURL, const std::string& deviceCode) {
  OrderedJson body;
  body["device_code"] = deviceCode;
  auto resp = env.http.send(post(apiURL + std::string(kPollPath), encodeJson(body)));
  if (!resp) {
    return std::unexpected(resp.error());
  }
  switch (resp->status) {
    case 200: {
      auto obj = decodeJsonObject(resp->body);
      if (!obj) {
        return std::unexpected(obj.error());
      }
      // The word is set to "ok" before the fields are read; an empty or unsafe token turns the
      // whole answer into an error.
      PollOutcome o{"ok", "", ""};
      if (auto e = readStringField(*obj, "token", o.token)) {
        return std::unexpected(*e);
      }
      if (auto e = readStringField(*obj, "project_id", o.projectID)) {
        return std::unexpected(*e);
      }
      if (o.token.empty()) {
        return errorf("no token in response");
      }
      // A token that cannot go into a header line would be saved and refused by every later run.
      if (!isSafeHeaderValue(o.token)) {
        return errorf("the token in the response holds a control character; nothing was saved");
      }
      return o;
    }
    // The bodies of 202, 403 and 410 are not read; the status alone decides the word.
    case 202:
      return PollOutcome{"pending", "", ""};
    case 403:
      return PollOutcome{"denied", "", ""};
    case 410:
      return PollOutcome{"expired", "", ""};
    default:
      // Unlisted statuses become errors, which waitForApproval treats like transport failures and
      // retries.
      return errorf(apiError(resp->body, resp->status));
  }
}

namespace {

// The code to enter and where, as the person at the terminal reads them.
void printDeviceCode(Env& env, const DeviceStart& start) {
  auto& out = env.term.out;
  const Colours& c = env.colours();
  out << "\n";
  out << "  Open   " << c.bold << shownOut(env, start.VerificationURI) << c.reset << "\n";
  out << "  Enter  " << c.bold << c.green << shownOut(env, start.UserCode) << c.reset << "\n";
  out << "\n";
  out << "  " << c.dim << "You can do that on any device — phone, laptop, whatever has a browser."
      << c.reset << "\n";
  // Integer division: 900 seconds prints 15 minutes, 90 prints 1, and anything under 60 prints 0.
  out << "  " << c.dim << "This code expires in " << start.ExpiresIn / 60 << " minutes." << c.reset
      << "\n\n";
  out << "Waiting for approval… " << std::flush;
}

// Polls until the code is approved, declined or expired, or its time runs out.
Result<PollOutcome> waitForApproval(Env& env, const std::string& target, const DeviceStart& start) {
  auto& out = env.term.out;
  // The deadline counts from the local clock at the start of polling, not from when the server
  // issued the code.
  auto deadline = env.clock.now() + clampSeconds(start.ExpiresIn);
  // Tests shorten the pause with VORLIK_DEVICE_POLL_MS.
  std::chrono::milliseconds pause = shortenedWait(
      env, "VORLIK_DEVICE_POLL_MS",
      start.Interval > 0 ? std::chrono::milliseconds(clampSeconds(start.Interval)) : kDefaultPause);
  for (;;) {
    // Checked at the top, so the last sleep, which is cut to the time left, is followed by one
    // final poll before giving up.
    if (!(env.clock.now() < deadline)) {
      out << "\n" << std::flush;
      return std::unexpected(fail(ExitCode::NotSignedIn, Error("timed out waiting for approval")));
    }
    // Never sleep past the deadline: a long interval is cut to the time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.clock.now());
    // Example: with a 5000 ms pause and 1200 ms left, it sleeps 1200 ms, polls once more, and the
    // next check times out.
    env.clock.sleep(std::min(pause, left));
    auto poll = devicePoll(env, target, start.DeviceCode);
    // Transport and decoding failures, "pending" and any other word all fall through to another
    // poll until the deadline.
    if (!poll) {
      continue;
    }
    if (poll->word == "denied") {
      out << "\n" << std::flush;
      return std::unexpected(
          fail(ExitCode::NotSignedIn, Error("the request was declined in the browser")));
    }
    if (poll->word == "expired") {
      out << "\n" << std::flush;
      return std::unexpected(
          fail(ExitCode::NotSignedIn, Error("that code expired — run `vorlik login` again")));
    }
    if (poll->word == "ok") {
      return poll;
    }
  }
}

}  // namespace

Status runDeviceLogin(Env& env, const std::string& apiFlag) {
  // Refused before any network request is made.
  if (auto refused = refuseUnderAccountOverride(env)) {
    return refused;
  }
  std::string target = targetAPIURL(env, apiFlag);
  warnIfUnencrypted(env, target);
  auto start = deviceRequestCode(env, target);
  if (!start) {
    return start.error();
  }
  printDeviceCode(env, *start);
  auto approved = waitForApproval(env, target, *start);
  if (!approved) {
    return approved.error();
  }
  auto& out = env.term.out;
  const Colours& c = env.colours();
  out << c.green << "approved" << c.reset << "\n";
  // The token is saved before anything else is printed; if saving fails, only "approved" has been
  // shown.
  if (auto e = saveSignIn(env, target, approved->token, approved->projectID)) {
    return e;
  }
  printSignInSummary(env, target, approved->projectID, approved->token);
  // The account line appears only when recordSignIn returns a name.
  if (auto name = recordSignIn(env)) {
    out << "Saved as account " << c.bold << shownOut(env, *name) << c.reset << ".\n";
  }
  out << "Next: cd into a project and run " << c.bold << "vorlik deploy" << c.reset << ".\n";
  return std::nullopt;
}

}  // namespace vorlik
