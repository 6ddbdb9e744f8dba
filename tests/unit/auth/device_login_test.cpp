/*
 * Tests device-code sign-in: decoding the start response, requesting a code, mapping each poll
 * answer to an outcome, and runDeviceLogin's whole wait with its pacing, deadline, warnings and
 * saved files. DeviceFixture points HOME at a temporary directory and gives FakeHttp the fake
 * clock, so sleeps advance time without real waiting and each request's send time lands in sentAt.
 * Endpoint answers are scripted as queues keyed by method and path, and pollCount counts requests
 * to the token endpoint. Errors are checked by text and by exitCodeFor: 3 when the server is
 * unreachable, 1 for refusals and failed saves, and 2 for endings without approval.
 */
#include "auth/device_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/exit_codes.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Keys for http.script, naming the request each queued answer list is for.
constexpr const char* kCode = "POST /api/v1/auth/device/code";
constexpr const char* kToken = "POST /api/v1/auth/device/token";

struct DeviceFixture : ::testing::Test {
  TempDir home;
  FakeEnv f;
  FakeHttp& http = f.http;
  Env& env = f.env;

  DeviceFixture() {
    f.vars["HOME"] = home.path();
    // Linking the clock lets FakeHttp timestamp each request in sentAt, which the pacing test
    // compares against.
    http.clock = &f.clock;
  }
  // Queues one successful start answer with the given body.
  void start(std::string body) { http.script(kCode, {{200, std::move(body)}}); }
  // Queues the answers for successive polls in order.
  void polls(std::vector<FakeHttp::Answer> a) { http.script(kToken, std::move(a)); }
  // Counts token-endpoint requests among everything recorded since the last clearRequests, so code
  // and identity requests are excluded.
  size_t pollCount() const {
    size_t n = 0;
    for (auto& r : http.requests) {
      n += r.url.ends_with("/device/token");
    }
    return n;
  }
};

// Unknown keys such as "extra" are ignored, and missing keys leave defaults ({} gives ExpiresIn
// 0). A string where a number belongs, a fractional interval, a numeric code, an array or non-JSON
// input all fail to decode.
TEST(DecodeDeviceStart, ReadsKnownKeysAndRefusesWrongTypes) {
  auto d = decodeDeviceStart(
      R"({"device_code":"dc","user_code":"AB-12","verification_uri":"https://x/d","expires_in":600,"interval":5,"extra":[1]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DeviceCode, "dc");
  EXPECT_EQ(d->UserCode, "AB-12");
  EXPECT_EQ(d->VerificationURI, "https://x/d");
  EXPECT_EQ(d->ExpiresIn, 600);
  EXPECT_EQ(d->Interval, 5);
  auto empty = decodeDeviceStart("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ExpiresIn, 0);
  for (const char* bad :
       {R"({"expires_in":"600"})", R"({"interval":1.5})", R"({"device_code":7})", "[]", "nope"}) {
    EXPECT_FALSE(decodeDeviceStart(bad)) << bad;
  }
}

// Status 0 is a transport failure; its message is prefixed with the target and exits 3. A 404
// means the server lacks device sign-in. A 200 missing either code is incomplete. Other statuses
// use the body's error and code, as in "boom (E1)", or the reason phrase when the body is empty.
TEST_F(DeviceFixture, StartingFailuresCarryTheirExitCodes) {
  struct {
    FakeHttp::Answer answer;
    const char* text;
    int code;
  } cases[] = {
      {{0, ""}, "could not reach https://api.x: connection refused", 3},
      {{404, ""},
       "this control plane does not support terminal sign-in yet — mint a token in the console "
       "under Settings → API tokens and export VORLIK_API_TOKEN instead",
       1},
      {{200, R"({"device_code":"dc"})"}, "the control plane returned an incomplete device code", 1},
      {{200, R"({"user_code":"U"})"}, "the control plane returned an incomplete device code", 1},
      {{500, R"({"error":"boom","code":"E1"})"}, "could not start sign-in: boom (E1)", 1},
      {{503, ""}, "could not start sign-in: Service Unavailable", 1},
  };
  for (auto& c : cases) {
    http.script(kCode, {c.answer});
    auto d = deviceRequestCode(env, "https://api.x");
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().text(), c.text);
    EXPECT_EQ(exitCodeFor(d.error()), c.code) << c.text;
  }
  // The last request shows the start call's shape: a POST of "{}" to the code endpoint with only a
  // JSON content type.
  const HttpRequest& r = http.requests.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.x/api/v1/auth/device/code");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(
      r.headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

// A 200 with a token is "ok", and 202, 403 and 410 are pending, denied and expired. An empty
// token, a token with CR or LF, a non-JSON 200 body, a 500 (using the body's message) and a
// transport failure are errors.
TEST_F(DeviceFixture, PollAnswersMapToOutcomes) {
  struct {
    FakeHttp::Answer answer;
    const char* word;   // nullptr: an error
    const char* error;  // the error's text
  } cases[] = {
      {{200, R"({"token":"t1","project_id":"p1"})"}, "ok", nullptr},
      {{200, R"({"token":""})"}, nullptr, "no token in response"},
      {{200, R"({"token":"t1\r\nX-Evil: 1"})"},
       nullptr,
       "the token in the response holds a control character; nothing was saved"},
      {{200, R"({"token":"t1\n"})"},
       nullptr,
       "the token in the response holds a control character; nothing was saved"},
      {{200, "<html>"}, nullptr, nullptr},
      {{202, ""}, "pending", nullptr},
      {{403, ""}, "denied", nullptr},
      {{410, ""}, "expired", nullptr},
      {{500, R"({"message":"db down"})"}, nullptr, "db down"},
      {{0, ""}, nullptr, "connection refused"},
  };
  for (auto& c : cases) {
    http.script(kToken, {c.answer});
    // The device code contains a quote, so the request body checked below shows it is
    // JSON-escaped.
    auto p = devicePoll(env, "https://api.x", "dc\"1");
    if (c.word == nullptr) {
      ASSERT_FALSE(p) << c.answer.status;
      if (c.error != nullptr) {
        EXPECT_EQ(p.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->word, c.word);
  }
  EXPECT_EQ(http.requests.back().body, R"({"device_code":"dc\"1"})");
  EXPECT_EQ(http.requests.back().url, "https://api.x/api/v1/auth/device/token");
  http.script(kToken, {{200, R"({"token":"t1","project_id":"p1"})"}});
  auto ok = devicePoll(env, "https://api.x", "dc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "t1");
  EXPECT_EQ(ok->projectID, "p1");
}

// Drives a full run in which only the fifth poll approves, then checks the printed summary, the
// pacing, the saved files and the config put in force.
TEST_F(DeviceFixture, ApprovalAfterWaitingSavesAndPrintsTheSummary) {
  home.write(".vorlik/config", R"({"api_url": "http://old", "token": "", "project_id": "p_old"})",
             0600);
  // An expires_in of 900 seconds is announced as 15 minutes, and an interval of 5 sets the pause
  // between polls.
  start(
      R"({"device_code":"dc","user_code":"WXYZ-1234","verification_uri":"https://x.test/device","expires_in":900,"interval":5})");
  // A pending answer, a server error, a transport failure and a token-less 200 each lead to
  // another poll; only the last answer approves.
  polls({{202, ""},
         {500, ""},
         {0, ""},
         {200, R"({"token":""})"},
         {200, R"({"token":"tok_abcdefghijklmnop","project_id":"proj_9"})"}});
  http.script("GET /api/v1/auth/me", {{200, R"({"email":"ops@example.com"})"}});
  // The fake clock does not move before the code is printed, so this time also marks when the code
  // was shown.
  auto shown = f.clock.t;
  // Spaces and the trailing slash are trimmed from the target, as the api line and saved config
  // show.
  ASSERT_FALSE(runDeviceLogin(env, " https://api.x.test/ "));

  EXPECT_EQ(f.out.str(),
            "\n"
            "  Open   https://x.test/device\n"
            "  Enter  WXYZ-1234\n"
            "\n"
            "  You can do that on any device — phone, laptop, whatever has a browser.\n"
            "  This code expires in 15 minutes.\n"
            "\n"
            "Waiting for approval… approved\n"
            "\n"
            "  api      https://api.x.test\n"
            "  project  proj_9\n"
            "  token    tok_abcdefgh… (saved to ~/.vorlik/config)\n"
            "\n"
            "Saved as account ops.\n"
            "Next: cd into a project and run vorlik deploy.\n");
  // Polls one pause apart, the first one pause after the code was shown; errors, a pending
  // answer and a token-less approval all keep polling.
  ASSERT_EQ(pollCount(), 5u);
  std::vector<std::chrono::system_clock::time_point> pollTimes;
  for (size_t i = 0; i < http.requests.size(); ++i) {
    if (http.requests[i].url.ends_with("/device/token")) {
      pollTimes.push_back(http.sentAt[i]);
    }
  }
  for (size_t i = 0; i < pollTimes.size(); ++i) {
    // Poll i is sent 5·(i+1) seconds after the code was shown: at 5, 10, 15, 20 and 25 seconds.
    EXPECT_EQ(pollTimes[i] - shown, std::chrono::seconds(5 * (i + 1))) << "poll " << i;
  }
  EXPECT_EQ(home.read(".vorlik/config"),
            "{\n  \"api_url\": \"https://api.x.test\",\n  \"token\": \"tok_abcdefghijklmnop\",\n"
            "  \"project_id\": \"proj_9\"\n}");
  EXPECT_THAT(home.read(".vorlik/accounts.json"), HasSubstr("\"active\": \"ops\""));
  ASSERT_TRUE(env.configInForce);
  EXPECT_EQ(env.configInForce->APIURL, "https://api.x.test");
}

// Every ending without approval exits 2 and saves nothing. Traced for a lifetime of 7 and the
// default interval of 3: polls at 3 and 6, then a 1-second pause to the deadline and a third poll
// at 7. With a lifetime of 60 and an interval of 10, a denial on the second poll ends at 20
// seconds, and an expiry on the first ends at 10.
TEST_F(DeviceFixture, EndingsWithoutApproval) {
  struct {
    std::string start;
    std::vector<FakeHttp::Answer> polls;
    const char* error;
    size_t pollsMade;
    std::chrono::seconds waited;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","expires_in":60,"interval":10})",
       {{202, ""}, {403, ""}},
       "the request was declined in the browser",
       2,
       20s},
      {R"({"device_code":"d","user_code":"u","expires_in":60,"interval":10})",
       {{410, ""}},
       "that code expired — run `vorlik login` again",
       1,
       10s},
      // Interval absent, zero or negative: three seconds; the last pause is cut to the time
      // left, so the wait ends at the deadline.
      {R"({"device_code":"d","user_code":"u","expires_in":7})",
       {{202, ""}},
       "timed out waiting for approval",
       3,
       7s},
      {R"({"device_code":"d","user_code":"u","expires_in":7,"interval":0})",
       {{202, ""}},
       "timed out waiting for approval",
       3,
       7s},
      {R"({"device_code":"d","user_code":"u","expires_in":7,"interval":-4})",
       {{500, ""}},
       "timed out waiting for approval",
       3,
       7s},
      // An interval longer than the lifetime: one pause to the deadline, one last poll.
      {R"({"device_code":"d","user_code":"u","expires_in":10,"interval":3600})",
       {{202, ""}},
       "timed out waiting for approval",
       1,
       10s},
      // No lifetime: the deadline has passed before the first poll.
      {R"({"device_code":"d","user_code":"u"})",
       {{200, R"({"token":"t"})"}},
       "timed out waiting for approval",
       0,
       0s},
  };
  for (auto& c : cases) {
    // Requests are cleared so pollCount sees only this case's polls.
    http.clearRequests();
    f.out.str("");
    start(c.start);
    polls(c.polls);
    auto t0 = f.clock.t;
    auto e = runDeviceLogin(env, "https://api.x");
    ASSERT_TRUE(e) << c.error;
    EXPECT_EQ(e->text(), c.error);
    EXPECT_EQ(exitCodeFor(*e), 2) << c.error;
    EXPECT_EQ(pollCount(), c.pollsMade) << c.error;
    EXPECT_EQ(f.clock.t - t0, c.waited) << c.error;
    // No single sleep may exceed the total wait, which shows that long intervals are cut down to
    // the time left.
    for (auto d : f.clock.slept) {
      EXPECT_LE(d, c.waited) << c.error;
    }
    f.clock.slept.clear();
    EXPECT_THAT(f.out.str(), EndsWith("Waiting for approval… \n")) << c.error;
    EXPECT_FALSE(home.exists(".vorlik")) << c.error;
  }
}

TEST_F(DeviceFixture, PlainHttpToAnotherMachineWarnsOnStandardError) {
  struct {
    std::string api;
    bool warns;
  } cases[] = {
      {"http://api.example.com", true},   {"HTTP://10.0.0.5:8080", true},
      {"https://api.example.com", false}, {"http://127.0.0.1:8080", false},
      {"http://localhost", false},
  };
  for (auto& c : cases) {
    f.err.str("");
    // A one-second lifetime keeps each run to a single short wait.
    start(R"({"device_code":"d","user_code":"u","expires_in":1,"interval":1})");
    polls({{202, ""}});
    auto e = runDeviceLogin(env, c.api);
    ASSERT_TRUE(e) << c.api;
    std::string warning =
        "warning: " + c.api + " is plain http — the token will travel unencrypted\n";
    EXPECT_EQ(f.err.str(), c.warns ? warning : "") << c.api;
  }
}

// The lifetime is announced as whole minutes rounded down, without a singular form: 90 gives 1,
// while 59 and 0 give 0.
TEST_F(DeviceFixture, AnnouncesTheLifetimeInWholeMinutes) {
  for (auto [expires, want] :
       {std::pair{90, "expires in 1 minutes."}, std::pair{0, "expires in 0 minutes."},
        std::pair{59, "expires in 0 minutes."}}) {
    f.out.str("");
    start(R"({"device_code":"d","user_code":"u","expires_in":)" + std::to_string(expires) + "}");
    polls({{403, ""}});
    // The result is ignored because only the announcement matters; the 403 ends the run quickly.
    runDeviceLogin(env, "https://api.x");
    EXPECT_THAT(f.out.str(), HasSubstr(want)) << expires;
  }
}

// An empty target uses the default control plane. A whitespace-only one falls back to the stored
// api_url untrimmed, so its trailing slash produces a double slash before the endpoint path.
TEST_F(DeviceFixture, TargetComesFromTheConfigurationThenTheDefault) {
  http.script(kCode, {{404, ""}});
  runDeviceLogin(env, "");
  EXPECT_EQ(http.requests.back().url, "https://api.vorlik.dev/api/v1/auth/device/code");
  home.write(".vorlik/config", R"({"api_url": "http://cp.test:8080/", "token": ""})", 0600);
  runDeviceLogin(env, "   ");
  EXPECT_EQ(http.requests.back().url, "http://cp.test:8080//api/v1/auth/device/code")
      << "the stored URL is used as stored";
}

TEST_F(DeviceFixture, AFailedSaveIsReported) {
  // A file named .vorlik blocks creating the directory, so saving the config fails after approval.
  home.write(".vorlik", "a file where the folder should be");
  start(R"({"device_code":"d","user_code":"u","expires_in":60,"interval":1})");
  polls({{200, R"({"token":"tok"})"}});
  auto e = runDeviceLogin(env, "https://api.x");
  ASSERT_TRUE(e);
  // The save failure is prefixed with the config path, exits 1 and leaves no config in force.
  EXPECT_THAT(e->text(), StartsWith("could not write ~/.vorlik/config: "));
  EXPECT_EQ(exitCodeFor(*e), 1);
  EXPECT_FALSE(env.configInForce);
}

}  // namespace
}  // namespace vorlik::test
