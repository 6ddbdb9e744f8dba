// The devplane on a real Docker Engine (a private one), driven by the real vorlik program: the
// images are built FROM scratch with the busybox binary copied into the context, so nothing is
// pulled.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "../harness.h"
#include "private_dockerd.h"
#include "support/run_vorlik.h"
#include "util/fs.h"

namespace vorlik::test {
namespace {

// A site served by busybox httpd on $PORT, saying first where it listens.
constexpr char kSiteDockerfile[] =
    "FROM scratch\n"
    "COPY busybox /bin/busybox\n"
    "COPY www /www\n"
    "EXPOSE 8080\n"
    "CMD [\"/bin/busybox\", \"sh\", \"-c\", \"echo serving on port $PORT && exec /bin/busybox "
    "httpd -f -v -p $PORT -h /www\"]\n";

// Fixture for every test in this file. SetUp takes the private Engine, or skips the test when it
// has a skip reason. It points DOCKER_HOST at that Engine, starts a devplane on it and signs the
// sandbox in. TearDown stops the devplane with SIGTERM and expects none of its containers to be
// left.
class DevplaneOnDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = &PrivateDockerd::get();
    if (!engine->skipReason.empty()) {
      GTEST_SKIP() << engine->skipReason;
    }
    ::setenv("DOCKER_HOST", ("unix://" + engine->socket).c_str(), 1);
    startPlane();
    // Checks that the devplane reports the docker engine it was asked for.
    ASSERT_EQ(plane->engine, "docker");
  }

  void TearDown() override {
    // plane is still null when SetUp skipped before starting it.
    if (plane) {
      plane->stop(SIGTERM);
      // The devplane stops the containers it started when it ends.
      EXPECT_EQ(ours().size(), 0u) << ours().dump();
    }
  }

  // The extra flags go after the defaults: {"-keep-running"} gives "-engine docker -build-pace 0
  // -keep-running". Every start uses the same data folder, so a restarted devplane sees the
  // earlier state. The sign-in is redone because url and token come from the new process.
  void startPlane(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-engine", "docker", "-build-pace", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    plane = std::make_unique<DevplaneProcess>(tmp.file("data"), args);
    sb.signIn(plane->url, plane->token, "proj_default");
  }

  // This devplane's replicas on the Engine.
  Json ours() const {
    // Filtering on this devplane's data-folder label leaves out any other containers on the
    // Engine.
    return engine->containersLabelled("vorlik.devplane.data=" + plane->dataDir());
  }

  // An app folder `name` in the sandbox: the Dockerfile, the busybox binary and `files`.
  void writeApp(const std::string& name, const std::string& dockerfile,
                const std::map<std::string, std::string>& files = {}) {
    sb.work.write(name + "/Dockerfile", dockerfile);
    // The host's busybox goes into the build context, so FROM scratch images get a shell and httpd
    // without pulling anything. The test fails if the host has no busybox.
    auto busybox = readFile("/usr/bin/busybox");
    ASSERT_TRUE(busybox);
    // Mode 0755 lets the image run it as /bin/busybox.
    sb.work.write(name + "/busybox", *busybox, 0755);
    for (const auto& [path, content] : files) {
      sb.work.write(name + "/" + path, content);
    }
  }

  void writeSite(const std::string& name, const std::string& page) {
    writeApp(name, kSiteDockerfile, {{"www/index.html", page}});
  }

  RunResult deploy(const std::string& name) {
    return sb.run({"deploy"}, {.cwd = name, .timeout = std::chrono::seconds(240)});
  }

  // GET on the devplane's API; the body is returned as Json.
  Json api(const std::string& path) { return bodyOf(plane->client().Get(path.c_str())); }

  // The app's pods that are ready.
  size_t readyPods(const std::string& app) {
    // Counts pods whose "ready" is true; a pod with no such field counts as not ready.
    size_t n = 0;
    Json pods = api("/api/v1/apps/" + app + "/pods")["pods"];
    for (const Json& p : pods) {
      n += p.value("ready", false) ? 1 : 0;
    }
    return n;
  }

  PrivateDockerd* engine = nullptr;
  TempDir tmp;
  Sandbox sb;
  std::unique_ptr<DevplaneProcess> plane;
};

TEST_F(DevplaneOnDocker, SiteServedByBusyboxHttpdInAContainerOfItsOwn) {
  writeSite("site", "<h1>from busybox</h1>\n");
  RunResult r = deploy("site");
  ASSERT_EQ(r.exitCode, 0) << r << plane->log();
  // The build log is the Engine's own.
  EXPECT_NE(r.out.find("Step 2/5 : COPY busybox /bin/busybox"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Successfully tagged"), std::string::npos) << r;
  EXPECT_NE(r.out.find(plane->appUrl("site") + " → HTTP 200"), std::string::npos) << r;

  auto page = plane->app("site").Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>from busybox</h1>\n");
  // busybox's own 404, not the devplane's.
  auto missing = plane->app("site").Get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body.find("vorlik"), std::string::npos) << missing->body;

  Json pods = api("/api/v1/apps/site/pods")["pods"];
  ASSERT_EQ(pods.size(), 1u) << pods.dump();
  EXPECT_EQ(pods[0]["status"], "Running");
  EXPECT_EQ(pods[0]["restarts"], 0);
  EXPECT_EQ(api("/api/v1/apps/site/status")["status"], "running");
  // The container's output, time-stamped and named after its replica, beside the access lines.
  std::string logs = api("/api/v1/apps/site/logs").value("logs", "");
  std::string replica = pods[0].value("name", "");
  // The CMD echoes $PORT first, so this line shows the container ran with PORT=8080, tagged with
  // its replica's name.
  EXPECT_NE(logs.find("[" + replica + "] serving on port 8080"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"GET / HTTP/1.1\" 200"), std::string::npos) << logs;

  // Published on loopback only, labelled, limited, unprivileged, nothing of the host mounted.
  Json list = ours();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // Inspects the container directly through the Engine's API.
  Json c = engine->call("GET", "/containers/" + list[0].value("Id", "") + "/json");
  Json bindings = c["HostConfig"]["PortBindings"]["8080/tcp"];
  ASSERT_EQ(bindings.size(), 1u) << c["HostConfig"].dump();
  EXPECT_EQ(bindings[0]["HostIp"], "127.0.0.1");
  // 512 * 1024 * 1024 is 512 MiB of memory, and 1000000000 NanoCpus is one CPU.
  EXPECT_EQ(c["HostConfig"]["Memory"], 512 * 1024 * 1024);
  EXPECT_EQ(c["HostConfig"]["NanoCpus"], 1000000000);
  EXPECT_EQ(c["HostConfig"]["Privileged"], false);
  EXPECT_EQ(c["Mounts"], Json::array());
  // The labels tie the container to the app's id and to its first deployment's id.
  EXPECT_EQ(c["Config"]["Labels"]["vorlik.devplane.app"], api("/api/v1/apps/site")["id"]);
  EXPECT_EQ(c["Config"]["Labels"]["vorlik.devplane.deployment"],
            api("/api/v1/apps/site/deployments")["deployments"][0]["id"]);
  bool hasPort = false;
  // Env is an array of "KEY=VALUE" strings; the loop looks for the exact entry "PORT=8080".
  for (const Json& e : c["Config"]["Env"]) {
    hasPort = hasPort || e == "PORT=8080";
  }
  EXPECT_TRUE(hasPort) << c["Config"]["Env"].dump();

  // Deleting the app removes its containers and its images.
  ASSERT_EQ(plane->client().Delete("/api/v1/apps/site")->status, 200);
  EXPECT_EQ(ours().size(), 0u) << ours().dump();
  Json images = engine->call("GET", "/images/json");
  // After the delete, no image tagged /site:1 may remain.
  EXPECT_EQ(images.dump().find("/site:1"), std::string::npos) << images.dump();
}

TEST_F(DevplaneOnDocker, RequestsReachTheAppWithMethodQueryHeadersAndBody) {
  // busybox httpd runs the script for /cgi-bin/echo and hands it the request.
  writeSite("echo", "<p>index</p>\n");
  // The CGI script prints two headers and a blank line, then echoes what it was handed. It then
  // copies exactly CONTENT_LENGTH bytes of the request body.
  sb.work.write("echo/www/cgi-bin/echo",
                "#!/bin/busybox sh\n"
                "echo 'Content-Type: text/plain'\n"
                "echo 'X-App: answered'\n"
                "echo ''\n"
                "echo \"method=$REQUEST_METHOD query=$QUERY_STRING token=$HTTP_X_TOKEN "
                "dropped=$HTTP_X_DROP from=$HTTP_X_FORWARDED_FOR\"\n"
                "/bin/busybox head -c \"$CONTENT_LENGTH\"\n",
                0755);
  ASSERT_EQ(deploy("echo").exitCode, 0);
  // Connection names X-Drop as a hop-by-hop header, so the proxy must strip it: "dropped=" stays
  // empty while X-Token arrives. X-Forwarded-For is expected to hold the client's loopback
  // address.
  auto res = plane->app("echo").Post(
      "/cgi-bin/echo?a=1&b=two",
      {{"X-Token", "t0k"}, {"Connection", "keep-alive, X-Drop"}, {"X-Drop", "1"}}, "the body\n",
      "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "method=POST query=a=1&b=two token=t0k dropped= from=127.0.0.1\nthe body\n");
  // Headers the script sets must reach the client unchanged.
  EXPECT_EQ(res->get_header_value("X-App"), "answered");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
}

// The Engine's real output for each failure, and the cause the program's tables find in it.
struct FailureCase {
  std::string name;
  std::string dockerfile;
  // The exit code the deploy must end with.
  int exitCode;
  // Pieces of text that must each appear somewhere in the combined standard output and standard
  // error.
  std::vector<std::string> says;
};

// Reuses the Docker fixture for each FailureCase.
class FailuresOnDocker : public DevplaneOnDocker,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailuresOnDocker, EndTheDeployWithTheEnginesWordsAndTheCause) {
  const FailureCase& c = GetParam();
  writeApp(c.name, c.dockerfile, {{"www/index.html", "<p>page</p>\n"}});
  RunResult r = deploy(c.name);
  EXPECT_EQ(r.exitCode, c.exitCode) << r << plane->log();
  // Output and errors are joined, so a text may appear on either stream.
  std::string said = r.out + r.err;
  for (const std::string& text : c.says) {
    EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << r;
  }
}

// The name generator gives each case its own test name, such as .../crash. The expected codes are
// 5 for a crash loop, 0 for the unreachable port and 4 for a failed build.
INSTANTIATE_TEST_SUITE_P(
    Engine, FailuresOnDocker,
    ::testing::Values(
        // An app that prints and exits 1: restarted with backoff, then a crash loop.
        FailureCase{"crash",
                    "FROM scratch\nCOPY busybox /bin/busybox\nEXPOSE 8080\nCMD [\"/bin/busybox\", "
                    "\"sh\", \"-c\", \"echo \\\"Error: Cannot find module 'express'\\\"; exit "
                    "1\"]\n",
                    5,
                    {"the container starts and then exits",
                     "last lines from the container:", "] Error: Cannot find module 'express'",
                     "a dependency is missing in the image", "app is not staying up"}},
        // Listening on another port than the one it EXPOSEs: the proxy cannot reach it.
        FailureCase{"elsewhere",
                    "FROM scratch\nCOPY busybox /bin/busybox\nCOPY www /www\nEXPOSE 8080\nCMD "
                    "[\"/bin/busybox\", \"httpd\", \"-f\", \"-p\", \"9090\", \"-h\", \"/www\"]\n",
                    0,
                    {"→ HTTP 502", "The container is running but the proxy cannot reach it."}},
        // A RUN that fails: the Engine's own last lines, no cause the tables know.
        FailureCase{"runfails",
                    "FROM scratch\nCOPY busybox /bin/busybox\nRUN [\"/bin/busybox\", \"sh\", "
                    "\"-c\", \"echo compiling the assets; exit 3\"]\n",
                    4,
                    {"compiling the assets",
                     "The command '/bin/busybox sh -c echo compiling the assets; exit 3' returned "
                     "a non-zero code: 3",
                     "no known cause for this one"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A context with no Dockerfile, uploaded through the API, bypassing the program.
TEST_F(DevplaneOnDocker, ABuildTheEngineRefusesEndsWithItsMessage) {
  auto c = plane->client();
  std::string id = createApp(c, "bare", 8080).value("id", "");
  ASSERT_EQ(uploadContext(c, id, makeTar({file("index.html", "<p>no Dockerfile</p>\n")}))->status,
            200);
  Json build = finishedBuild(c, id);
  EXPECT_EQ(build["status"], "failed") << build.dump();
  EXPECT_NE(build.value("log", "").find("Cannot locate specified Dockerfile"), std::string::npos)
      << build.dump();
  // A refused build must not leave a container behind.
  EXPECT_EQ(ours().size(), 0u);
}

TEST_F(DevplaneOnDocker, CrashLoopShowsInStatusPodsAndEvents) {
  writeApp("crash",
           "FROM scratch\nCOPY busybox /bin/busybox\nEXPOSE 8080\nCMD [\"/bin/busybox\", "
           "\"sh\", \"-c\", \"echo going down; exit 1\"]\n");
  ASSERT_EQ(deploy("crash").exitCode, 5);
  EXPECT_EQ(api("/api/v1/apps/crash/status")["status"], "crashloopbackoff");
  Json pods = api("/api/v1/apps/crash/pods")["pods"];
  ASSERT_EQ(pods.size(), 1u) << pods.dump();
  EXPECT_EQ(pods[0]["status"], "CrashLoopBackOff");
  // At least two restarts show the backoff has run.
  EXPECT_GE(pods[0].value("restarts", 0), 2) << pods.dump();
  std::string events = api("/api/v1/apps/crash/events").dump();
  EXPECT_NE(events.find("Back-off restarting failed container"), std::string::npos) << events;
  auto page = plane->app("crash").Get("/");
  ASSERT_TRUE(page);
  // With no ready replica, the app's address answers 503.
  EXPECT_EQ(page->status, 503);
}

TEST_F(DevplaneOnDocker, ScaleToThreeThenOneAndRequestsGoToEachInTurn) {
  writeSite("site", "<p>scaled</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  auto c = plane->client();
  ASSERT_EQ(c.Patch("/api/v1/apps/site", R"({"replicas": 3})", "application/json")->status, 200);
  // eventually re-runs the check until it holds or 60 seconds pass.
  ASSERT_TRUE(eventually([&] { return readyPods("site") == 3; }, std::chrono::seconds(60)))
      << api("/api/v1/apps/site/pods").dump();
  EXPECT_EQ(ours().size(), 3u);
  EXPECT_EQ(api("/api/v1/apps/site/status")["ready_replicas"], 3);
  // Six requests across three replicas; the check below needs each replica to have logged at least
  // one answer.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(plane->app("site").Get("/")->status, 200);
  }
  // Each replica's own output shows it answered.
  std::string logs;
  std::set<std::string> answered;
  ASSERT_TRUE(eventually([&] {
    logs = api("/api/v1/apps/site/logs").value("logs", "");
    answered.clear();
    Json pods = api("/api/v1/apps/site/pods")["pods"];
    for (const Json& p : pods) {
      std::string name = p.value("name", "");
      size_t at = logs.find("[" + name + "] ");
      // For each pod, scans the lines tagged with its name and stops at the first one containing
      // response:200. A line with no newline after it runs to the end of the logs.
      while (at != std::string::npos && !answered.contains(name)) {
        size_t end = logs.find('\n', at);
        if (logs.substr(at, end - at).find("response:200") != std::string::npos) {
          answered.insert(name);
        }
        // Searching from at + 1 moves past the current line to the next one tagged with this name.
        at = logs.find("[" + name + "] ", at + 1);
      }
    }
    return answered.size() == 3;
  })) << logs;

  // Scaling down to one must leave one container and one pod, still answering.
  ASSERT_EQ(c.Patch("/api/v1/apps/site", R"({"replicas": 1})", "application/json")->status, 200);
  ASSERT_TRUE(eventually([&] { return ours().size() == 1; }, std::chrono::seconds(60)))
      << ours().dump();
  EXPECT_EQ(api("/api/v1/apps/site/pods")["pods"].size(), 1u);
  EXPECT_EQ(plane->app("site").Get("/")->status, 200);
}

// A poller thread requests the page nonstop during a redeploy; every request must get a 200.
TEST_F(DevplaneOnDocker, RedeployStartsTheNewReplicaBeforeTheOldStops) {
  writeSite("site", "<p>steady</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  std::string oldId = ours()[0].value("Id", "");
  std::atomic<bool> done = false;
  // done and ok are atomic because both threads touch them while the poller runs. bad is written
  // only by the poller and read after join.
  std::atomic<int> ok = 0;
  std::vector<int> bad;
  std::thread poller([&] {
    while (!done) {
      auto res = plane->app("site").Get("/");
      // A request that gets no response is counted as status 0.
      int status = res ? res->status : 0;
      if (status == 200) {
        ++ok;
      } else {
        bad.push_back(status);
      }
    }
  });
  auto res = plane->client().Post("/api/v1/apps/site/deploy", "", "application/json");
  ASSERT_TRUE(res && res->status == 200);
  std::string newDep = bodyOf(res).value("id", "");
  bool switched = eventually(
      [&] {
        Json list = ours();
        // The switch is complete when the only container is a different one, labelled with the new
        // deployment's id.
        return list.size() == 1 && list[0].value("Id", "") != oldId &&
               list[0]["Labels"].value("vorlik.devplane.deployment", "") == newDep;
      },
      std::chrono::seconds(60));
  // The poller is stopped and joined before any ASSERT: returning with the thread still joinable
  // would make std::thread's destructor call std::terminate.
  done = true;
  poller.join();
  ASSERT_TRUE(switched) << ours().dump();
  EXPECT_EQ(bad, std::vector<int>{});
  // More than ten successes show the polling actually spanned the switch.
  EXPECT_GT(ok.load(), 10);
  EXPECT_EQ(plane->app("site").Get("/")->body, "<p>steady</p>\n");
}

TEST_F(DevplaneOnDocker, RollbackRunsTheEarlierImageAgain) {
  writeSite("site", "<p>first</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  sb.work.write("site/www/index.html", "<p>second</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  ASSERT_EQ(plane->app("site").Get("/")->body, "<p>second</p>\n");
  RunResult back =
      sb.run({"-y", "rollback", "-strict"}, {.cwd = "site", .timeout = std::chrono::seconds(240)});
  ASSERT_EQ(back.exitCode, 0) << back;
  ASSERT_TRUE(eventually(
      [&] {
        Json list = ours();
        // The one container left must run the first build's image, tagged /site:1.
        return list.size() == 1 && list[0].value("Image", "").ends_with("/site:1");
      },
      std::chrono::seconds(60)))
      << ours().dump();
  EXPECT_EQ(plane->app("site").Get("/")->body, "<p>first</p>\n");
}

TEST_F(DevplaneOnDocker, KeepRunningLeavesTheReplicasForTheNextStartToTakeUp) {
  // The devplane from SetUp is stopped first, so the new one has the data folder to itself.
  plane->stop(SIGTERM);
  startPlane({"-keep-running"});
  writeSite("site", "<p>kept</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  std::string kept = ours()[0].value("Id", "");
  ASSERT_EQ(plane->stop(SIGTERM), 0);
  Json after = ours();
  ASSERT_EQ(after.size(), 1u) << after.dump();
  // After the stop, the container is still there and still running.
  EXPECT_EQ(after[0].value("State", ""), "running");

  // Started again, it serves from the same container rather than a new one.
  startPlane();
  ASSERT_TRUE(eventually([&] { return readyPods("site") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(plane->app("site").Get("/")->body, "<p>kept</p>\n");
  Json now = ours();
  ASSERT_EQ(now.size(), 1u) << now.dump();
  // The same container id shows the new start took over the old replica instead of making another.
  EXPECT_EQ(now[0].value("Id", ""), kept);
}

TEST_F(DevplaneOnDocker, KilledAndRestartedItReconcilesWithItsRows) {
  writeSite("site", "<p>again</p>\n");
  ASSERT_EQ(deploy("site").exitCode, 0);
  Json before = ours();
  ASSERT_EQ(before.size(), 1u);
  std::string image = before[0].value("Image", "");
  // With kill -9 the devplane stops none of its containers.
  plane->kill9();
  // Killed, it stopped nothing.
  ASSERT_EQ(ours().size(), 1u);
  // Meanwhile its replica goes, and a container of an app it has no row for appears.
  engine->call("DELETE", "/containers/" + before[0].value("Id", "") + "?force=1");
  // Only created, not started. It carries this devplane's data label but an app id it has no row
  // for.
  Json stray = engine->call("POST", "/containers/create",
                            Json({{"Image", image},
                                  {"Labels",
                                   {{"vorlik.devplane.data", plane->dataDir()},
                                    {"vorlik.devplane.app", "app_gone"},
                                    {"vorlik.devplane.deployment", "dep_gone00"},
                                    {"vorlik.devplane.replica", "gone-000000-0"}}}})
                                .dump());
  ASSERT_TRUE(stray.is_object()) << "the stray container could not be made";

  // After the restart, the only container left must be the site's, running and ready, and not the
  // stray.
  startPlane();
  ASSERT_TRUE(eventually(
      [&] {
        Json list = ours();
        return list.size() == 1 &&
               list[0]["Labels"].value("vorlik.devplane.app", "") != "app_gone" &&
               list[0].value("State", "") == "running" && readyPods("site") == 1;
      },
      std::chrono::seconds(60)))
      << ours().dump();
  auto page = plane->app("site").Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>again</p>\n");
}

}  // namespace
}  // namespace vorlik::test
