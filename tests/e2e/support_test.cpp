// The test support itself: the fake control plane (driven by an httplib client and by raw
// sockets) and the process runner (driven with /bin/sh and other small system programs).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "support/fake_control_plane.h"
#include "support/raw_connection.h"
#include "support/run_vorlik.h"
#include "support/scoped_state.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// ---- Fake control plane ----

TEST(FakeControlPlane, RepliesInTurnThenRepeatsTheLast) {
  FakeControlPlane fake;
  // Two replies for one route: the first request gets the 200, the second and third both get the
  // 503.
  fake.route("GET", "/api/v1/apps",
             {Reply{200, R"({"apps":[]})"}, Reply{503, R"({"error":"down"})"}});
  httplib::Client client(fake.url());
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/api/v1/apps");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    seen.emplace_back(res->status, res->body);
    // A reply built from a status and a body is sent as JSON.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  std::vector<std::pair<int, std::string>> want = {
      {200, R"({"apps":[]})"}, {503, R"({"error":"down"})"}, {503, R"({"error":"down"})"}};
  EXPECT_EQ(seen, want);
  // The fake listens on the loopback address at the port it reports.
  EXPECT_EQ(fake.url(), "http://127.0.0.1:" + std::to_string(fake.port()));
}

TEST(FakeControlPlane, MatchesThePathWithoutQueryAndRecordsTheWholeRequest) {
  FakeControlPlane fake;
  fake.route("POST", "/api/v1/apps", {Reply{201, R"({"id":"a1"})"}});
  httplib::Client client(fake.url());
  // The query carries a percent escape, which the recorded target and query keep as sent.
  auto res = client.Post("/api/v1/apps?dry=1&x=%20", {{"Authorization", "Bearer tok"}},
                         R"({"name":"web"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 1u);
  const Received& r = all[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/apps?dry=1&x=%20");
  EXPECT_EQ(r.path, "/api/v1/apps");
  EXPECT_EQ(r.query, "dry=1&x=%20");
  EXPECT_EQ(r.body, R"({"name":"web"})");
  EXPECT_EQ(r.jsonBody()["name"], "web");
  // Header lookup ignores case, whether in the name sent or in the name asked for.
  EXPECT_EQ(r.header("AUTHORIZATION"), "Bearer tok");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.hasHeader("authorization"));
  EXPECT_FALSE(r.hasHeader("x-project-id"));
  // An absent header reads as an empty string; hasHeader is what tells absent from empty.
  EXPECT_EQ(r.header("x-project-id"), "");
  EXPECT_EQ(fake.requestsTo("POST", "/api/v1/apps").size(), 1u);
  EXPECT_TRUE(fake.requestsTo("GET", "/api/v1/apps").empty());

  fake.clearRequests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeControlPlane, UnroutedRequestsGet404AndAreRecorded) {
  FakeControlPlane fake;
  // Only there so that another method on its path finds no route.
  fake.route("GET", "/known", {Reply{200, "{}"}}, Asked::Maybe);
  httplib::Client client(fake.url());
  auto res = client.Delete("/unknown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"not found"})");
  auto wrongMethod = client.Post("/known", "", "application/json");
  ASSERT_TRUE(wrongMethod);
  // A route matches on method as well as path, so POST /known gets the same 404 as an unknown
  // path.
  EXPECT_EQ(wrongMethod->status, 404);
  // Both unrouted requests are still recorded, in the order they came.
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[0].method, "DELETE");
  EXPECT_EQ(fake.requests()[0].path, "/unknown");
}

TEST(FakeControlPlane, AcceptsAnyMethodWordAndReadsEveryBody) {
  FakeControlPlane fake;
  // handle computes each reply from the received request instead of replaying a fixed list; the
  // method word need not be a standard one.
  fake.handle("PURGE", "/cache", [](const Received& r) {
    return Reply{200, r.method + ":" + r.body};
  });
  // A body on a GET is read and handed to the handler like any other.
  fake.handle("GET", "/search", [](const Received& r) { return Reply{200, "got " + r.body}; });
  httplib::Client client(fake.url());
  for (auto [method, path, body, want] : {std::tuple{"PURGE", "/cache", "all", "PURGE:all"},
                                          std::tuple{"GET", "/search", "q=1", "got q=1"}}) {
    // The request is built by hand so that any method and a body on a GET can be sent.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "text/plain");
    auto res = client.send(req);
    ASSERT_TRUE(res) << method << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, want);
  }
  EXPECT_EQ(fake.requestsTo("PURGE", "/cache").at(0).body, "all");
}

TEST(FakeControlPlane, ParsesWhatClientsSendOnTheWire) {
  FakeControlPlane fake;
  fake.handle("POST", "/echo",
              [](const Received& r) { return Reply::text(200, "[" + r.body + "]"); });
  // RawConnection writes bytes straight to the socket, so framing that httplib would never produce
  // can be tested.
  RawConnection c(fake.port());
  ASSERT_TRUE(c.connected());

  // A POST without any body framing has no body and is answered at once.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  // With neither Content-Length nor chunked encoding the body is empty, giving "[]".
  EXPECT_THAT(c.readResponse(), HasSubstr("\r\n\r\n[]"));

  // A chunked body, announced with Expect: 100-continue, on the same connection.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The interim 100 Continue response arrives before any body byte has been sent.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // Chunk sizes are hex: 5 bytes "hello" and 6 bytes " world", the second with an extension; the
  // zero chunk is followed by a trailer that is not part of the body.
  c.send("5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  std::string res = c.readResponse();
  EXPECT_THAT(res, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Reply::text answers as plain UTF-8 text, not as JSON.
  EXPECT_THAT(res, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(res, HasSubstr("\r\n\r\n[hello world]"));

  // Two pipelined requests, the second one closing.
  c.send(
      "POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\naPOST /echo HTTP/1.1\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nbc");
  EXPECT_THAT(c.readResponse(), HasSubstr("[a]"));
  // The second request asks to close, so the rest of the stream is read until the fake closes it.
  std::string last = c.readToEnd();
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(last, HasSubstr("[bc]"));

  std::vector<std::string> bodies;
  for (const auto& r : fake.requests()) {
    bodies.push_back(r.body);
  }
  // All four requests are recorded in order, the body-less one as an empty string.
  EXPECT_EQ(bodies, (std::vector<std::string>{"", "hello world", "a", "bc"}));
}

TEST(FakeControlPlane, ScriptedHandlersSetHeadersAndThrownErrorsBecome500) {
  FakeControlPlane fake;
  fake.handle("GET", "/h", [](const Received& r) {
    Reply reply{202, R"({"ok":true})"};
    // A handler may set response headers; here one echoes a request header back.
    reply.headers = {{"X-Seen", r.header("x-in")}};
    return reply;
  });
  // An exception from a handler becomes a 500 whose JSON error carries the exception's message.
  fake.handle("GET", "/throws", [](const Received&) -> Reply { throw std::runtime_error("boom"); });
  httplib::Client client(fake.url());
  auto res = client.Get("/h", {{"X-In", "v1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->get_header_value("X-Seen"), "v1");
  auto bad = client.Get("/throws");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, R"({"error":"fake handler threw: boom"})");
}

TEST(FakeControlPlane, TruncatedReplyAnnouncesMoreThanItSends) {
  FakeControlPlane fake;
  // The full body is 16 bytes and Content-Length says so, but only the first 5 are sent before the
  // connection closes.
  fake.route("GET", "/cut", {Reply::truncated(200, R"({"apps":[1,2,3]})", 5)});
  RawConnection c(fake.port());
  c.send("GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = c.readToEnd();
  EXPECT_THAT(all, HasSubstr("Content-Length: 16\r\n"));
  // Those 5 bytes are the body's start, cut in the middle of the key.
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), R"({"app)");

  httplib::Client client(fake.url());
  // httplib sees the short body as a failed request, not as a response.
  EXPECT_FALSE(client.Get("/cut"));
}

TEST(FakeControlPlane, NoAnswerClosesTheConnectionWithoutAByte) {
  FakeControlPlane fake;
  // The first request gets no answer; the second reply is kept for the next request.
  fake.route("GET", "/silent", {Reply::noAnswer(), Reply{200, "{}"}});
  RawConnection c(fake.port());
  c.send("GET /silent HTTP/1.1\r\n\r\n");
  // The connection closes with nothing written, not even a status line.
  EXPECT_EQ(c.readToEnd(), "");
  httplib::Client client(fake.url());
  auto second = client.Get("/silent");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // The unanswered request is recorded like any other.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(FakeControlPlane, DelayedReplyArrivesLateAndShutdownCutsTheWaitShort) {
  FakeControlPlane fake;
  fake.route("GET", "/slow", {Reply::delayed(100ms, Reply{200, "late"})});
  fake.route("GET", "/stuck", {Reply::delayed(1h, Reply{200, "never"})});
  httplib::Client client(fake.url());
  auto res = client.Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");

  // 0 seconds and 200000 microseconds: a 200 ms read limit, far below the hour-long delay.
  client.set_read_timeout(0, 200000);
  auto stuck = client.Get("/stuck");
  ASSERT_FALSE(stuck);
  // The client gives up with a read error instead of waiting for the delayed reply.
  EXPECT_EQ(stuck.error(), httplib::Error::Read);
  // The fake's destructor returns although a reply is still an hour away.
}

TEST(FakeControlPlane, ScriptedAnswersNeverAskedForFailTheTest) {
  // The fake reports unused scripts when it is destroyed at the end of the block, as a nonfatal
  // failure that names how many replies were given.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeControlPlane fake;
        fake.route("GET", "/never", {Reply{200, "{}"}});
      },
      "scripted GET /never (0 of 1 replies given) was never asked for (by the end of the test)");
  // Every reply of a route counts: a retry the program never made is noticed.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeControlPlane fake;
        fake.route("POST", "/twice", {Reply{500, "{}"}, Reply{201, "{}"}});
        httplib::Client(fake.url()).Post("/twice", "", "application/json");
      },
      "scripted POST /twice (1 of 2 replies given)");
  // A handler counts as one expected call; registering it and never calling it is reported too.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeControlPlane fake;
        fake.handle("GET", "/h", [](const Received&) { return Reply{}; });
      },
      "scripted GET /h (0 of 1 handler calls)");
  // A script replaced before anyone asked for it is reported at once.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeControlPlane fake;
        fake.route("GET", "/a", {Reply{200, "first"}});
        fake.route("GET", "/a", {Reply{200, "second"}});
        httplib::Client(fake.url()).Get("/a");
      },
      "scripted GET /a (0 of 1 replies given) was never asked for (replaced by a new script)");

  // Used, or optional: nothing to report.
  FakeControlPlane fake;
  // An optional route is left out of the list below even though it was never asked for.
  fake.route("GET", "/maybe", {Reply{200, "{}"}}, Asked::Maybe);
  fake.route("GET", "/used", {Reply{200, "{}"}, Reply{204, ""}});
  fake.handle("GET", "/h", [](const Received&) { return Reply{}; });
  // Both /used replies are still pending, so /used is listed with 0 of 2.
  EXPECT_EQ(fake.unusedRoutes(), (std::vector<std::string>{"GET /h (0 of 1 handler calls)",
                                                           "GET /used (0 of 2 replies given)"}));
  httplib::Client client(fake.url());
  client.Get("/used");
  client.Get("/used");
  client.Get("/h");
  // The list empties only once every reply of /used has been given and /h called once.
  EXPECT_TRUE(fake.unusedRoutes().empty());
}

TEST(FakeControlPlane, UnusedPortRefusesConnections) {
  // unusedPort names a port nothing listens on, so a connection is refused rather than left
  // hanging.
  RawConnection c(FakeControlPlane::unusedPort());
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.connectErrno(), ECONNREFUSED);
}

TEST(FakeControlPlane, WaitForReturnsOnceTheRequestsHaveArrived) {
  FakeControlPlane fake;
  // With no requests at all, waitFor gives up after the 10 ms limit and returns false.
  EXPECT_FALSE(fake.waitFor("GET", "/x", 1, 10ms));
  std::thread client([url = fake.url()] {
    httplib::Client c(url);
    c.Get("/x");
    c.Get("/x");
  });
  // Returns true once both requests from the other thread are recorded, without a limit given
  // here.
  EXPECT_TRUE(fake.waitFor("GET", "/x", 2));
  client.join();
  EXPECT_EQ(fake.requestsTo("GET", "/x").size(), 2u);
}

// ---- Process runner ----

RunOptions sh(RunOptions o = {}) {
  // Only the binary is replaced; every other option the caller gave is kept.
  o.binary = "/bin/sh";
  return o;
}

TEST(Runner, CapturesStatusOutputErrorsAndInput) {
  Sandbox sb;
  // The input is piped to standard input, so read takes "hello" from it.
  RunResult r = sb.run({"-c", "echo out; echo err >&2; read x; echo \"got $x\"; exit 3"},
                       sh({.input = "hello\n"}));
  EXPECT_EQ(r.exitCode, 3) << r;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "out\ngot hello\n");
  EXPECT_EQ(r.err, "err\n");
  // Nothing runs on a terminal here, so the terminal capture stays empty; a normal exit leaves no
  // failure text.
  EXPECT_EQ(r.terminal, "");
  EXPECT_EQ(r.failure, "");
}

TEST(Runner, BuildsTheEnvironmentFromScratch) {
  // Set in the test process but not expected in the child, whose environment is built from
  // scratch.
  ScopedEnvVar leak("VORLIK_RUNNER_LEAK", "1");
  ScopedEnvVar noColour("NO_COLOR", "1");
  // Unset for this test, so the child gets the default wait scale of 0.01.
  ScopedEnvVar realPace("VORLIK_TEST_WAIT_SCALE", std::nullopt);
  Sandbox sb;
  using Vars = std::map<std::string, std::string>;
  // The only variables carried over are HOME, pointing at the sandbox home, PATH from the test
  // process, and any sanitizer options.
  Vars base = {{"HOME", sb.home.path()}, {"PATH", std::getenv("PATH")}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) {
      base[name] = v;
    }
  }
  // std::map::insert skips keys already present, so on a clash the extra value wins over base.
  auto with = [&](Vars extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // Runs /usr/bin/env with no arguments and splits each line at its first '=', so values that
  // contain '=' stay whole.
  auto envOf = [&](RunOptions o) {
    o.binary = "/usr/bin/env";
    Vars vars;
    std::istringstream lines(sb.run({}, o).out);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  };
  EXPECT_EQ(envOf({}), with({{"VORLIK_SKIP_UPDATE_CHECK", "1"}, {"VORLIK_WAIT_SCALE", "0.01"}}));

  sb.setEnv("VORLIK_API_URL", "http://x");
  sb.setEnv("B", "2");
  // Sandbox defaults can be removed like any other variable.
  sb.unsetEnv("VORLIK_SKIP_UPDATE_CHECK");
  sb.unsetEnv("VORLIK_WAIT_SCALE");
  // Per-run env removes B and adds C for this run only; the next run sees B again.
  EXPECT_EQ(envOf({.env = {{"B", std::nullopt}, {"C", "3"}}}),
            with({{"C", "3"}, {"VORLIK_API_URL", "http://x"}}));
  EXPECT_EQ(envOf({}), with({{"B", "2"}, {"VORLIK_API_URL", "http://x"}}));
  // environment() reports exactly what a run without per-run changes gets.
  EXPECT_EQ(sb.environment(), envOf({}));
}

TEST(Runner, TheWaitScaleOfTheTestRunReplacesTheDefault) {
  // A wait scale set for the test run replaces the 0.01 default in the sandbox.
  ScopedEnvVar realPace("VORLIK_TEST_WAIT_SCALE", "1");
  Sandbox sb;
  EXPECT_EQ(sb.environment().at("VORLIK_WAIT_SCALE"), "1");
}

TEST(Runner, RunsInTheWorkFolderOrAFolderInsideIt) {
  Sandbox sb;
  sb.work.write("web/index.html", "x");
  // Runs start in the work folder; a relative cwd is taken inside it and an absolute one is used
  // as it stands.
  EXPECT_EQ(sb.run({}, {.binary = "/bin/pwd"}).out, sb.work.path() + "\n");
  EXPECT_EQ(sb.run({}, {.cwd = "web", .binary = "/bin/pwd"}).out, sb.work.path() + "/web\n");
  EXPECT_EQ(sb.run({}, {.cwd = sb.home.path(), .binary = "/bin/pwd"}).out, sb.home.path() + "\n");
  // The child's $0 is "sh", not the full /bin/sh path.
  EXPECT_EQ(sb.run({"-c", "echo $0"}, sh()).out, "sh\n");
}

TEST(Runner, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  Sandbox sb;
  // Standard error first: a reader that waited for standard output alone would hang here.
  RunResult r = sb.run({"-c", "head -c 1000000 /dev/zero >&2; head -c 2000000 /dev/zero"}, sh());
  EXPECT_EQ(r.exitCode, 0) << r.failure;
  EXPECT_EQ(r.err.size(), 1000000u);
  EXPECT_EQ(r.out.size(), 2000000u);

  // Three million bytes of input are more than a pipe holds at once, so input is fed while output
  // is read.
  RunResult in = sb.run({"-c", "wc -c"}, sh({.input = std::string(3000000, 'a')}));
  EXPECT_EQ(in.out, "3000000\n") << in;
}

TEST(Runner, StandardInputIsDevNullUnlessPipedOrClosed) {
  Sandbox sb;
  // cat fails on a closed descriptor, and reads nothing from /dev/null.
  std::string probe = "if [ -t 0 ]; then echo terminal; fi; cat 2>/dev/null; echo \" rc=$?\"";
  // By default standard input is /dev/null: cat reads nothing and succeeds.
  EXPECT_EQ(sb.run({"-c", probe}, sh()).out, " rc=0\n");
  EXPECT_EQ(sb.run({"-c", probe}, sh({.input = "data"})).out, "data rc=0\n");
  // With standard input closed, cat fails and the code is 1.
  EXPECT_EQ(sb.run({"-c", probe}, sh({.closedStdin = true})).out, " rc=1\n");
}

TEST(Runner, TimeoutKillsTheChildAndWhatItStarted) {
  Sandbox sb;
  // The background sleep keeps the output pipes open; the run must end anyway.
  RunResult r = sb.run({"-c", "sleep 3600 & echo started; wait"}, sh({.timeout = 1500ms}));
  // A timed-out child is killed with SIGKILL; exitCode is -1 because it never exited normally.
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // The failure text names the limit that was passed.
  EXPECT_THAT(r.failure, HasSubstr("longer than 1500ms"));
}

TEST(Runner, ExitEndsTheRunEvenWhenADescendantKeepsTheOutputOpen) {
  Sandbox sb;
  // The shell exits at once while its background sleep still holds the output pipes open.
  RunResult r = sb.run({"-c", "sleep 3600 & echo bye"}, sh());
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "bye\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(Runner, ConversationOnATerminal) {
  Sandbox sb;
  std::string script =
      "if [ -t 0 ] && [ -t 1 ]; then echo on a terminal; fi;"
      "printf 'Name? '; read name; echo \"hi $name\";"
      "printf 'Name? '; read again; echo \"bye $again\"";
  // Each step waits for its text on the terminal and then types its answer.
  RunResult r = sb.runPty({"-c", script}, sh({.steps = {{"Name? ", "Bob\n"}, {"Name? ", "Al\n"}}}));
  EXPECT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.failure, "");
  // The terminal echoes what was typed.
  EXPECT_EQ(r.terminal, "on a terminal\nName? Bob\nhi Bob\nName? Al\nbye Al\n");
  // Standard output is the terminal here, so nothing is captured as piped output.
  EXPECT_EQ(r.out, "");
}

TEST(Runner, PipedConversationWaitsOnStandardOutput) {
  Sandbox sb;
  // Input is written first; the step then waits for "a=first" on standard output before writing
  // the second line.
  RunResult r = sb.run({"-c", "printf 'Q? '; read a; echo \"a=$a\"; read b; echo \"b=$b\""},
                       sh({.input = "first\n", .steps = {{"a=first", "second\n"}}}));
  EXPECT_EQ(r.out, "Q? a=first\nb=second\n") << r;
}

TEST(Runner, ChoosesWhichStreamsAreOnTheTerminal) {
  Sandbox sb;
  std::string probe =
      "for fd in 0 1 2; do if [ -t $fd ]; then echo \"$fd:tty\"; else echo \"$fd:pipe\"; fi; done";
  // Only standard input is a terminal; output still goes to the pipes.
  RunResult inOnly = sb.run({"-c", probe}, sh({.stdinTerminal = true}));
  EXPECT_EQ(inOnly.out, "0:tty\n1:pipe\n2:pipe\n") << inOnly;
  RunResult outOnly = sb.run({"-c", probe}, sh({.stdoutTerminal = true}));
  // Output on the terminal is captured in terminal, not in out.
  EXPECT_EQ(outOnly.terminal, "0:pipe\n1:tty\n2:pipe\n") << outOnly;

  // runPty leaves standard error on its own pipe unless stderrTerminal is set.
  RunResult split = sb.runPty({"-c", "echo shown; echo apart >&2"}, sh());
  EXPECT_EQ(split.terminal, "shown\n");
  EXPECT_EQ(split.err, "apart\n");
  RunResult joined = sb.runPty({"-c", "echo shown; echo joined >&2"}, sh({.stderrTerminal = true}));
  EXPECT_EQ(joined.terminal, "shown\njoined\n");
  EXPECT_EQ(joined.err, "");
}

TEST(Runner, CtrlCOnTheTerminalInterruptsTheChild) {
  Sandbox sb;
  // Typing the Ctrl+C byte on the terminal makes the terminal deliver SIGINT, which the trap turns
  // into exit code 4.
  RunResult r = sb.runPty({"-c", "trap 'echo caught; exit 4' INT; echo ready; read x; echo no"},
                          sh({.steps = {{"ready\n", "\x03"}}}));
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_THAT(r.terminal, HasSubstr("caught\n"));
  EXPECT_THAT(r.terminal, Not(HasSubstr("no\n")));
}

TEST(Runner, StepsCanSendASignal) {
  Sandbox sb;
  RunResult r =
      sb.run({"-c", "echo ready; exec sleep 3600"}, sh({.steps = {{"ready", "", SIGTERM}}}));
  EXPECT_EQ(r.signal, SIGTERM) << r;
  EXPECT_FALSE(r.timedOut);
  // A child ended by a step's signal is not a timeout and leaves no failure text.
  EXPECT_EQ(r.failure, "");
}

TEST(Runner, AStepThatWaitsTooLongKillsTheChild) {
  Sandbox sb;
  RunResult r = sb.runPty({"-c", "printf 'Proceed? '; read x; read y"},
                          sh({.steps = {{"Proceed? ", "y\n"}, {"never printed", "", 0, 1s}}}));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.failure, "step 2 waited 1000ms for \"never printed\"; the child was killed");
  // Only the first exchange reached the terminal before the kill.
  EXPECT_EQ(r.terminal, "Proceed? y\n");
}

TEST(Runner, ReportsAChildThatEndsBeforeAStepsText) {
  Sandbox sb;
  // The child exits after step 1, while step 2 still waits for its text.
  RunResult r = sb.runPty({"-c", "echo done"}, sh({.steps = {{"done", ""}, {"Continue?", "y\n"}}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  // The run still reports the normal exit code, with the unmet step given in the failure text.
  EXPECT_EQ(r.failure, "the child ended while step 2 waited for \"Continue?\"");
}

TEST(Runner, AMissingBinaryOrFolderIsASetupError) {
  Sandbox sb;
  // A missing binary or working folder throws instead of producing a failed run.
  EXPECT_THROW(sb.run({}, {.binary = "/nonexistent/vorlik"}), std::runtime_error);
  EXPECT_THROW(sb.run({"-c", "true"}, sh({.cwd = "missing"})), std::runtime_error);
}

TEST(TempDir, RemovesEverythingIncludingReadOnlyParts) {
  std::string path;
  {
    TempDir t;
    path = t.path();
    // The file is written read-only, mode 0400, in folders created on the way.
    t.write("a/b/file.txt", "content", 0400);
    EXPECT_EQ(t.read("a/b/file.txt"), "content");
    struct stat st;
    ASSERT_EQ(::stat(t.file("a/b/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    ::chmod(t.file("a/b").c_str(), 0500);
    ::chmod(t.file("a").c_str(), 0);
    EXPECT_TRUE(t.exists("a"));
    EXPECT_FALSE(t.exists("b"));
  }
  struct stat st;
  // Once the TempDir is gone, its path no longer exists.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace vorlik::test
