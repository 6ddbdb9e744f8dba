/*
 * Serves the sign-in endpoints and pages: a device flow (a terminal asks for a code, a person
 * types it on /device, and the terminal polls for the token) and a console flow (a page on
 * /cli/auth redirects the browser to a loopback callback with the token). The device flow keeps
 * its state in the device_codes table, where a row moves from pending to approved or denied and
 * from approved to used. Approving in either flow needs the browser to hold the cookie that
 * loginPage sets after redeeming the printed secret, so loginPage must be visited first. Tokens
 * are handed only to loopback listeners owned by this process's user.
 */
#include "devplane/signin_pages.h"

#include "devplane/pages.h"
#include "devplane/socket_owner.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {
namespace {

// Ten minutes in milliseconds: 10 * 60 * 1000 = 600000, which deviceCode reports to the terminal
// as expires_in = 600 seconds.
constexpr int64_t kDeviceCodeLifetimeMs = int64_t{10} * 60 * 1000;
// Twenty letters; a user code is two groups of four drawn from them, so there are 20^8, about
// 2.56e10, possible codes.
constexpr char kUserCodeAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";

// The account object that me() nests under "user"; the same fixed constants fill it on every call.
OrderedJson user() {
  OrderedJson u;
  u["id"] = kUserId;
  u["name"] = kUserName;
  u["email"] = kUserEmail;
  u["default_project_id"] = kProjectId;
  return u;
}

// A form posted from this devplane's own page; a form without an Origin counts as foreign.
bool sameOrigin(Exchange& x) {
  return x.req.get_header_value("Origin") == x.plane.base;
}

void refuseForeignForm(Exchange& x) {
  sendHtml(x.res, 403, htmlPage("Refused", "<p>That form came from another site.</p>"));
}

constexpr char kOpenLoginFirst[] =
    "<p>Only the browser that opened the address this devplane printed as "
    "<code>VORLIK_DEVPLANE_LOGIN</code> can approve a sign-in. Open that address here first, "
    "then come back to this page.</p>";

// True when this browser opened the printed address.
bool ownerBrowser(Exchange& x) {
  return x.plane.approvals.admits(x.req.get_header_value("Cookie"));
}

// A decision may be taken only from this devplane's page, by the owner's browser; false once
// the refusal is sent.
bool mayDecide(Exchange& x) {
  // Origin is checked before the cookie, so a cross-site post gets the foreign-form refusal
  // whatever cookie it carries.
  if (!sameOrigin(x)) {
    refuseForeignForm(x);
    return false;
  }
  if (!ownerBrowser(x)) {
    sendHtml(x.res, 403, htmlPage("Open the printed address first", kOpenLoginFirst));
    return false;
  }
  return true;
}

// The note a sign-in page carries while this browser cannot approve yet.
std::string ownerNote(Exchange& x) {
  // Empty for the owner's browser, so the page then shows only its form.
  return ownerBrowser(x) ? "" : kOpenLoginFirst;
}

// A device sign-in call from a web page of another site: the terminal asks without an Origin.
bool foreignPage(Exchange& x) {
  std::string origin = x.req.get_header_value("Origin");
  // No Origin (a terminal) or this devplane's own base passes; any other origin gets a 403 JSON
  // error and the caller stops.
  if (origin.empty() || origin == x.plane.base) {
    return false;
  }
  sendError(x.res, 403, "device sign-in is not available to web pages", "forbidden");
  return true;
}

// The token goes only to a listener of the user this devplane runs as: another user of the
// machine may listen on a loopback port too.
bool callbackOfOurUser(Exchange& x, const std::string& callback) {
  // callbackPort gives 0 for a URL it cannot read, which is refused here as well as a port whose
  // listeners are not all ours.
  uint16_t port = callbackPort(callback);
  if (port != 0 && loopbackListenerIsOurs(port)) {
    return true;
  }
  sendHtml(x.res, 403,
           htmlPage("This sign-in link is not valid",
                    "<p>The terminal that asked is not a program of the user this devplane runs "
                    "as, or it has stopped waiting. Run <code>vorlik login</code> again.</p>"));
  return false;
}

void refuseCallback(Exchange& x) {
  sendHtml(x.res, 400,
           htmlPage("This sign-in link is not valid",
                    "<p>The console only hands tokens to a <code>vorlik</code> program "
                    "listening on this machine's loopback address.</p>"));
}

}  // namespace

bool loopbackCallback(const std::string& url) {
  if (!url.starts_with("http://")) {
    return false;
  }
  // A fragment or a control character would change where the token lands once appended.
  for (char c : url) {
    if (c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return false;
    }
  }
  std::string rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // An '@' would start a user-info part and put a different host after it, so any '@' in the
  // authority is refused.
  if (authority.find('@') != std::string::npos || authority.empty()) {
    return false;
  }
  std::string host = authority;
  std::string port;
  // Bracketed IPv6: the host keeps its brackets so "[::1]" compares below, and anything after ']'
  // must be ':' followed by the port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      return false;
    }
    host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port is accepted (the default port). The size limit of five digits comes before stoi
  // so it cannot overflow; "99999" passes that limit but is refused as over 65535, and "0" is
  // refused too.
  if (!port.empty() &&
      (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(port) == 0 || std::stoi(port) > 65535)) {
    return false;
  }
  if (host == "localhost" || host == "[::1]") {
    return true;
  }
  Options probe;
  // Any other host passes only when parseListenAddress with port 0 yields a false result and the
  // host has no colon, so bracketed IPv6 hosts other than [::1] are refused.
  return !parseListenAddress(host + ":0", probe) && host.find(':') == std::string::npos;
}

// Always the one fixed account: not scoped to a project, so project_id is empty and only
// default_project_id names one.
void me(Exchange& x) {
  OrderedJson out;
  out["id"] = kUserId;
  out["name"] = kUserName;
  out["email"] = kUserEmail;
  out["project_id"] = "";
  out["default_project_id"] = kProjectId;
  out["project_scoped"] = false;
  out["user"] = user();
  sendJson(x.res, 200, out);
}

void deviceCode(Exchange& x) {
  if (foreignPage(x)) {
    return;
  }
  std::string device = randomHex(20);
  // The device code is the secret the terminal polls with; the user code, "XXXX-XXXX", is what the
  // person types. A user code already in the table breaks the UNIQUE column, so the insert fails
  // and the handler stops at the x.ok check.
  std::string code = randomFrom(kUserCodeAlphabet, 4) + "-" + randomFrom(kUserCodeAlphabet, 4);
  auto r = x.db().exec(
      "INSERT INTO device_codes(device_code, user_code, state, expires_at) VALUES(?1, ?2, "
      "'pending', ?3)",
      {device, code, nowMs() + kDeviceCodeLifetimeMs});
  if (!x.ok(r)) {
    return;
  }
  // Asking needs no token, so every new code clears the expired ones and bounds the rest.
  if (auto e = pruneDeviceCodes(x.db(), nowMs())) {
    x.internalError(*e);
    return;
  }
  OrderedJson out;
  out["device_code"] = device;
  out["user_code"] = code;
  out["verification_uri"] = x.plane.base + "/device";
  // The lifetime in seconds (600), and a polling interval of 2 seconds.
  out["expires_in"] = kDeviceCodeLifetimeMs / 1000;
  out["interval"] = 2;
  sendJson(x.res, 200, out);
}

void deviceToken(Exchange& x) {
  if (foreignPage(x)) {
    return;
  }
  auto body = x.bodyObject();
  if (!body) {
    return;
  }
  std::string code;
  if (body->contains("device_code") && (*body)["device_code"].is_string()) {
    code = (*body)["device_code"].get<std::string>();
  }
  if (code.empty()) {
    sendError(x.res, 400, "device_code is required", "bad_request");
    return;
  }
  // An unknown code and one already pruned give the same 410 reply.
  auto row = x.store().queryOne("SELECT state, expires_at FROM device_codes WHERE device_code = ?1",
                                {code});
  if (!x.ok(row)) {
    return;
  }
  if (!*row) {
    sendError(x.res, 410, "unknown or expired device code", "expired_token");
    return;
  }
  std::string state = (*row)->text("state");
  // Used or past expiry is checked before denied, so an expired declined code answers 410 rather
  // than 403.
  if (state == "used" || (*row)->integer("expires_at") <= nowMs()) {
    sendError(x.res, 410, "the device code has expired", "expired_token");
    return;
  }
  if (state == "denied") {
    sendError(x.res, 403, "the sign-in was declined", "access_denied");
    return;
  }
  // Still pending: a 202 with authorization_pending tells the terminal to poll again.
  if (state != "approved") {
    sendError(x.res, 202, "waiting for approval", "authorization_pending");
    return;
  }
  // A code hands out the token once.
  auto used = x.db().exec(
      "UPDATE device_codes SET state = 'used' WHERE device_code = ?1 AND state = 'approved' AND "
      "expires_at > ?2",
      {code, nowMs()});
  if (!x.ok(used)) {
    return;
  }
  if (*used == 0) {
    sendError(x.res, 410, "the device code has expired", "expired_token");
    return;
  }
  OrderedJson out;
  // Every approved sign-in receives the same plane token.
  out["token"] = x.plane.token;
  out["project_id"] = kProjectId;
  sendJson(x.res, 200, out);
}

void loginPage(Exchange& x) {
  // A secret that redeem does not accept, including a missing one, gets the 403 page.
  auto session = x.plane.approvals.redeem(x.formValue("secret"));
  if (!session) {
    sendHtml(x.res, 403,
             htmlPage("This address is not valid",
                      "<p>The sign-in address works once, with the secret this devplane "
                      "printed when it started. Restart the devplane for a new one.</p>"));
    return;
  }
  // Host-only on the API's address: the apps' origins are other hosts under "localhost", so
  // neither the cookie jar nor SameSite lets an app's page send it.
  x.res.set_header("Set-Cookie", std::string(ApprovalGate::kCookie) + "=" + *session +
                                     "; Path=/; HttpOnly; SameSite=Strict");
  sendHtml(x.res, 200,
           htmlPage("This browser can approve sign-ins",
                    "<p>Sign-ins of <code>vorlik</code> that you approve in this browser "
                    "now go through.</p>"));
}

void devicePage(Exchange& x) {
  // The owner types the code their terminal shows; a code in the address would be someone
  // else's, approved with one click.
  sendHtml(x.res, 200,
           htmlPage("Sign in a terminal",
                    ownerNote(x) + "<p>Enter the code your terminal shows to let it act as <code>" +
                        htmlEscape(kUserEmail) +
                        "</code>.</p>"
                        "<form method=\"post\" action=\"/device\">"
                        "<input name=\"user_code\" autocomplete=\"off\" autofocus "
                        "placeholder=\"XXXX-XXXX\"><br>"
                        "<button name=\"action\" value=\"approve\">Approve</button>"
                        "<button class=\"secondary\" name=\"action\" value=\"deny\">Deny"
                        "</button></form>"));
}

void deviceDecide(Exchange& x) {
  if (!mayDecide(x)) {
    return;
  }
  // Normalising: " bcdf ghjk " becomes "BCDFGHJK" once spaces and hyphens are dropped, then
  // "BCDF-GHJK"; other lengths stay as they are and match no row.
  std::string raw = toUpper(trimSpace(x.formValue("user_code")));
  std::string code;
  for (char c : raw) {
    if (c != ' ' && c != '-') {
      code += c;
    }
  }
  if (code.size() == 8) {
    code.insert(4, "-");
  }
  std::string action = x.formValue("action");
  // Any action value other than "deny", including a missing one, approves.
  std::string next = action == "deny" ? "denied" : "approved";
  // Only a pending, unexpired code changes, so a decided code cannot be decided again; zero rows
  // changed means unknown, decided or expired.
  auto changed = x.db().exec(
      "UPDATE device_codes SET state = ?1 WHERE user_code = ?2 AND state = 'pending' AND "
      "expires_at > ?3",
      {next, code, nowMs()});
  if (!x.ok(changed)) {
    return;
  }
  if (*changed == 0) {
    sendHtml(x.res, 404,
             htmlPage("That code did not work",
                      "<p>It is unknown, already used or expired. Run <code>vorlik login "
                      "-device</code> again for a fresh one.</p><p><a href=\"/device\">Try "
                      "another code</a></p>"));
    return;
  }
  if (next == "denied") {
    sendHtml(x.res, 200, htmlPage("Sign-in declined", "<p>The terminal was not signed in.</p>"));
    return;
  }
  sendHtml(x.res, 200,
           htmlPage("Terminal approved",
                    "<p>Go back to your terminal; it is signed in within a few seconds.</p>"));
}

void consolePage(Exchange& x) {
  // host is only displayed (escaped); callback and state must pass before the page is shown.
  std::string callback = x.formValue("callback");
  std::string state = x.formValue("state");
  std::string host = x.formValue("host");
  if (!loopbackCallback(callback) || state.empty()) {
    refuseCallback(x);
    return;
  }
  // Listener ownership is checked here and again in consoleDecide, because the listener on that
  // port can change between the two requests.
  if (!callbackOfOurUser(x, callback)) {
    return;
  }
  // The hidden fields carry callback and state into the POST; htmlEscape keeps quotes in them from
  // ending the attribute.
  std::string hidden = "<input type=\"hidden\" name=\"callback\" value=\"" + htmlEscape(callback) +
                       "\"><input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(state) +
                       "\">";
  sendHtml(x.res, 200,
           htmlPage("Authorize the vorlik CLI",
                    ownerNote(x) + "<p>A terminal on <code>" +
                        htmlEscape(host.empty() ? "this machine" : host) +
                        "</code> asks to sign in as <code>" + htmlEscape(kUserEmail) +
                        "</code>.</p><form method=\"post\" action=\"/cli/auth\">" + hidden +
                        "<button name=\"action\" value=\"approve\">Authorize</button>"
                        "<button class=\"secondary\" name=\"action\" value=\"cancel\">Cancel"
                        "</button></form>"));
}

void consoleDecide(Exchange& x) {
  if (!sameOrigin(x)) {
    refuseForeignForm(x);
    return;
  }
  std::string callback = x.formValue("callback");
  std::string state = x.formValue("state");
  if (!loopbackCallback(callback) || state.empty()) {
    refuseCallback(x);
    return;
  }
  // Cancel skips the owner and listener checks: it redirects back with the state only and no
  // token.
  bool approve = x.formValue("action") == "approve";
  if (approve && !ownerBrowser(x)) {
    sendHtml(x.res, 403, htmlPage("Open the printed address first", kOpenLoginFirst));
    return;
  }
  if (approve && !callbackOfOurUser(x, callback)) {
    return;
  }
  std::string target = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                       "state=" + queryEscape(state);
  if (approve) {
    target += "&token=" + queryEscape(x.plane.token) + "&api_url=" + queryEscape(x.plane.base) +
              "&project_id=" + queryEscape(kProjectId);
  }
  // A 303 makes the browser follow the redirect with a GET.
  x.res.set_redirect(target, 303);
}

}  // namespace vorlik::devplane
