// Sign-in through the real program: a fake console opener on PATH (and a real headless
// browser) against the fake control plane.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/system.h"
#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/tools.h"

namespace vorlik::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs login end to end. The program listens on a loopback callback port and opens a sign-in URL
// through the first xdg-open on PATH. It then waits for the console to send state and token back.
// The tests install a Python console script or a real headless Chromium as that opener, and the
// opener posts what it saw to /opener-report. Without DISPLAY the program signs in by device code
// instead, polling a token endpoint. kToken is the token the console script hands back; only a
// prefix of it may appear in output.
constexpr const char* kToken = "vk_e2e_0123456789abcdef";

// Plays the web console: takes `callback` and `state` from the sign-in URL, sends the requests
// its mode asks for, and posts what it saw to REPORT_URL.
constexpr const char* kFakeConsole = R"PY(#!/usr/bin/env python3
import json, os, sys, urllib.error, urllib.parse, urllib.request

url = sys.argv[1]
q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
callback, state = q["callback"][0], q["state"][0]
root = callback[: -len("/callback")]
token = os.environ["FAKE_TOKEN"]

def get(u):
    try:
        with urllib.request.urlopen(u, timeout=30) as r:
            return [r.status, r.headers.get("Content-Type"), r.read().decode()]
    except urllib.error.HTTPError as e:
        return [e.code, e.headers.get("Content-Type"), e.read().decode()]
    except Exception as e:
        return [-1, "", repr(e)]

good = callback + "?" + urllib.parse.urlencode({"state": state, "token": token, "project_id": "proj_1"})
plans = {
    "approve": [good],
    "stray": [root + "/", root + "/favicon.ico?state=" + state + "&token=" + token, good],
    "wrong-state": [callback + "?state=" + "0" * 32 + "&token=stolen", good],
    "no-token": [callback + "?state=" + state],
    "wait": [],
}
report = {"url": url, "pages": [get(u) for u in plans[os.environ["FAKE_CONSOLE"]]]}
req = urllib.request.Request(os.environ["REPORT_URL"], data=json.dumps(report).encode(),
                             headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(req, timeout=30).read()
)PY";

// The browser opener: a real headless Chromium that loads the sign-in URL, then posts the page
// it ended on.
constexpr const char* kChromiumOpener = R"SH(#!/bin/sh
profile=$(mktemp -d)
"$CHROMIUM" --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --dump-dom "$1" >"$profile.dom" 2>/dev/null
curl -s -X POST -H 'Content-Type: text/html' --data-binary @"$profile.dom" "$REPORT_URL" >/dev/null
rm -rf "$profile" "$profile.dom"
)SH";

// The console page: sends the browser on to the callback with the state and a token.
constexpr const char* kConsolePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Console</title></head><body>Authorizing…
<script>
const q = new URLSearchParams(location.search);
location.replace(q.get("callback") + "?state=" + encodeURIComponent(q.get("state")) +
                 "&token=vk_browser_token_0123456789");
</script></body></html>
)HTML";

// Environment shared by every login test: the API URL, plus the report URL and token the console
// script reads. It also sets a DISPLAY so a browser sign-in is tried, and puts bin first on PATH
// so the installed xdg-open is the one found.
struct BrowserLogin : ::testing::Test {
  FakeControlPlane fake;
  Sandbox sb;
  TempDir bin;

  BrowserLogin() {
    sb.setEnv("VORLIK_API_URL", fake.url());
    sb.setEnv("REPORT_URL", fake.url() + "/opener-report");
    sb.setEnv("FAKE_TOKEN", kToken);
    sb.setEnv("DISPLAY", ":99");
    sb.setEnv("PATH", bin.path() + ":" + sb.environment().at("PATH"));
    // Not every sign-in gets as far as the opener or the account lookup; the tests that need
    // them wait for them or read them.
    fake.route("POST", "/opener-report", {Reply{200, "{}"}}, Asked::Maybe);
    fake.route("GET", "/api/v1/auth/me",
               {Reply{200, R"({"id":"u_1","email":"jane.doe@example.com"})"}}, Asked::Maybe);
  }

  // Mode 0755 lets the script run as xdg-open.
  void installOpener(const char* script) { bin.write("xdg-open", script, 0755); }

  // What the opener reported (waits for it: the opener runs detached from the program).
  Json report() {
    // Waits up to 60 seconds. On timeout the test is marked failed and an empty object is
    // returned, so the caller's own checks fail rather than throw.
    if (!fake.waitFor("POST", "/opener-report", 1, 60s)) {
      ADD_FAILURE() << "the opener never reported";
      return Json::object();
    }
    // Only the first report is read.
    return fake.requestsTo("POST", "/opener-report").at(0).jsonBody();
  }
};

// Sign-in through the fake console, a Python script, as the opener.
struct FakeConsoleLogin : BrowserLogin {
  // Skips rather than fails when python3 is missing, because the opener could not run.
  void SetUp() override {
    if (auto why = missingTool("python3", "python3")) {
      GTEST_SKIP() << "the fake console is a Python script: " << *why;
    }
    installOpener(kFakeConsole);
  }
};

// approve mode sends one valid callback, which answers with a 200 HTML success page. The sign-in
// URL carries the encoded loopback callback, a 32-hex-digit state and a host field. Output shows
// only the token's first 12 characters. The .vorlik folder is 0700 and its files 0600. The account
// name is set after a me lookup made with the new token.
TEST_F(FakeConsoleLogin, ConsoleApprovalSavesTheTokenAndTheAccount) {
  RunResult r = sb.run({"login"}, {.env = {{"FAKE_CONSOLE", "approve"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  Json rep = report();
  ASSERT_EQ(rep["pages"].size(), 1u) << rep.dump();
  EXPECT_EQ(rep["pages"][0][0], 200);
  EXPECT_EQ(rep["pages"][0][1], "text/html; charset=utf-8");
  EXPECT_THAT(rep["pages"][0][2].get<std::string>(), HasSubstr("<h1>You're signed in</h1>"));

  std::string url = rep["url"];
  std::regex want(
      "^" + fake.url() +
      R"(/cli/auth\?callback=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fcallback&state=[0-9a-f]{32}&host=.+$)");
  EXPECT_TRUE(std::regex_match(url, want)) << url;
  EXPECT_EQ(r.out, "Opening " + fake.url() +
                       "/cli/auth\n"
                       "If your browser did not open, paste this into it:\n\n  " +
                       url +
                       "\n\n"
                       "Waiting for you to authorize… done\n\n"
                       "  api      " +
                       fake.url() +
                       "\n"
                       "  project  proj_1\n"
                       "  token    vk_e2e_01234… (saved to ~/.vorlik/config)\n\n"
                       "Saved as account janedoe. `vorlik accounts` lists them, `vorlik whoami` "
                       "says which is active.\n\n"
                       "Next: cd into a project and run vorlik deploy.\n");
  // The full token appears in neither stdout nor stderr.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
  EXPECT_EQ(sb.home.read(".vorlik/config"), "{\n  \"api_url\": \"" + fake.url() +
                                                "\",\n  \"token\": \"" + kToken +
                                                "\",\n  \"project_id\": \"proj_1\"\n}");
  EXPECT_EQ(sb.home.mode(".vorlik"), 0700u);
  EXPECT_EQ(sb.home.mode(".vorlik/config"), 0600u);
  EXPECT_EQ(sb.home.mode(".vorlik/accounts.json"), 0600u);
  EXPECT_THAT(sb.home.read(".vorlik/accounts.json"), HasSubstr("\"active\": \"janedoe\""));
  auto me = fake.requestsTo("GET", "/api/v1/auth/me");
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.back().header("Authorization"), std::string("Bearer ") + kToken);
}

// stray mode first requests the callback server's root, then a favicon path carrying the real
// state and token. Both get 404 and leave the wait running, so the good callback that follows
// still signs in. A token on any path other than /callback is not taken.
TEST_F(FakeConsoleLogin, StrayRequestsGetTheNotFoundPageAndTheWaitGoesOn) {
  RunResult r = sb.run({"login"}, {.env = {{"FAKE_CONSOLE", "stray"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  Json pages = report()["pages"];
  ASSERT_EQ(pages.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(pages[i][0], 404);
    EXPECT_THAT(pages[i][2].get<std::string>(),
                HasSubstr("<h1>Nothing here</h1><p>This port is only listening for the vorlik "
                          "console to hand back a token.</p>"));
  }
  EXPECT_EQ(pages[2][0], 200);
  EXPECT_THAT(sb.home.read(".vorlik/config"), HasSubstr(kToken));
}

// A callback with a wrong state or no token gets a 400 page with its heading and ends login with
// exit 1. Nothing is written under ~/.vorlik, and the waiting line ends without "done".
TEST_F(FakeConsoleLogin, BadCallbacksEndTheSignInAndSaveNothing) {
  struct {
    const char* mode;
    const char* heading;
    const char* error;
  } cases[] = {
      {"wrong-state", "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {"no-token", "No token came back", "no token in callback"},
  };
  for (auto& c : cases) {
    // Clears the previous case's report, so report() reads this case's one.
    fake.clearRequests();
    RunResult r = sb.run({"login"}, {.env = {{"FAKE_CONSOLE", c.mode}}});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_EQ(r.err, std::string(c.error) + "\n") << r;
    EXPECT_THAT(r.out, EndsWith("Waiting for you to authorize… \n")) << r;
    Json pages = report()["pages"];
    ASSERT_GE(pages.size(), 1u) << c.mode;
    EXPECT_EQ(pages[0][0], 400) << c.mode;
    EXPECT_THAT(pages[0][2].get<std::string>(), HasSubstr(std::string("<h1>") + c.heading));
    if (pages.size() > 1) {
      // The good callback after a bad one finds the attempt over (or the port closed); its
      // browser is never told it signed in.
      EXPECT_THAT(pages[1][0].get<int>(), ::testing::AnyOf(404, -1)) << pages[1].dump();
    }
    // Not even the folder is created.
    EXPECT_FALSE(sb.home.exists(".vorlik")) << c.mode;
  }
}

// wait mode sends no callback, so the program waits until SIGINT arrives once the waiting text
// appears. The program handles the signal, prints "cancelled" and exits 1 on its own.
TEST_F(FakeConsoleLogin, CtrlCCancelsTheWait) {
  RunResult r =
      sb.run({"login"}, {.steps = {{.waitFor = "Waiting for you to authorize… ", .signal = SIGINT}},
                         .env = {{"FAKE_CONSOLE", "wait"}}});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.signal, 0) << "the interrupt is caught, not fatal";
  EXPECT_THAT(r.out, EndsWith("Waiting for you to authorize… \ncancelled\n")) << r;
  EXPECT_EQ(r.err, "login cancelled\n");
  EXPECT_FALSE(sb.home.exists(".vorlik"));
  // Also fails the test if the opener never reported.
  report();  // the opener ran
}

// Without DISPLAY the program uses the device-code flow even with an opener installed. expires_in
// 120 prints as "2 minutes". The token endpoint answers 202 and then 200 with the token, so
// exactly two polls occur. Each poll sends a JSON body with the device code and no Authorization
// header.
TEST_F(BrowserLogin, WithoutABrowserSignsInByCode) {
  sb.unsetEnv("DISPLAY");
  installOpener(kFakeConsole);
  fake.route("POST", "/api/v1/auth/device/code",
             {Reply{200, R"({"device_code":"dc_1","user_code":"WDJB-MJHT","verification_uri":")" +
                             fake.url() + R"(/device","expires_in":120,"interval":1})"}});
  fake.route("POST", "/api/v1/auth/device/token",
             {Reply{202, "{}"}, Reply{200, R"({"token":"vk_device_0123456789"})"}});
  // The control plane asks for a second between polls; the test waits a twentieth of one.
  RunResult r = sb.run({"login"}, {.env = {{"VORLIK_DEVICE_POLL_MS", "50"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "No browser on this machine — signing in by code instead.\n\n"
            "  Open   " +
                fake.url() +
                "/device\n"
                "  Enter  WDJB-MJHT\n\n"
                "  You can do that on any device — phone, laptop, whatever has a browser.\n"
                "  This code expires in 2 minutes.\n\n"
                "Waiting for approval… approved\n\n"
                "  api      " +
                fake.url() +
                "\n"
                "  token    vk_device_01… (saved to ~/.vorlik/config)\n\n"
                "Saved as account janedoe.\n"
                "Next: cd into a project and run vorlik deploy.\n");
  auto polls = fake.requestsTo("POST", "/api/v1/auth/device/token");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].body, R"({"device_code":"dc_1"})");
  EXPECT_EQ(polls[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(polls[0].hasHeader("Authorization"));
  // The opener is never started.
  EXPECT_TRUE(fake.requestsTo("POST", "/opener-report").empty()) << "no opener without a display";
}

// A 403 from the token poll means declined, exit 2. A connection failure is exit 3. The test also
// shows that both the single-dash and double-dash flag spellings work.
TEST(DeviceLogin, ExitStatusesTellDeclinedAndUnreachableApart) {
  FakeControlPlane fake;
  Sandbox sb;
  sb.setEnv("VORLIK_DEVICE_POLL_MS", "50");
  fake.route("POST", "/api/v1/auth/device/code",
             {Reply{200, R"({"device_code":"d","user_code":"U","expires_in":60,"interval":1})"}});
  fake.route("POST", "/api/v1/auth/device/token", {Reply{403, "{}"}});
  // The trailing slash on -api still reaches the routed paths, since the 403 route answers.
  RunResult r = sb.run({"login", "-device", "-api", fake.url() + "/"});
  EXPECT_EQ(r.exitCode, 2) << r;
  EXPECT_THAT(r.err, StartsWith("the request was declined in the browser\n\nnext: "));

  std::string nowhere = "http://127.0.0.1:" + std::to_string(FakeControlPlane::unusedPort());
  r = sb.run({"login", "--device", "--api=" + nowhere});
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_THAT(r.err, StartsWith("could not reach " + nowhere + ": "));
  EXPECT_FALSE(sb.home.exists(".vorlik"));
}

// The login help text names the default API URL and describes the device flag.
TEST(LoginFlags, HelpNamesTheDefaultControlPlane) {
  Sandbox sb;
  RunResult r = sb.run({"login", "-h"});
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out + r.err, HasSubstr("Control plane API URL (default https://api.vorlik.dev)"));
  EXPECT_THAT(r.out + r.err, HasSubstr("Sign in by code, for a terminal with no browser"));
}

// ---- A real browser ----

// Decodes an 8-bit RGB(A) PNG and reports the corner colour and where the monogram colour is.
constexpr const char* kPngProbe = R"PY(import json, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
assert depth == 8 and ctype in (2, 6), (depth, ctype)
bpp = 3 if ctype == 2 else 4
raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
px = lambda x, y: "#%02x%02x%02x" % tuple(rows[y][x * bpp:x * bpp + 3])
mono = [(x, y) for y in range(h) for x in range(w) if px(x, y) == "#c7fb76"]
xs, ys = [p[0] for p in mono] or [0], [p[1] for p in mono] or [0]
print(json.dumps({"corner": px(2, 2), "centre_left": px(w // 8, h // 2), "count": len(mono),
                  "width": max(xs) - min(xs) + 1, "height": max(ys) - min(ys) + 1}))
)PY";

// Chromium loads the console page from the fake, and its script redirects to the loopback callback
// with a token. The program saves that token, and the opener posts the browser's final DOM back.
// The test then screenshots that DOM at 800x600 and checks colours with the PNG probe. It skips
// when chromium, curl or python3 is missing, or when chromium cannot start.
TEST_F(BrowserLogin, AHeadlessChromiumCompletesTheHandOff) {
  std::string chromium = lookPath("chromium", processEnv("PATH"));
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it); the real-browser "
                    "sign-in test cannot run";
  }
  for (const char* tool : {"curl", "python3"}) {
    if (auto why = missingTool(tool, tool)) {
      GTEST_SKIP() << "the opener posts with curl and the probe is a Python script: " << *why;
    }
  }
  Sandbox probe;
  // A --version run in a separate sandbox checks that chromium starts at all.
  RunResult v = probe.run({"--headless", "--no-sandbox", "--version"}, {.binary = chromium});
  if (v.exitCode != 0) {
    GTEST_SKIP() << "chromium does not run here: " << v;
  }
  sb.setEnv("CHROMIUM", chromium);
  installOpener(kChromiumOpener);
  // Serves the console page at /cli/auth, the path the sign-in URL points to.
  fake.route("GET", "/cli/auth", {Reply{200, kConsolePage, "text/html; charset=utf-8"}});

  RunResult r = sb.run({"login"}, {.timeout = 120s});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("Waiting for you to authorize… done\n"));
  EXPECT_THAT(sb.home.read(".vorlik/config"),
              HasSubstr("\"token\": \"vk_browser_token_0123456789\""));
  ASSERT_TRUE(fake.waitFor("POST", "/opener-report", 1, 90s)) << "the browser never reported";
  std::string dom = fake.requestsTo("POST", "/opener-report").at(0).body;
  EXPECT_THAT(dom, HasSubstr("<title>vorlik CLI</title>"));
  EXPECT_THAT(dom, HasSubstr("<h1>You're signed in</h1>"));
  EXPECT_THAT(dom, HasSubstr("The token is saved on this machine."));
  auto console = fake.requestsTo("GET", "/cli/auth");
  ASSERT_EQ(console.size(), 1u);
  // The console got the loopback callback, percent-encoded, in its query.
  EXPECT_THAT(console[0].query, HasSubstr("callback=http%3A%2F%2F127.0.0.1%3A"));

  // Render the page the browser received and check its colours.
  TempDir shot;
  shot.write("page.html", dom);
  shot.write("probe.py", kPngProbe);
  // A fixed window size and the srgb colour profile keep the sampled pixels comparable to exact
  // hex values.
  RunResult s =
      sb.run({"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + shot.file("profile"), "--hide-scrollbars",
              "--force-color-profile=srgb", "--window-size=800,600",
              "--screenshot=" + shot.file("page.png"), "file://" + shot.file("page.html")},
             {.timeout = 90s, .binary = chromium});
  ASSERT_TRUE(shot.exists("page.png")) << s;
  RunResult p =
      sb.run({shot.file("probe.py"), shot.file("page.png")}, {.binary = toolPath("python3")});
  ASSERT_EQ(p.exitCode, 0) << p;
  Json colours = Json::parse(p.out);
  // Both sampled background points have the same colour.
  EXPECT_EQ(colours["corner"], "#0e0e0d") << colours.dump();
  EXPECT_EQ(colours["centre_left"], "#0e0e0d") << colours.dump();
  // The monogram: a 34 px square of #C7FB76 (less its rounded corners and the letter).
  EXPECT_GT(colours["count"].get<int>(), 600) << colours.dump();
  // The bounding box still spans the full 34 px, because the square's straight edges reach its
  // extent.
  EXPECT_EQ(colours["width"], 34) << colours.dump();
  EXPECT_EQ(colours["height"], 34) << colours.dump();
}

}  // namespace
}  // namespace vorlik::test
