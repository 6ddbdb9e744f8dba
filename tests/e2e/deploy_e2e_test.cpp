// `vorlik deploy` end to end against the fake control plane: upload, build watch, rollout and
// the public URL, with scripted answers for each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/system.h"
#include "support/fake_control_plane.h"
#include "support/multipart_form.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The app id the scripted create answers with. The lookup route below also names it literally, so
// only this id works for a folder that a test's own deploy created.
const char* kNewApp = "app_new";

// Encodes one build-log poll answer. The tests below use "building" to keep the watch polling, and
// "success" or "failed" to end it.
std::string buildLog(const std::string& status, const std::string& log) {
  return encodeJson(Json{{"status", status}, {"log", log}});
}

// The steps of a deploy, each answered by the routes the fixture scripts for it.
enum class Stage { Nothing, Account, Create, Upload, Build, Rollout, Address, Probe };

// Which stages the fixture answers: those up to `through`, but `except`, which the test scripts
// itself. The program asks for every route scripted, so a test that stops early scripts less.
struct Stages {
  // The default answers the whole deploy. A test that ends at a failure lowers this, so that no
  // route the program never reaches is left scripted and unasked.
  Stage through = Stage::Probe;
  // Nothing is never passed to answers(), so the default leaves out no stage.
  Stage except = Stage::Nothing;
  // The per-app routes are built under this id. The create reply still names app_new, so another
  // id suits only a folder that is already linked.
  std::string app = kNewApp;
};

// A signed-in sandbox whose control plane takes every deploy: the app is created, the build
// succeeds at once, the rollout is ready and the URL (on the fake itself) answers.
struct Deploy : SignedIn {
  // Scripts one route group per stage, in deploy order. The lookup of app_new is scripted whatever
  // `stages` says, because it is marked as optional.
  explicit Deploy(const Stages& stages = {}) {
    // The enum is declared in deploy order, so `<=` selects a prefix. For example, through =
    // Upload answers Account, Create and Upload, and leaves Build onward to the test.
    auto answers = [&](Stage s) { return s <= stages.through && s != stages.except; };
    std::string base = "/api/v1/apps/" + stages.app;
    if (answers(Stage::Account)) {
      fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"email":"ada@example.com"})"}});
    }
    if (answers(Stage::Create)) {
      fake.route("POST", "/api/v1/apps", {Reply{201, R"({"id":"app_new","name":"x"})"}});
    }
    // The app a deploy created, as a later deploy of the same folder looks it up.
    fake.route("GET", "/api/v1/apps/app_new", {Reply{200, R"({"id":"app_new","name":"x"})"}},
               Asked::Maybe);
    if (answers(Stage::Upload)) {
      fake.route("POST", base + "/build", {Reply{200, R"({"id":"bld_1"})"}});
    }
    if (answers(Stage::Build)) {
      fake.route("GET", base + "/build-log",
                 {Reply{200, buildLog("success", "Step 1/2 : FROM node:20\nStep 2/2 : done\n")}});
    }
    if (answers(Stage::Rollout)) {
      // Running with 1 of 1 replicas ready ends the rollout watch on its first answer.
      fake.route("GET", base + "/status",
                 {Reply{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"}});
      // Read only when the rollout does not come up.
      fake.route("GET", base + "/logs", {Reply{200, R"({"logs":"server started\n"})"}},
                 Asked::Maybe);
    }
    if (answers(Stage::Address)) {
      // The URL points back at the fake, so the probe of /live reaches the routes scripted under
      // Probe.
      fake.route("GET", base + "/ingress-url",
                 {Reply{200, R"({"url":")" + fake.url() + R"(/live"})"}});
    }
    if (answers(Stage::Probe)) {
      // The first probe answer is a relative redirect. A live deploy therefore needs the probe to
      // follow Location to /live/.
      fake.route("GET", "/live", {Reply{302, "", "", {{"Location", "/live/"}}}});
      fake.route("GET", "/live/", {Reply::text(200, "hello")});
    }
  }
  // Gives the upload a regular file, an executable and a directory symlink, so the archive
  // comparison covers modes and links as well as contents.
  void nodeProject(const std::string& dir) {
    sb.work.write(dir + "/package.json", R"({"name":"shop","scripts":{"start":"node server.js"}})");
    sb.work.write(dir + "/server.js", "require('http').createServer().listen(3000)\n");
    sb.work.write(dir + "/public/index.html", "<h1>shop</h1>\n");
    sb.work.write(dir + "/bin/run", "#!/bin/sh\n", 0755);
    // The relative target "public" is recorded verbatim by snapshot, so the archive must carry the
    // link itself and not the folder it points to.
    fs::create_directory_symlink("public", sb.work.file(dir + "/current"));
  }
  // Writes the link file a previous deploy would have left, so the folder counts as already linked
  // to appID.
  void link(const std::string& dir, const std::string& appID, const std::string& name) {
    sb.work.write(dir + "/.vorlik/config.json",
                  R"({"project_id":"proj_1","app_id":")" + appID + R"(","name":")" + name + "\"}");
  }
  // Reads back the link file that the deploy under test wrote.
  Json savedLink(const std::string& dir) const {
    return Json::parse(sb.work.read(dir + "/.vorlik/config.json"));
  }
};

// Every entry below `root` but the link folder: type, permission bits and content or target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // The map keys are paths relative to root and the map keeps them sorted. Two trees compare equal
  // whatever order the iterator visits them in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // The deploy writes its link folder into the project, so the project is compared without it.
    if (rel == ".vorlik") {
      // Stops the iterator from descending into .vorlik while still stepping past the entry
      // itself.
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status does not follow links, so a link to a directory is described as a link and is
    // not walked into.
    auto st = it->symlink_status();
    // Permission bits as a decimal number. For example, 0755 is written as "493".
    auto perms = std::to_string(static_cast<int>(st.permissions()));
    if (fs::is_symlink(st)) {
      // A link keeps only its target text; its permission bits are not compared.
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "dir " + perms;
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      // The whole content is read as bytes, so any difference in content, line endings included,
      // makes the snapshots differ.
      out[rel] = "file " + perms + " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The archive a build upload carried, unpacked by GNU tar and compared with `dir`.
void expectArchiveMatches(const Sandbox& sb, const Received& upload, const std::string& dir) {
  // A multipart body is split by the boundary named in its content-type header, so the header is
  // passed along with the body.
  auto part = readOnePart(upload.header("content-type"), upload.body);
  ASSERT_TRUE(part) << upload.header("content-type");
  EXPECT_EQ(part->headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"context.tar\"\r\n"
            "Content-Type: application/octet-stream");
  // The upload declares its length, and that length must equal the bytes actually received.
  EXPECT_EQ(upload.header("content-length"), std::to_string(upload.body.size()));
  std::string tar = lookPath("tar", processEnv("PATH"));
  // Without tar the comparison cannot run. GTEST_SKIP marks the test as skipped and returns from
  // this helper.
  if (tar.empty()) {
    GTEST_SKIP() << "no tar on PATH to unpack the upload with";
  }
  TempDir unpacked;
  unpacked.write("context.tar", part->content);
  fs::create_directory(unpacked.file("tree"));
  // -p keeps the archived permission bits on extraction, so the modes compare with the source
  // folder's.
  RunResult r =
      sb.run({"-xpf", unpacked.file("context.tar"), "-C", unpacked.file("tree")}, {.binary = tar});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Types, modes, contents and link targets must all match between the unpacked archive and the
  // folder.
  EXPECT_EQ(snapshot(unpacked.file("tree")), snapshot(dir));
}

TEST(DeployE2E, FirstDeployOfAnUnlinkedNodeFolder) {
  Deploy d;
  d.nodeProject("shop");
  // The fixture answers every stage, so this run goes from account check to live probe with
  // nothing left unscripted.
  RunResult r = d.sb.run({"deploy"}, {.cwd = "shop"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // Each fragment pins one step of the report. The Upload line is split around the archive size,
  // which is left unchecked.
  for (const char* want :
       {"[1/10] Account", "→ wrote a Dockerfile for node (listens on 3000)", "[6/10] Environment",
        "\n[7/10] Upload\n      ✓ sending a ", " tarball\n      ✓ created app app_new\n",
        "\n[8/10] Build\n        Step 1/2 : FROM node:20\n        Step 2/2 : done\n      ✓ built\n",
        "\n[9/10] Rollout\n      ✓ running (1/1)\n", "\n[10/10] Live\n      ✓ " /* URL */}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  std::string url = d.fake.url() + "/live";
  // The report ends with the probe line and then the URL on its own.
  EXPECT_TRUE(r.out.ends_with("      ✓ " + url + " → HTTP 200\n\n  " + url + "\n\n")) << r;

  auto creates = d.fake.requestsTo("POST", "/api/v1/apps");
  ASSERT_EQ(creates.size(), 1u);
  // The name comes from the folder and the port from the detected node project. A first deploy
  // asks for one replica.
  EXPECT_EQ(creates[0].body, R"({"name":"shop","port":3000,"replicas":1,"source_type":"upload"})");
  EXPECT_EQ(creates[0].header("content-type"), "application/json");
  auto uploads = d.fake.requestsTo("POST", "/api/v1/apps/app_new/build");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer tok");
  expectArchiveMatches(d.sb, uploads[0], d.sb.work.file("shop"));

  Json link = d.savedLink("shop");
  EXPECT_EQ(link["app_id"], kNewApp);
  EXPECT_EQ(link["name"], "shop");
  // Owner read and write only, since the link file sits next to the code.
  EXPECT_EQ(d.sb.work.mode("shop/.vorlik/config.json"), 0600u);

  // The probe is a plain request, also after the redirect: nothing of the control plane's.
  for (const char* path : {"/live", "/live/"}) {
    auto probes = d.fake.requestsTo("GET", path);
    ASSERT_EQ(probes.size(), 1u) << path;
    EXPECT_FALSE(probes[0].hasHeader("authorization")) << path;
    EXPECT_FALSE(probes[0].hasHeader("x-project-id")) << path;
  }
}

TEST(DeployE2E, LinkedRedeployWithNameKeepsTheApp) {
  // Create is left out, so any create request would find no route. The per-app routes are built
  // under app_1 to match the link.
  Deploy d{{.except = Stage::Create, .app = "app_1"}};
  d.nodeProject("shop");
  d.link("shop", "app_1", "shop");
  // The lookup of the linked app replaces the fixture's app_new lookup for this id.
  d.fake.route(
      "GET", "/api/v1/apps/app_1",
      {Reply{200, R"({"id":"app_1","name":"shop","port":3000,"last_build_status":"success"})"}});
  // -name renames the app in the link file; the app id stays the same.
  RunResult r = d.sb.run({"deploy", "-name", "web"}, {.cwd = "shop"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("\nDeploying web from "));
  // A linked deploy reports eleven steps, so Upload is the eighth.
  EXPECT_THAT(r.out, HasSubstr("[8/11] Upload"));
  EXPECT_THAT(r.out, Not(HasSubstr("created app")));
  EXPECT_TRUE(d.fake.requestsTo("POST", "/api/v1/apps").empty());
  EXPECT_TRUE(d.fake.requestsTo("PATCH", "/api/v1/apps/app_1").empty());
  auto uploads = d.fake.requestsTo("POST", "/api/v1/apps/app_1/build");
  ASSERT_EQ(uploads.size(), 1u);
  // The project id is taken from the link file that link() wrote.
  EXPECT_EQ(uploads[0].header("x-project-id"), "proj_1");
  Json link = d.savedLink("shop");
  EXPECT_EQ(link["name"], "web");
  EXPECT_EQ(link["app_id"], "app_1");
}

TEST(DeployE2E, ProjectOptionGoesOnBothRequestsAndIntoTheLink) {
  Deploy d;
  // The Dockerfile sits in the work root itself, so the deploy runs there with no cwd.
  d.sb.work.write("Dockerfile", "FROM nginx\nEXPOSE 80\n");
  // The spaces around the value must be trimmed before it is sent and before it is saved.
  RunResult r = d.sb.run({"deploy", "-project", " proj_9 "});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto creates = d.fake.requestsTo("POST", "/api/v1/apps");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].jsonBody()["project_id"], "proj_9");
  // Port 80 is taken from the Dockerfile's EXPOSE line.
  EXPECT_EQ(creates[0].jsonBody()["port"], 80);
  EXPECT_EQ(creates[0].header("x-project-id"), "proj_9");
  auto uploads = d.fake.requestsTo("POST", "/api/v1/apps/app_new/build");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("x-project-id"), "proj_9");
  // The empty folder name reads the link file in the work root.
  EXPECT_EQ(d.savedLink("")["project_id"], "proj_9");
}

TEST(DeployE2E, RefusedUploadsLeaveTheNewAppLinked) {
  struct Case {
    const char* name;
    Reply refusal;
    int exitCode;
    std::string err;
  } cases[] = {
      {"token refused", Reply::text(401, "nope"), 2,
       "the server refused the upload: nope\n\nnext: run `vorlik login`"},
      {"too large",
       Reply{413, "<html><head><title>413 Request Entity Too Large</title></head></html>",
             "text/html"},
       6,
       " build context was rejected by the server as too large (413 Request Entity Too "
       "Large).\n    This is a limit on the upload, not a problem with your code.\n"},
      {"gateway", Reply::text(503, ""), 3,
       "the control plane did not accept the upload (503 )\n\nnext: check the api_url"},
      {"accepted for later is no success", Reply::text(202, "queued"), 1, "build failed: queued\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Upload is left out so that each case scripts its own two answers.
    Deploy d{{.except = Stage::Upload}};
    d.sb.work.write("index.html", "<p>hi</p>\n");
    // The refusal answers the first deploy's upload and the 200 answers the second deploy's.
    d.fake.route("POST", "/api/v1/apps/app_new/build", {c.refusal, Reply{200, "{}"}});
    RunResult r = d.sb.run({"deploy"});
    ASSERT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // After a refused upload the deploy stops without a Build step.
    EXPECT_THAT(r.out, Not(HasSubstr("[8/10] Build")));
    // The app exists on the control plane, so the folder is linked to it.
    EXPECT_EQ(d.savedLink("")["app_id"], kNewApp);
    // The next deploy uploads to that app instead of creating a second one.
    r = d.sb.run({"deploy"});
    ASSERT_EQ(r.exitCode, 0) << r;
    // There is still one create across both runs.
    EXPECT_EQ(d.fake.requestsTo("POST", "/api/v1/apps").size(), 1u);
    EXPECT_EQ(d.fake.requestsTo("POST", "/api/v1/apps/app_new/build").size(), 2u);
  }
}

TEST(DeployE2E, FailedBuilds) {
  struct Case {
    const char* name;
    std::string log;
    std::string verdict;
  } cases[] = {
      {"known cause",
       "Step 3/5 : RUN npm ci\nnpm ERR! The `npm ci` command can only install with an existing "
       "package-lock.json\n",
       "      ✗ `npm ci` needs a lockfile this project does not have\n"},
      {"no known cause", "Step 3/5 : RUN make\nmake: *** [all] Error 2\n",
       "      · no known cause for this one — the last lines above are the build's own words.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test scripts the build log itself; rollout, address and probe are never reached.
    Deploy d{{.through = Stage::Upload}};
    d.sb.work.write("index.html", "<p>hi</p>\n");
    // The first poll is still building with no output. The watch must poll again to see the
    // failure.
    d.fake.route("GET", "/api/v1/apps/app_new/build-log",
                 {Reply{200, buildLog("building", "")}, Reply{200, buildLog("failed", c.log)}});
    RunResult r = d.sb.run({"deploy"});
    // A failed build exits with status 4.
    ASSERT_EQ(r.exitCode, 4) << r;
    EXPECT_THAT(r.out, HasSubstr("      ✗ build failed\n\n" + c.verdict));
    EXPECT_EQ(r.err,
              "build failed\n\nnext: read the build output above, fix the Dockerfile or the code "
              "it names, then run `vorlik deploy` again\n");
    // The rollout is never watched after a failed build.
    EXPECT_TRUE(d.fake.requestsTo("GET", "/api/v1/apps/app_new/status").empty());
  }
}

TEST(DeployE2E, CrashLoopingApp) {
  // The rollout answers are scripted below, so nothing past Build comes from the fixture.
  Deploy d{{.through = Stage::Build}};
  d.sb.work.write("index.html", "<p>hi</p>\n");
  d.fake.route("GET", "/api/v1/apps/app_new/status",
               {Reply{200, R"({"status":"CrashLoopBackOff","desired_replicas":1})"}});
  d.fake.route("GET", "/api/v1/apps/app_new/logs",
               {Reply{200, R"({"logs":"Error: Cannot find module 'express'\n"})"}});
  RunResult r = d.sb.run({"deploy"});
  // A crash exits with status 5. The report shows the container's last line, then a cause read
  // from it.
  ASSERT_EQ(r.exitCode, 5) << r;
  EXPECT_THAT(r.out, HasSubstr("      ✗ the container starts and then exits\n"
                               "      · last lines from the container:\n"
                               "        Error: Cannot find module 'express'\n"
                               "      ✗ a dependency is missing in the image\n"));
  EXPECT_THAT(r.err, HasSubstr("app is not staying up\n\nnext: run `vorlik logs`"));
}

TEST(DeployE2E, URLAnsweringServerErrorThenOK) {
  Deploy d{{.through = Stage::Address}};
  d.sb.work.write("index.html", "<p>hi</p>\n");
  // The probe is retried after a 503. Only the answer that ends the probe is printed.
  d.fake.route("GET", "/live", {Reply::text(503, "starting"), Reply::text(200, "ok")});
  RunResult r = d.sb.run({"deploy"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(d.fake.requestsTo("GET", "/live").size(), 2u);
  EXPECT_THAT(r.out, HasSubstr("/live → HTTP 200\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("HTTP 503")));
}

TEST(DeployE2E, JsonKeepsLogLinesAndTheURLOnly) {
  Deploy d;
  d.sb.work.write("index.html", "<p>hi</p>\n");
  // -json drops the step report, leaving only the indented build log lines and the closing URL
  // block on stdout.
  RunResult r = d.sb.run({"deploy", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string url = d.fake.url() + "/live";
  // The whole stdout is compared, so any other line in -json mode fails the test.
  EXPECT_EQ(r.out, "        Step 1/2 : FROM node:20\n        Step 2/2 : done\n\n  " + url + "\n\n");
  EXPECT_EQ(d.fake.requestsTo("POST", "/api/v1/apps/app_new/build").size(), 1u);
}

TEST(DeployE2E, CtrlCStopsWatchingAndTheBuildCarriesOn) {
  struct Case {
    const char* name;
    // The build-log reply is scripted per case: one keeps answering "building", the other is held
    // far past the run's timeout.
    Reply buildLog;
    std::string waitFor;
  } cases[] = {
      {"between polls", Reply{200, buildLog("building", "compiling\n")}, "compiling"},
      // The control plane holds the request; Ctrl+C must not wait for it.
      {"request that never answers",
       Reply::delayed(std::chrono::minutes(5), Reply{200, buildLog("building", "")}),
       "[8/10] Build\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deploy d{{.through = Stage::Upload}};
    d.sb.work.write("index.html", "<p>hi</p>\n");
    // A single reply answers the build-log route.
    d.fake.route("GET", "/api/v1/apps/app_new/build-log", {c.buildLog});
    RunResult r = d.sb.runPty(
        {"deploy"},
        {.steps = {Step{
             .waitFor = c.waitFor,
             .signal = SIGINT,
             .until =
                 [&] {
                   // SIGINT is sent only once the fake has seen a build-log request, so it lands
                   // during the watch and not before it.
                   return !d.fake.requestsTo("GET", "/api/v1/apps/app_new/build-log").empty();
                 }}},
         .env = {{"NO_COLOR", "1"}},
         .timeout = std::chrono::seconds(30)});
    // Stopping the watch is not a failure without -strict, so the exit status is 0.
    ASSERT_EQ(r.exitCode, 0) << r;
    EXPECT_THAT(r.terminal, HasSubstr("\n      · stopped watching — the build carries on. "
                                      "`vorlik status` picks it back up.\n"));
    // No rollout is watched once the build watch is stopped.
    EXPECT_TRUE(d.fake.requestsTo("GET", "/api/v1/apps/app_new/status").empty());
  }
}

TEST(DeployE2E, RefusedTokenStopsBeforeAnythingIsSent) {
  // No stage is answered, so only the auth check below and the optional app lookup exist.
  Deploy d{{.through = Stage::Nothing}};
  d.sb.work.write("index.html", "<p>hi</p>\n");
  d.fake.route("GET", "/api/v1/auth/me", {Reply{401, R"({"error":"token expired"})"}});
  RunResult r = d.sb.run({"deploy"});
  ASSERT_EQ(r.exitCode, 2) << r;
  // A refused token exits with status 2 and points to login.
  EXPECT_THAT(r.err, HasSubstr("not signed in — run `vorlik login`\n\nnext: run `vorlik login`"));
  EXPECT_THAT(r.out, Not(HasSubstr("[2/10]")));
  // Only GET requests may have been sent, so nothing was created or uploaded.
  for (const auto& req : d.fake.requests()) {
    EXPECT_EQ(req.method, "GET") << req.target;
  }
  // No link file is written when no app was created.
  EXPECT_FALSE(d.sb.work.exists(".vorlik/config.json"));
}

}  // namespace
}  // namespace vorlik::test
