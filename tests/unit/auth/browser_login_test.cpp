/*
 * Tests the browser sign-in flow. It covers how the console address is derived from an API URL,
 * how the sign-in URL is built from a random state and a host label, how the loopback callback is
 * checked and which answer pages it renders. It also drives whole runLogin runs against a fake
 * terminal, HTTP, clock and a ConsoleBrowser that records opened URLs and replays callback paths.
 * LoginFixture wires those fakes into one Env and points HOME at a temporary directory, so config
 * and accounts files land there. Successful runs check printed output, saved files,
 * env.configInForce and the identity request. Failed runs check that nothing appears under
 * ~/.vorlik.
 */
#include "auth/browser_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "core/exit_codes.h"
#include "support/console_browser.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"
#include "util/machine.h"
#include "util/url.h"

namespace vorlik::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Shared by every runLogin test: one temporary home, one set of fakes and one Env that all calls
// in a test reuse, so output and page logs accumulate unless a test clears them.
struct LoginFixture : ::testing::Test {
  TempDir home;
  FakeEnv f;
  ConsoleBrowser console;
  // Every dependency comes from FakeEnv except the browser, which is the ConsoleBrowser, so
  // opening a URL triggers the scripted callbacks instead of launching anything.
  Env env{Deps{.term = f.term,
               .http = f.http,
               .clock = f.clock,
               .browser = console,
               .getenv = f.env.getenv,
               .workingDirectory = f.env.workingDirectory,
               .hostName = f.env.hostName,
               .randomBytes = f.env.randomBytes}};

  // HOME points at the temporary directory so every ~/.vorlik path the login reads or writes
  // resolves inside it, which the home.read and home.exists checks rely on.
  LoginFixture() { f.vars["HOME"] = home.path(); }

  // Scripts the reply of the identity endpoint that a successful login queries to name the saved
  // account.
  void meAnswers(int status, const std::string& body) {
    f.http.reply("GET", "/api/v1/auth/me", status, body);
  }
};

TEST(ConsoleFor, DerivesTheConsoleFromTheAPIURL) {
  FakeEnv f;
  struct {
    const char* api;
    const char* want;
  } cases[] = {
      {"http://localhost:8080", "http://localhost:8080"},
      {"  http://localhost:8080/  ", "http://localhost:8080"},
      {"https://api.example.com", "https://example.com"},
      {"https://api.example.com:8443/v1/x?y=1#z", "https://example.com:8443"},
      {"HTTPS://user:pw@api.example.com/", "https://user:pw@example.com"},
      {"https://API.example.com", "https://API.example.com"},
      {"https://apiary.example.com/x", "https://apiary.example.com"},
      {"http://[::1]:9000/p", "http://[::1]:9000"},
      {"", "https://vorlik.dev"},
      {"https://api.vorlik.dev/", "https://vorlik.dev"},
      {"not a url", "https://vorlik.dev"},
      {"example.com", "https://vorlik.dev"},
      {"http://host:port/", "https://vorlik.dev"},
      {"1http://x", "https://vorlik.dev"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(consoleFor(f.env, c.api), c.want) << c.api;
  }
  // The console variable, with its trailing slash trimmed, replaces only the fallback used for an
  // empty API URL; a given API URL still derives its own console, as the next line shows.
  f.vars["VORLIK_CONSOLE_URL"] = "https://console.test/";
  EXPECT_EQ(consoleFor(f.env, ""), "https://console.test");
  EXPECT_EQ(consoleFor(f.env, "https://api.example.com"), "https://example.com");
}

// Callback and host are form-escaped (':' to %3A, '/' to %2F, space to '+'), while the hex state
// is inserted as is; the parameters come in the order callback, state, host.
TEST(SignInURL, EscapesTheCallbackAndHostButNotTheState) {
  EXPECT_EQ(signInURL("https://example.com", "http://127.0.0.1:5/callback",
                      "0123456789abcdef0123456789abcdef", "my host"),
            "https://example.com/cli/auth?callback=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&state=0123456789abcdef0123456789abcdef&host=my+host");
}

// Thirty-two hex digits means sixteen random bytes per call, and two draws from the same fake
// source must still differ.
TEST(RandomState, IsThirtyTwoLowercaseHexDigitsAndFreshEachTime) {
  FakeEnv f;
  auto a = randomState(f.env);
  auto b = randomState(f.env);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{32}$"))) << *a;
  EXPECT_NE(*a, *b);
}

// An empty return means success; two 32-byte draws must differ from each other and from an
// untouched zero-filled array.
TEST(SystemRandomBytes, FillsTheSpanAfreshOnEachDraw) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_FALSE(systemRandomBytes(a));
  ASSERT_FALSE(systemRandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){}) << "left as zeros";
}

// Traced: bytes 00 01 7f 80 fe ff then ten a5 give "00017f80feff" followed by ten "a5", so each
// byte becomes two lowercase hex digits in order, and bytes at or above 0x80 are not
// sign-extended.
TEST(RandomState, ComesFromTheEnvsRandomSource) {
  FakeEnv f;
  f.randomBytes = std::string("\x00\x01\x7f\x80\xfe\xff", 6) + std::string(10, '\xa5');
  auto s = randomState(f.env);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "00017f80feff" + std::string("a5a5a5a5a5a5a5a5a5a5"));
  // A failing random source makes randomState return an error whose text is the source's message
  // unchanged.
  f.randomFailure = "read getrandom: no entropy";
  auto failed = randomState(f.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read getrandom: no entropy");
}

// The fake host name defaults to "test-host"; any non-empty name is returned verbatim, and an
// empty one becomes "unknown machine".
TEST(HostLabel, IsTheEnvsHostNameOrUnknownMachine) {
  FakeEnv f;
  EXPECT_EQ(hostLabel(f.env), "test-host");
  f.host = "Jane's Mac";
  EXPECT_EQ(hostLabel(f.env), "Jane's Mac");
  f.host = "";
  EXPECT_EQ(hostLabel(f.env), "unknown machine");
}

// State must match exactly and case-sensitively: a wrong, missing, empty or one-letter-different
// value is refused before the token is looked at. A missing or empty token is refused next. When a
// key repeats, the first value counts, so the trailing state=other is ignored. After
// percent-decoding, a token holding CR, LF, tab, DEL or ESC is refused. Every failure answers 400
// and leaves the token empty.
TEST(HandleCallback, AcceptsATokenOnlyWithTheExactState) {
  const std::string state = "0123456789abcdef0123456789abcdef";
  struct {
    const char* query;
    int status;
    const char* heading;
    const char* error;  // nullptr: success
  } cases[] = {
      {"state=wrong&token=t", 400, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {"token=t", 400, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {"state=&token=t", 400, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {"state=0123456789abcdef0123456789abcdeF&token=t", 400, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {"state=0123456789abcdef0123456789abcdef", 400, "No token came back", "no token in callback"},
      {"state=0123456789abcdef0123456789abcdef&token=", 400, "No token came back",
       "no token in callback"},
      {"state=0123456789abcdef0123456789abcdef&token=tok&state=other", 200, "You're signed in",
       nullptr},
      {"state=0123456789abcdef0123456789abcdef&token=tok%0D%0AX-Evil:%201", 400,
       "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
      {"state=0123456789abcdef0123456789abcdef&token=tok%0A", 400, "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
      {"state=0123456789abcdef0123456789abcdef&token=t%09ok", 400, "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
      {"state=0123456789abcdef0123456789abcdef&token=tok%7F", 400, "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
      {"state=0123456789abcdef0123456789abcdef&token=%1B%5B2Jtok", 400, "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
  };
  for (auto& c : cases) {
    // The query is parsed from the raw string, so percent-escapes in the cases are decoded before
    // handleCallback sees them.
    LoopbackRequest req{"GET", "/callback", "/callback", parseQuery(c.query)};
    CallbackOutcome o = handleCallback(req, state);
    EXPECT_EQ(o.page.status, c.status) << c.query;
    EXPECT_EQ(o.page.contentType, "text/html; charset=utf-8");
    EXPECT_THAT(o.page.body, HasSubstr(std::string("<h1>") + c.heading + "</h1>")) << c.query;
    if (c.error == nullptr) {
      EXPECT_FALSE(o.result.err);
      EXPECT_EQ(o.result.token, "tok");
    } else {
      ASSERT_TRUE(o.result.err) << c.query;
      EXPECT_EQ(o.result.err->text(), c.error);
      EXPECT_EQ(o.result.token, "");
    }
  }
  LoopbackRequest full{
      "POST", "/callback", "/callback",
      parseQuery("state=" + state + "&token=tok&api_url=https%3A%2F%2Fapi.x%2F&project_id=p_1")};
  LoginResult r = handleCallback(full, state).result;
  EXPECT_EQ(r.apiURL, "https://api.x");
  EXPECT_EQ(r.projectID, "p_1");
}

// The heading and paragraph are placed inside the styled card as markup, not escaped, as the
// literal <code> tag in the expected output shows.
TEST(AnswerPage, IsTheStyledCardWithMarkupInserted) {
  std::string page = answerPage("Nothing here", "Run <code>vorlik login</code>.");
  EXPECT_THAT(page, StartsWith("<!doctype html>"));
  for (const char* part :
       {"<meta charset=\"utf-8\">", "<title>vorlik CLI</title>", "html,body{height:100%;margin:0}",
        "background:#0e0e0d;color:#f2f1e8;display:grid",
        ".card{text-align:center;max-width:380px;padding:40px 28px}",
        "width:34px;height:34px;border-radius:9px;background:#C7FB76;color:#0e0e0d",
        "margin:0 auto 20px", "letter-spacing:-.02em;margin:0 0 10px",
        "p{color:#9d9c92;font-size:14px;margin:0}", "color:#D4A27F",
        "<div class=\"m\">V</div><h1>Nothing here</h1><p>Run <code>vorlik login</code>.</p>"}) {
    EXPECT_THAT(page, HasSubstr(part));
  }
  // The not-found answer uses the same card with a 404 status, and it is what non-callback paths
  // receive while the login waits.
  LoopbackAnswer nf = notFoundPage();
  EXPECT_EQ(nf.status, 404);
  EXPECT_THAT(nf.body, HasSubstr("<h1>Nothing here</h1><p>This port is only listening for the "
                                 "vorlik console to hand back a token.</p>"));
}

// The stored config has old values for all three fields; the callback's api_url, project and token
// replace all of them.
TEST_F(LoginFixture, SavesTheTokenAndRecordsTheAccount) {
  home.write(".vorlik/config", R"({"api_url": "http://old", "token": "old", "project_id": "p0"})",
             0600);
  meAnswers(200, R"({"id":"u_1","email":"Jane.Doe@example.com"})");
  // The fake console receives the state the login generated and requests each returned path in
  // order. The favicon request gets a 404 but does not end the wait.
  console.play = [](const std::string& state) {
    return std::vector<std::string>{"/favicon.ico", "/callback?state=" + state +
                                                        "&token=abcdefghijklmnop"
                                                        "&api_url=https://api.other.example/"
                                                        "&project_id=proj_7"};
  };
  ASSERT_FALSE(runLogin(env, "  https://api.example.com/  "));

  ASSERT_EQ(console.opened.size(), 1u);
  const std::string& url = console.opened[0];
  EXPECT_THAT(url, StartsWith("https://example.com/cli/auth?callback=http%3A%2F%2F127.0.0.1%3A"));
  // State and host are the last two parameters, with the state being 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_search(url, std::regex("&state=[0-9a-f]{32}&host=[^&]+$"))) << url;
  ASSERT_EQ(console.pages.size(), 2u);
  EXPECT_EQ(console.pages[0].status, 404);
  EXPECT_THAT(console.pages[0].body, HasSubstr("<h1>Nothing here</h1>"));
  EXPECT_EQ(console.pages[1].status, 200);
  EXPECT_THAT(console.pages[1].body, HasSubstr("<h1>You're signed in</h1>"));

  // The token is shown as its first twelve characters plus an ellipsis. The account name is the
  // e-mail's local part lowercased with its dot removed. The api line shows the callback's URL
  // trimmed of its slash.
  EXPECT_EQ(f.out.str(),
            "Opening https://example.com/cli/auth\n"
            "If your browser did not open, paste this into it:\n"
            "\n  " +
                url +
                "\n\n"
                "Waiting for you to authorize… done\n"
                "\n"
                "  api      https://api.other.example\n"
                "  project  proj_7\n"
                "  token    abcdefghijkl… (saved to ~/.vorlik/config)\n"
                "\n"
                "Saved as account janedoe. `vorlik accounts` lists them, `vorlik whoami` says "
                "which is active.\n"
                "\n"
                "Next: cd into a project and run vorlik deploy.\n");
  // Guards that the full sixteen-character token never reaches the terminal.
  EXPECT_EQ(f.out.str().find("abcdefghijklmnop"), std::string::npos) << "whole token printed";
  // The config is rewritten whole, in a fixed key order with two-space indentation.
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"https://api.other.example\",\n  \"token\": \"abcdefghijklmnop\",\n"
            "  \"project_id\": \"proj_7\"\n}");
  EXPECT_THAT(home.read(".vorlik/accounts.json"), HasSubstr("\"name\": \"janedoe\""));
  EXPECT_THAT(home.read(".vorlik/accounts.json"), HasSubstr("\"active\": \"janedoe\""));
  ASSERT_TRUE(env.configInForce);
  EXPECT_EQ(env.configInForce->Token, "abcdefghijklmnop");
  // The identity was asked with the new token.
  ASSERT_FALSE(f.http.requests.empty());
  // The identity request goes to the callback's API URL with the new token as a bearer, so it is
  // made only after the callback replaced the target.
  auto& me = f.http.requests.back();
  EXPECT_EQ(me.url, "https://api.other.example/api/v1/auth/me");
  EXPECT_THAT(me.headers, ::testing::Contains(std::pair<std::string, std::string>(
                              "Authorization", "Bearer abcdefghijklmnop")));
}

// Here the callback carries only a token, so both the API URL and the project come from the stored
// config.
TEST_F(LoginFixture, CallbackWithoutURLOrProjectKeepsTheTargetAndTheStoredProject) {
  home.write(".vorlik/config",
             R"({"api_url": "http://127.0.0.1:9/", "token": "", "project_id": "p_keep"})", 0600);
  meAnswers(500, "");  // identity unavailable: the account is "default" without e-mail
  console.play = [](const std::string& state) {
    return std::vector<std::string>{"/callback?state=" + state + "&token=short"};
  };
  ASSERT_FALSE(runLogin(env, ""));
  // With an empty argument, the stored api_url is used as the console base without trimming.
  EXPECT_THAT(console.opened.at(0), StartsWith("http://127.0.0.1:9/cli/auth?"))
      << "the stored URL, trailing slash and all, is the target";
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"http://127.0.0.1:9/\",\n  \"token\": \"short\",\n"
            "  \"project_id\": \"p_keep\"\n}");
  // The token "short" has fewer than twelve characters, and the summary prints the "vk_"
  // placeholder with ellipses instead of any part of it.
  EXPECT_THAT(f.out.str(), HasSubstr("  token    vk_…… (saved to ~/.vorlik/config)\n"));
  // The project line is printed only when the callback supplied a project; the stored project is
  // kept without being shown.
  EXPECT_THAT(f.out.str(), Not(HasSubstr("  project  ")));
  EXPECT_THAT(f.out.str(), HasSubstr("Saved as account default. "));
  std::string accounts = home.read(".vorlik/accounts.json");
  EXPECT_THAT(accounts, HasSubstr("\"name\": \"default\""));
  EXPECT_THAT(accounts, Not(HasSubstr("\"email\"")));
}

// Each malformed callback ends runLogin with its own error and exit code 1, before anything is
// saved.
TEST_F(LoginFixture, ABadCallbackEndsTheWaitAndSavesNothing) {
  struct {
    std::function<std::string(const std::string&)> query;
    const char* heading;
    const char* error;
  } cases[] = {
      {[](const std::string&) { return "state=guess&token=t"; }, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {[](const std::string&) { return "token=t"; }, "That didn't match",
       "state mismatch: the callback did not come from this login attempt"},
      {[](const std::string& s) { return "state=" + s; }, "No token came back",
       "no token in callback"},
      {[](const std::string& s) { return "state=" + s + "&token=tok%0D%0AX:%201"; },
       "That token can't be used",
       "the token in the callback holds a control character; nothing was saved"},
  };
  for (auto& c : cases) {
    // Output and the page log are cleared because the fixture's console and terminal persist
    // across loop iterations.
    f.out.str("");
    console.pages.clear();
    console.play = [&](const std::string& state) {
      // A second, good callback after the bad one is never read.
      return std::vector<std::string>{"/callback?" + c.query(state),
                                      "/callback?state=" + state + "&token=late"};
    };
    auto e = runLogin(env, "http://127.0.0.1:9");
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->text(), c.error);
    EXPECT_EQ(exitCodeFor(*e), 1);
    // The bad callback gets a 400 with the case's heading, and the later callback gets the
    // not-found page.
    ASSERT_EQ(console.pages.size(), 2u);
    EXPECT_EQ(console.pages[0].status, 400);
    EXPECT_THAT(console.pages[0].body, HasSubstr(std::string("<h1>") + c.heading));
    EXPECT_EQ(console.pages[1].status, 404) << "a later callback is told it was signed in";
    EXPECT_THAT(console.pages[1].body, HasSubstr("<h1>Nothing here</h1>"));
    // The waiting line ends with a space and a newline and never gets "done".
    EXPECT_THAT(f.out.str(), EndsWith("Waiting for you to authorize… \n"));
    // Neither the .vorlik directory nor an in-force config is created on any of these failures.
    EXPECT_FALSE(home.exists(".vorlik")) << c.error;
    EXPECT_FALSE(env.configInForce);
  }
}

// Without a scripted callback, the login waits on the fake clock for exactly five minutes and
// reports the duration as "5m0s".
TEST_F(LoginFixture, GivesUpAfterFiveMinutes) {
  auto start = f.clock.t;
  auto e = runLogin(env, "http://127.0.0.1:9");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "timed out after 5m0s waiting for the browser");
  EXPECT_EQ(f.clock.t - start, 5min);
  EXPECT_THAT(f.out.str(), EndsWith("Waiting for you to authorize… \n"));
  EXPECT_FALSE(home.exists(".vorlik"));
}

// Sixteen bytes of 0x3c give the state "3c" repeated sixteen times. The host is form-escaped, so
// the apostrophe becomes %27 and the space becomes '+'.
TEST_F(LoginFixture, TheSignInPageGetsTheEnvsHostNameAndRandomState) {
  f.host = "Jane's Mac";
  f.randomBytes = std::string(16, '\x3c');
  auto e = runLogin(env, "https://api.example.com/");
  // No callback is scripted, so the run ends in an error, but the opened URL is still recorded.
  ASSERT_TRUE(e) << "the console never called back";
  ASSERT_EQ(console.opened.size(), 1u);
  EXPECT_THAT(console.opened[0],
              EndsWith("&state=3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c&host=Jane%27s+Mac"));
}

// The state is drawn before anything else happens, so a failing source leaves no opened URL and no
// output.
TEST_F(LoginFixture, ARandomSourceThatFailsStopsBeforeTheBrowserOpens) {
  f.randomFailure = "read getrandom: function not implemented";
  auto e = runLogin(env, "https://api.example.com/");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "read getrandom: function not implemented");
  EXPECT_TRUE(console.opened.empty());
  EXPECT_EQ(f.out.str(), "");
}

TEST_F(LoginFixture, WithoutAnythingConfiguredUsesTheDefaultControlPlane) {
  auto e = runLogin(env, "");
  ASSERT_TRUE(e);
  ASSERT_EQ(console.opened.size(), 1u);
  EXPECT_THAT(console.opened[0], StartsWith("https://vorlik.dev/cli/auth?"));
}

// When the browser is unavailable, runLogin announces the switch and hands the same API URL to
// device-code sign-in. Its single code request here gets a 404, which yields the
// unsupported-sign-in error.
TEST_F(LoginFixture, WithoutABrowserContinuesByDeviceCodeForTheSameControlPlane) {
  f.browser.available = false;
  // A separate Env built from only the first five dependencies, using the fake browser marked
  // unavailable.
  Env noBrowser{Deps{f.term, f.http, f.clock, f.browser, f.env.getenv}};
  f.http.reply("POST", "/api/v1/auth/device/code", 404, "");
  auto e = runLogin(noBrowser, "https://api.example.com/");
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), StartsWith("this control plane does not support terminal sign-in yet"));
  EXPECT_EQ(f.out.str(), "No browser on this machine — signing in by code instead.\n");
  ASSERT_EQ(f.http.requests.size(), 1u);
  EXPECT_EQ(f.http.requests[0].url, "https://api.example.com/api/v1/auth/device/code");
}

// The slot is one-shot. take yields nothing until a claimed result is delivered. Only the first
// claim succeeds, and once the result is taken, neither claim nor take succeeds again.
TEST(HandoffSlot, OnlyTheFirstClaimDelivers) {
  HandoffSlot slot;
  EXPECT_FALSE(slot.take());
  EXPECT_TRUE(slot.claim());
  EXPECT_FALSE(slot.claim());
  EXPECT_FALSE(slot.take()) << "claimed but not yet delivered";
  slot.deliver(LoginResult{"first", "", "", std::nullopt});
  auto r = slot.take();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "first");
  EXPECT_FALSE(slot.claim());
  EXPECT_FALSE(slot.take());
}

}  // namespace
}  // namespace vorlik::test
