// Runs that nobody watches: help that never acts, first use without a person, files that are not
// files, output that cannot be written, concurrent and killed runs, and what children inherit.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "support/spawned.h"
#include "support/tools.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Names in `dir` (relative to the sandbox home) that start with `prefix`.
std::vector<std::string> namesStartingWith(const TempDir& home, const std::string& dir,
                                           std::string_view prefix) {
  // Resolves `dir` under the home to an absolute path and lists the names in it that begin with
  // `prefix`.
  return namesIn(home.file(dir), prefix);
}

// Starts the program with standard output on `outFd`, standard error on `errFd` and standard
// input on /dev/null, in `env`.
Process spawnProgram(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int outFd, int errFd) {
  return spawnVorlik(args, env, "", outFd, errFd);
}

// ---------------------------------------------------------------------------------------------
// Help never acts.

TEST(HelpWords, PrintHelpAndExitZeroWithoutActing) {
  SignedIn s;
  // An accounts file next to the machine configuration from SignedIn, so the checks after each
  // case can show that neither file was touched.
  s.sb.home.write(".vorlik/accounts.json",
                  R"({"active":"work","accounts":[{"name":"work","api_url":"x","token":"t"}]})",
                  0600);
  // Snapshots taken once. Every case is compared with them, so a write by any earlier case also
  // fails later ones.
  const std::string config = s.sb.home.read(".vorlik/config");
  const std::string accounts = s.sb.home.read(".vorlik/accounts.json");
  // `out` is compared exactly unless `prefix` is set. `err`, when not empty, must appear in
  // standard error; when empty, standard error must be empty.
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact standard output, or a prefix when `prefix`
    bool prefix = false;
    std::string err{};  // a text standard error must hold (flag listings)
  } cases[] = {
      {{"logout", "-h"}, "  logout                        Forget the token on this machine\n"},
      {{"whoami", "--help"},
       "  whoami                        Which account and project this token acts as\n"},
      {{"doctor", "-help"},
       "  doctor                        Run the pre-deploy checks without deploying\n"},
      {{"check", "-h"},
       "  doctor                        Run the pre-deploy checks without deploying\n"},
      {{"accounts", "rm", "work", "-y", "-h"},
       "  accounts list|add|use|rm      Several accounts on one machine\n"},
      {{"accounts", "use", "work", "--help"},
       "  accounts list|add|use|rm      Several accounts on one machine\n"},
      {{"env", "KEY=value", "-h"},
       "  env [KEY=value | KEY-]        Read or change the environment\n"},
      {{"scale", "3", "-h"}, "  scale N                       Set replicas and roll out\n"},
      {{"status", "-h"}, "  status                        Watch this app (refreshes every 3s)\n"},
      {{"open", "-h"}, "  open                          Print the public URL and open it\n"},
      {{"domain", "rm", "a.example", "-h"},
       "  domain add|list|rm DOMAIN     Hostnames this app answers on\n"},
      {{"db", "env", "-h"}, "  db add|env                    Provision Postgres, print the .env\n"},
      {{"api", "DELETE", "/api/v1/apps/app_1", "-h"},
       "  api METHOD PATH [key=value…]  Call the control plane directly\n"},
      {{"-json", "completion", "zsh", "-h"},
       "  completion zsh|bash|fish      Print a completion script to install\n"},
      // Catalogue kinds show their resource help.
      {{"apps", "list", "-h"}, "vorlik apps — /api/v1/apps\n", true},
      {{"apps", "delete", "app_1", "-y", "--help"}, "vorlik apps — /api/v1/apps\n", true},
      // Commands with a flag set keep their flag listing.
      {{"login", "-h"}, "", false, "-device"},
      {{"login", "-api", "http://x", "--help"}, "", false, "-device"},
      {{"db", "add", "-storage", "50", "-h"}, "", false, "-workload"},
      {{"deploy", "-name", "web", "-h"}, "", false, "Usage of deploy:"},
      {{"deploy", "all", "--help"}, "", false, "Usage of deploy all:"},
      {{"redeploy", "-h"}, "", false, "Usage of redeploy:"},
  };
  for (const Case& c : cases) {
    // Prints the case's arguments with any failure, since the cases share one sandbox.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A release build would ask the registry (the fake) before any other command.
    RunResult r = s.sb.run(c.args, {.env = {{"VORLIK_SKIP_UPDATE_CHECK", std::nullopt},
                                            {"VORLIK_REGISTRY_URL", s.fake.url() + "/latest"}}});
    // Exit code 0 for every case, including those whose commands, had they acted, would have
    // deleted or changed something.
    ASSERT_EQ(r.exitCode, 0) << r;
    if (c.prefix) {
      EXPECT_THAT(r.out, StartsWith(c.out));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    } else {
      EXPECT_EQ(r.err, "");
    }
    // Nothing acted: no request (the update check included), no file written or removed.
    EXPECT_TRUE(s.fake.requests().empty());
    EXPECT_EQ(s.sb.home.read(".vorlik/config"), config);
    EXPECT_EQ(s.sb.home.read(".vorlik/accounts.json"), accounts);
    EXPECT_FALSE(s.sb.work.exists("Dockerfile"));
    // No update-check cache was written, so the update check did not run either.
    EXPECT_FALSE(s.sb.home.exists(".vorlik/update-check.json"));
  }
}

TEST(HelpWords, AValueOfProjectIsNoHelpWord) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/regions", {Reply{200, R"({"regions":[]})"}});
  // "-h" right after -project is taken as the project's value, not as a help word, so the command
  // runs normally.
  RunResult r = s.sb.run({"regions", "list", "-project", "-h"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "(none)\n");
  ASSERT_EQ(s.fake.requestsTo("GET", "/api/v1/regions").size(), 1u);
  // The value reaches the control plane unchanged as the X-Project-ID header.
  EXPECT_EQ(s.fake.requestsTo("GET", "/api/v1/regions")[0].header("X-Project-ID"), "-h");
}

// ---------------------------------------------------------------------------------------------
// First use asks only a person at a terminal, and never saves the environment's values.

TEST(FirstUse, NothingAskedUnderJsonEvenOnATerminal) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[]})"}});
  fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"default_project_id":"p"})"}});
  // No SignedIn and no saved configuration, only VORLIK_API_URL, so this is a first run on a
  // terminal.
  Sandbox sb;
  sb.setEnv("VORLIK_API_URL", fake.url());
  RunResult r = sb.runPty({"-json", "apps", "list"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The terminal shows only the JSON, with no prompt before it, and no configuration is saved.
  EXPECT_EQ(r.terminal, "{\"apps\":[]}\n");
  EXPECT_FALSE(sb.home.exists(".vorlik/config"));
}

TEST(FirstUse, TerminalAnswersAreSavedButTheEnvironmentsTokenIsNot) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/regions", {Reply{200, R"({"regions":[]})"}});
  struct Case {
    std::string name;
    std::string typedToken;
    std::string wantSavedToken;
    std::string wantSent;
  } cases[] = {
      {"empty answer keeps the environment's token for this run only", "", "", "ci-secret"},
      {"a typed token is saved and used", "typed", "typed", "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    Sandbox sb;
    sb.setEnv("VORLIK_API_TOKEN", "ci-secret");
    // Each step waits for the prompt text and then types the answer with a newline: the fake's URL
    // first, then the case's token.
    RunResult r =
        sb.runPty({"regions", "list", "-project", "p1"},
                  {.steps = {{"Base API URL [http://localhost:8080]: ", fake.url() + "\n"},
                             {"API token (optional, press Enter to skip): ", c.typedToken + "\n"}},
                   .env = {{"NO_COLOR", "1"}}});
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.terminal, HasSubstr("Saved global config in ~/.vorlik/config\n"));
    EXPECT_EQ(
        sb.home.read(".vorlik/config"),
        "{\n  \"api_url\": \"" + fake.url() + "\",\n  \"token\": \"" + c.wantSavedToken + "\"\n}");
    // The configuration folder made on first use is private: 0700.
    EXPECT_EQ(sb.home.mode(".vorlik"), 0700u);
    auto sent = fake.requestsTo("GET", "/api/v1/regions");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + c.wantSent);
  }
}

TEST(FirstUse, BothVariablesSetOnATerminalAskNothingAndSaveNothing) {
  FakeControlPlane fake;
  fake.route("GET", "/api/v1/regions", {Reply{200, R"({"regions":[]})"}});
  Sandbox sb;
  sb.setEnv("VORLIK_API_URL", fake.url());
  sb.setEnv("VORLIK_API_TOKEN", "ci-secret");
  // With both variables set, the run asks nothing even on a terminal, and the terminal shows only
  // the command's output.
  RunResult r = sb.runPty({"regions", "list", "-project", "p1"}, {.env = {{"NO_COLOR", "1"}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.terminal, "(none)\n");
  EXPECT_FALSE(sb.home.exists(".vorlik/config"));
}

// ---------------------------------------------------------------------------------------------
// Files the program reads must be regular files.

TEST(SpecialFiles, AFifoOrDeviceIsRefusedWithTheFilesName) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"email":"a@b.c"})"}});
  // Removes whatever is at the path and puts a FIFO there. A failed ASSERT returns only from this
  // lambda.
  auto fifo = [&](const TempDir& dir, const std::string& rel) {
    std::string path = dir.file(rel);
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string file;  // the file the error must name
  };
  // The cases run in order and build on each other: each `arrange` removes the FIFO left by the
  // case before and then places its own.
  std::vector<Case> cases = {
      {"machine configuration",
       [&] { fifo(s.sb.home, ".vorlik/config"); },
       {"apps", "list"},
       s.sb.home.file(".vorlik/config")},
      {"accounts file",
       [&] {
         ::unlink(s.sb.home.file(".vorlik/config").c_str());
         s.sb.signIn(s.fake.url());
         fifo(s.sb.home, ".vorlik/accounts.json");
       },
       {"accounts", "list"},
       s.sb.home.file(".vorlik/accounts.json")},
      {"project link",
       [&] {
         ::unlink(s.sb.home.file(".vorlik/accounts.json").c_str());
         s.sb.work.write(".vorlik/.keep", "");
         fifo(s.sb.work, ".vorlik/config.json");
       },
       {"doctor"},
       ".vorlik/config.json"},
      {"request body",
       [&] { ::unlink(s.sb.work.file(".vorlik/config.json").c_str()); },
       {"api", "POST", "/api/v1/things", "@/dev/zero"},
       "/dev/zero"},
      {"Dockerfile", [&] { fifo(s.sb.work, "Dockerfile"); }, {"doctor"}, "Dockerfile"},
      {".dockerignore",
       [&] {
         ::unlink(s.sb.work.file("Dockerfile").c_str());
         // A regular Dockerfile replaces the FIFO, so doctor gets past it and reaches
         // .dockerignore.
         s.sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 8080\n");
         fifo(s.sb.work, ".dockerignore");
       },
       {"doctor"},
       ".dockerignore"},
      {".env",
       [&] {
         ::unlink(s.sb.work.file(".dockerignore").c_str());
         fifo(s.sb.work, ".env");
       },
       {"doctor"},
       ".env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A FIFO with no writer makes a plain open for reading block, so a run that tried to read it
    // would hang. The timeout turns that into a failure instead of a stalled suite.
    RunResult r = s.sb.run(c.args, {.timeout = 30s});
    ASSERT_FALSE(r.timedOut) << r;
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, AllOf(HasSubstr(c.file), HasSubstr("not a regular file"))) << r;
    // No case sent the POST, including the /dev/zero body.
    EXPECT_EQ(s.fake.requestsTo("POST", "/api/v1/things").size(), 0u);
  }
  // The FIFO Dockerfile was not replaced by a generated one.
  struct stat st;
  // lstat, so a symlink put in its place would also fail. The content must be exactly what the
  // .dockerignore case wrote, so no later doctor run generated a Dockerfile over it.
  ASSERT_EQ(::lstat(s.sb.work.file("Dockerfile").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(s.sb.work.read("Dockerfile"), "FROM scratch\nEXPOSE 8080\n");
}

// ---------------------------------------------------------------------------------------------
// Standard output that cannot be written.

TEST(StandardOutput, AFullDiskIsAnErrorAndAClosedPipeStaysQuiet) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps", {Reply{200, R"({"apps":[{"id":"app_1","name":"web"}]})"}});
  TempDir tmp;
  const auto env = s.sb.environment();
  // Standard error goes to a file truncated on each call. The parent closes its copy once the
  // child has it, and the raw wait status is returned with the error text.
  auto runTo = [&](int outFd, std::vector<std::string> args) {
    int errFd = ::open(tmp.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Process run = spawnProgram(args, env, outFd, errFd);
    ::close(errFd);
    EXPECT_GT(run.pid(), 0);
    return std::pair{run.wait(), tmp.read("err")};
  };

  // Every write to /dev/full fails with ENOSPC.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"apps", "list"}}) {
    auto [status, err] = runTo(full, args);
    ASSERT_TRUE(WIFEXITED(status)) << args[0];
    EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
    // Both a plain print and a listing fetched from the fake end with exit code 1 and this one
    // line.
    EXPECT_EQ(err, "write standard output: no space left on device\n") << args[0];
  }
  ::close(full);

  // A reader that is gone before anything is written: killed by SIGPIPE as usual, or, where
  // SIGPIPE is ignored, ended without a word.
  for (bool ignorePipe : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    struct sigaction old {};
    struct sigaction act {};
    // The disposition is set in the test process before the spawn. An ignored signal stays ignored
    // across exec, so the child inherits it; it is restored straight after.
    act.sa_handler = ignorePipe ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &act, &old);
    auto [status, err] = runTo(fds[1], {"apps", "list"});
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(fds[1]);
    // Neither case writes anything to standard error.
    EXPECT_EQ(err, "") << ignorePipe;
    if (ignorePipe) {
      // With SIGPIPE ignored the write fails with EPIPE, and the run still exits with code 0.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

TEST(StandardOutput, WhatWasPrintedShowsBeforeTheError) {
  Sandbox sb;
  // stderrTerminal puts standard error on the same terminal, so the recorded text shows the order:
  // the two usage lines from standard output, then the error.
  RunResult r = sb.runPty({"api", "GET"}, {.stderrTerminal = true, .env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.terminal,
            "Usage: vorlik api METHOD PATH [key=value… | @body.json | -]\n"
            "Example: vorlik api GET /api/v1/dashboard/stats\n"
            "method and path required\n");
}

// ---------------------------------------------------------------------------------------------
// Concurrent and killed runs.

std::string storeWith(std::initializer_list<std::string> names) {
  std::string list;
  for (const std::string& n : names) {
    // Every account points at port 1 on this machine with token "tok-" + name, and "a" is active.
    list += std::string(list.empty() ? "" : ",") + R"({"name":")" + n +
            R"(","api_url":"http://127.0.0.1:1","token":"tok-)" + n + R"("})";
  }
  return R"({"active":"a","accounts":[)" + list + "]}";
}

TEST(ConcurrentRuns, TwoAccountCommandsAtOnceLoseNothing) {
  SignedIn s;
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The store is rewritten each round, so every round starts from the same four accounts.
    s.sb.home.write(".vorlik/accounts.json", storeWith({"a", "b", "c", "d"}), 0600);
    auto first = std::async(std::launch::async, [&] {
      return s.sb.run({"accounts", "rm", "b", "-y"});
    });
    auto second = std::async(std::launch::async, [&] {
      return s.sb.run({"accounts", "rm", "c", "-y"});
    });
    RunResult r1 = first.get();
    RunResult r2 = second.get();
    ASSERT_EQ(r1.exitCode, 0) << r1;
    ASSERT_EQ(r2.exitCode, 0) << r2;
    auto store = parseJson(s.sb.home.read(".vorlik/accounts.json"));
    ASSERT_TRUE(store);
    std::vector<std::string> names;
    for (const auto& a : (*store)["accounts"]) {
      names.push_back(a["name"]);
    }
    // Exactly a and d, in order: neither removal was overwritten by the other writing back what it
    // had read before it.
    ASSERT_EQ(names, (std::vector<std::string>{"a", "d"}));
  }
  // Switching and forgetting at once: the switch lands and the removal too.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    s.sb.home.write(".vorlik/accounts.json", storeWith({"a", "b", "c"}), 0600);
    // Switching to b and removing c run at the same time.
    auto use = std::async(std::launch::async, [&] { return s.sb.run({"accounts", "use", "b"}); });
    auto rm = std::async(std::launch::async, [&] {
      return s.sb.run({"accounts", "rm", "c", "-y"});
    });
    ASSERT_EQ(use.get().exitCode, 0);
    ASSERT_EQ(rm.get().exitCode, 0);
    auto store = parseJson(s.sb.home.read(".vorlik/accounts.json"));
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)["active"], "b");
    EXPECT_EQ((*store)["accounts"].size(), 2u);
    // The machine configuration follows the switch, taking b's token, "tok-b".
    EXPECT_THAT(s.sb.home.read(".vorlik/config"), HasSubstr("\"token\": \"tok-b\""));
  }
}

TEST(KilledRuns, LeaveWholeFilesAndNoPileOfTemporaries) {
  SignedIn s;
  // A store of two accounts, so the runs below can switch between them.
  s.sb.home.write(".vorlik/accounts.json", storeWith({"a", "b"}), 0600);
  const auto env = s.sb.environment();
  int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  // Kills land before, during and after the writes on a slow machine too: each comes within a
  // little more than one undisturbed run takes here, measured first.
  const auto before = std::chrono::steady_clock::now();
  Process whole = spawnProgram({"accounts", "use", "a"}, env, devnull, devnull);
  ASSERT_GT(whole.pid(), 0);
  ASSERT_EQ(whole.wait(), 0) << "an undisturbed run failed";
  const auto wholeRun = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - before);
  std::mt19937 rng(20261216);
  // Each kill comes after a uniform delay of up to 1.25 times the measured run; for example, an
  // 8000 µs run gives delays from 0 to 10000 µs.
  std::uniform_int_distribution<int64_t> delayUs(0, wholeRun.count() * 5 / 4);
  constexpr int kRuns = 120;
  int killed = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Alternating a and b, so every run that gets far enough changes both files.
    Process run = spawnProgram({"accounts", "use", i % 2 == 0 ? "a" : "b"}, env, devnull, devnull);
    ASSERT_GT(run.pid(), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    run.signal(SIGKILL);
    int status = run.wait();
    killed += WIFSIGNALED(status) ? 1 : 0;
    // Whatever the moment, the files are whole: the old or the new content.
    for (const char* file : {".vorlik/config", ".vorlik/accounts.json"}) {
      // Each file parses whatever moment the kill landed, and keeps mode 0600.
      auto doc = parseJson(s.sb.home.read(file));
      ASSERT_TRUE(doc) << file << " after run " << i;
      EXPECT_EQ(s.sb.home.mode(file), 0600u) << file;
    }
    // Temporaries of writers that died are cleared by the next write.
    EXPECT_LE(namesStartingWith(s.sb.home, ".vorlik", ".config.tmp-").size(), 2u);
    EXPECT_LE(namesStartingWith(s.sb.home, ".vorlik", ".accounts.json.tmp-").size(), 2u);
  }
  ::close(devnull);
  EXPECT_GT(killed, 0);
  // One run that finishes clears whatever the killed ones left.
  RunResult r = s.sb.run({"accounts", "use", "a"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(namesStartingWith(s.sb.home, ".vorlik", ".config.tmp-"), ::testing::IsEmpty());
  // After one finished run no temporary is left, and the configuration holds a's token.
  EXPECT_THAT(namesStartingWith(s.sb.home, ".vorlik", ".accounts.json.tmp-"), ::testing::IsEmpty());
  EXPECT_THAT(s.sb.home.read(".vorlik/config"), HasSubstr("\"token\": \"tok-a\""));
}

// ---------------------------------------------------------------------------------------------
// Secrets and private folders.

// An opener on PATH that sends its whole environment to the fake with the curl at `curl`.
std::string environmentReportingOpener(const std::string& curl) {
  // The script pipes its whole environment to a POST at $REPORT_URL. The curl path is
  // single-quoted, so spaces in it survive.
  return "#!/bin/sh\nenv | '" + curl + "' -s -X POST --data-binary @- \"$REPORT_URL\" >/dev/null\n";
}

TEST(Children, TheOpenerStartsWithoutTheTokenOrTheControlPlanesAddress) {
  // missingTool gives a reason when curl is not installed, and the test is then skipped.
  if (auto why = missingTool("curl", "curl")) {
    GTEST_SKIP() << "the opener reports with curl: " << *why;
  }
  FakeControlPlane fake;
  fake.route("POST", "/opener-report", {Reply{200, "{}"}});
  fake.route("GET", "/api/v1/apps/app_1/ingress-url",
             {Reply{200, R"({"url":"https://web.example","internal_endpoint":"x"})"}});
  Sandbox sb;
  TempDir bin;
  // The fake xdg-open is placed first on PATH with DISPLAY set, so `open` runs it.
  bin.write("xdg-open", environmentReportingOpener(toolPath("curl")), 0755);
  sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})");
  RunResult r =
      sb.run({"open"}, {.env = {{"DISPLAY", ":99"},
                                {"VORLIK_API_URL", fake.url()},
                                {"VORLIK_API_TOKEN", "secret-token-123"},
                                {"REPORT_URL", fake.url() + "/opener-report"},
                                {"PATH", bin.path() + ":" + sb.environment().at("PATH")}}});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The opener may finish after `vorlik open` has exited, so the test waits up to 30s for its
  // report.
  ASSERT_TRUE(fake.waitFor("POST", "/opener-report", 1, 30s));
  std::string dumped = fake.requestsTo("POST", "/opener-report")[0].body;
  EXPECT_THAT(dumped, HasSubstr("DISPLAY=:99\n"));  // the dump is the opener's environment
  // Neither the token's variable name, the control plane's address variable, nor the token's value
  // reaches the opener.
  EXPECT_THAT(dumped, Not(HasSubstr("VORLIK_API_TOKEN")));
  EXPECT_THAT(dumped, Not(HasSubstr("VORLIK_API_URL")));
  EXPECT_THAT(dumped, Not(HasSubstr("secret-token-123")));
}

TEST(PrivateFolder, SignInOnAFreshHomeMakesA0700Folder) {
  FakeControlPlane fake;
  // The device flow: a code request, then a token request polled every 1s, which here answers at
  // once.
  fake.route("POST", "/api/v1/auth/device/code",
             {Reply{200, R"({"device_code":"d","user_code":"U","verification_uri":"v",)"
                         R"("expires_in":60,"interval":1})"}});
  fake.route("POST", "/api/v1/auth/device/token", {Reply{200, R"({"token":"tok"})"}});
  Sandbox sb;
  RunResult r = sb.run({"login", "-device", "-api", fake.url()});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(sb.home.mode(".vorlik"), 0700u);
  EXPECT_EQ(sb.home.mode(".vorlik/config"), 0600u);
  // Sign-in on an empty home creates .vorlik at 0700, and both the configuration and the .lock
  // file at 0600.
  EXPECT_EQ(sb.home.mode(".vorlik/.lock"), 0600u);
}

TEST(SignIn, PlainHttpToThisMachineGivesNoWarning) {
  FakeControlPlane fake;
  fake.route("POST", "/api/v1/auth/device/code", {Reply{404, "{}"}});
  // The fake's own URL and a localhost form with a trailing slash.
  for (const std::string& api :
       {fake.url(), "http://localhost:" + std::to_string(fake.port()) + "/"}) {
    SCOPED_TRACE(api);
    Sandbox sb;
    RunResult r = sb.run({"login", "-device", "-api", api});
    EXPECT_EQ(r.exitCode, 1) << r;
    // The 404 gives the unsupported-sign-in error as the very first text on standard error, so no
    // warning about plain http precedes it.
    EXPECT_THAT(r.err, StartsWith("this control plane does not support terminal sign-in")) << r;
    // One request per address; requests are cleared so the next address is counted alone.
    EXPECT_EQ(fake.requestsTo("POST", "/api/v1/auth/device/code").size(), 1u);
    fake.clearRequests();
  }
}

}  // namespace
}  // namespace vorlik::test
