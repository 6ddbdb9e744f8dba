// Apps, uploads, builds, rollouts and the ingress, against the real devplane process.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/log_query.h"
#include "harness.h"
#include "support/run_vorlik.h"
#include "util/text.h"
#include "watch/causes.h"

namespace vorlik::test {
namespace {

// Three instructions, so a successful build log shows exactly "Step 1/3" to "Step 3/3". Because
// COPY copies the whole upload into the web root, the Dockerfile itself is also served as a page.
const std::string kStaticDockerfile =
    "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\nEXPOSE 80\n";

// Joins an app id and an optional action into an API path. For example, ("app_1", "events") gives
// "/api/v1/apps/app_1/events", and an empty action gives "/api/v1/apps/app_1" with no trailing
// slash.
std::string appPath(const std::string& id, const std::string& what = "") {
  return "/api/v1/apps/" + id + (what.empty() ? "" : "/" + what);
}

// Each test gets its own temporary folder and devplane process, with data under tmp/data. Members
// are built in declaration order, so tmp must come before plane and plane before the client it
// hands out.
class DevplaneApps : public ::testing::Test {
 protected:
  TempDir tmp;
  DevplaneProcess plane{tmp.file("data")};
  httplib::Client c = plane.client();

  // Parses the body as Json whatever the status, so callers check the fields they expect.
  Json get(const std::string& path) { return bodyOf(c.Get(path.c_str())); }
  // Yields -1 when the request got no response at all. Comparisons with expected codes then fail
  // instead of dereferencing an empty result.
  int statusOf(const httplib::Result& r) { return r ? r->status : -1; }

  // Number of entries under the data folder's builds/ (each upload that was kept has one).
  size_t storedBuilds() {
    size_t n = 0;
    // directory_iterator throws if builds/ is missing, so callers rely on the devplane having
    // created that folder.
    for ([[maybe_unused]] auto& e :
         std::filesystem::directory_iterator(plane.dataDir() + "/builds")) {
      ++n;
    }
    return n;
  }
};

// Checks the defaults a new app gets: one replica, source type upload, an empty env object and no
// build status yet.
TEST_F(DevplaneApps, CreateReadUpdateDelete) {
  Json app = createApp(c, "My Shop", 3000);
  // value() with a default gives "" when id is absent, so the starts_with check fails plainly
  // instead of throwing.
  std::string id = app.value("id", "");
  ASSERT_TRUE(id.starts_with("app_")) << app.dump();
  EXPECT_EQ(app["name"], "My Shop");
  EXPECT_EQ(app["slug"], "my-shop");
  EXPECT_EQ(app["port"], 3000);
  EXPECT_EQ(app["replicas"], 1);
  EXPECT_EQ(app["source_type"], "upload");
  EXPECT_EQ(app["env"], Json::object());
  EXPECT_EQ(app["last_build_status"], "");

  // A second app of the same name gets a slug of its own.
  Json twin = createApp(c, "my shop", 3000);
  // The slug comes from the name, lowercased with spaces turned into hyphens. "my shop" yields
  // "my-shop", which is taken, so the second app gets "my-shop-2".
  EXPECT_EQ(twin["slug"], "my-shop-2");

  Json list = get("/api/v1/apps");
  ASSERT_EQ(list["apps"].size(), 2u);
  // The list answer keeps creation order: the first app created is entry 0.
  EXPECT_EQ(list["apps"][0]["id"], id);
  EXPECT_EQ(list["apps"][1]["slug"], "my-shop-2");

  // A value holding '=' ("x=y") must come back whole, so env values are stored as given, not
  // split.
  Json patch = {{"port", 8080}, {"env", {{"A", "1"}, {"B", "x=y"}}}, {"replicas", 3}};
  auto res = c.Patch(appPath(id).c_str(), patch.dump(), "application/json");
  ASSERT_EQ(statusOf(res), 200) << res->body;
  Json got = get(appPath(id));
  EXPECT_EQ(got["port"], 8080);
  EXPECT_EQ(got["replicas"], 3);
  EXPECT_EQ(got["env"], patch["env"]);
  EXPECT_EQ(got["name"], "My Shop");

  // Only the fields a PATCH names change; the whole env is replaced when given.
  res = c.Patch(appPath(id).c_str(), R"({"replicas":0})", "application/json");
  ASSERT_EQ(statusOf(res), 200);
  got = get(appPath(id));
  EXPECT_EQ(got["replicas"], 0);
  EXPECT_EQ(got["port"], 8080);
  EXPECT_EQ(got["env"], patch["env"]);

  // Deleting answers 200 once. A second delete of the same id answers 404, and a get answers 404
  // with a non-empty error field.
  ASSERT_EQ(statusOf(c.Delete(appPath(id).c_str())), 200);
  auto gone = c.Get(appPath(id).c_str());
  EXPECT_EQ(statusOf(gone), 404);
  EXPECT_FALSE(bodyOf(gone).value("error", "").empty()) << gone->body;
  EXPECT_EQ(get("/api/v1/apps")["apps"].size(), 1u);
  EXPECT_EQ(statusOf(c.Delete(appPath(id).c_str())), 404);
}

// Each malformed create body must answer 400 with an error text containing the case's keyword. The
// same bodies sent as PATCH must be refused as well, and the stored app must stay unchanged.
TEST_F(DevplaneApps, BadBodiesAreRefusedAndChangeNothing) {
  Json app = createApp(c, "web", 8080);
  std::string id = app["id"];
  struct Case {
    std::string body;
    std::string says;
  };
  const Case creates[] = {
      {"{", "malformed JSON"},
      {"[1,2]", "JSON object"},
      {"{}", "name"},
      {R"({"name":"   "})", "name"},
      {R"({"name":"x","port":"80"})", "port"},
      {R"({"name":"x","port":0})", "port"},
      {R"({"name":"x","port":70000})", "port"},
      {R"({"name":"x","replicas":-1})", "replicas"},
      {R"({"name":"x","env":{"A":1}})", "env"},
      {R"({"name":"x","env":"A=1"})", "env"},
  };
  for (const Case& k : creates) {
    auto res = c.Post("/api/v1/apps", k.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << k.body;
    EXPECT_NE(bodyOf(res).value("error", "").find(k.says), std::string::npos)
        << k.body << " -> " << res->body;
  }
  // Cases keyed on "name" are skipped for PATCH, since "{}" and a body without a usable name are
  // not errors there.
  for (const Case& k : creates) {
    if (k.says == "name") {
      continue;  // a PATCH need not name the app
    }
    auto res = c.Patch(appPath(id).c_str(), k.body, "application/json");
    EXPECT_EQ(statusOf(res), 400) << k.body;
  }
  // last_build_log is left out on both sides; every other field must equal the create answer,
  // proving no refused body changed anything.
  EXPECT_EQ(get("/api/v1/apps")["apps"].size(), 1u);
  Json after = get(appPath(id));
  after.erase("last_build_log");
  app.erase("last_build_log");
  EXPECT_EQ(after, app);
}

// One upload drives the whole path: a build, one running deployment, events, an ingress address,
// served pages and logs.
TEST_F(DevplaneApps, StaticSiteIsBuiltRolledOutAndServed) {
  Json app = createApp(c, "site", 80);
  std::string id = app["id"];
  std::string tar = makeTar(
      {file("Dockerfile", kStaticDockerfile), file("index.html", "<h1>hello from the site</h1>\n"),
       folder("css"), file("css/style.css", "h1{color:red}\n"), folder("docs"),
       file("docs/index.html", "docs\n"), symlink("alias.html", "index.html")});
  auto up = uploadContext(c, id, tar);
  ASSERT_EQ(statusOf(up), 200) << up->body;
  // An accepted upload answers with the new build's id, prefixed "bld_".
  EXPECT_TRUE(bodyOf(up).value("id", "").starts_with("bld_")) << up->body;

  Json build = finishedBuild(c, id);
  ASSERT_EQ(build["status"], "success") << build["log"];
  // Only lines starting with "Step " are compared, so any other build output may vary without
  // failing the test.
  std::vector<std::string> lines = split(build.value("log", ""), '\n');
  std::vector<std::string> steps;
  for (const std::string& l : lines) {
    if (l.starts_with("Step ")) {
      steps.push_back(l);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Step 1/3 : FROM nginx:alpine",
                                             "Step 2/3 : COPY . /usr/share/nginx/html",
                                             "Step 3/3 : EXPOSE 80"}));
  EXPECT_NE(build["log"].get<std::string>().find("Successfully built "), std::string::npos);

  // Default replicas is 1, so one ready of one desired is the full rollout.
  Json status = runningStatus(c, id);
  EXPECT_EQ(status["ready_replicas"], 1);
  EXPECT_EQ(status["desired_replicas"], 1);

  Json record = get(appPath(id));
  EXPECT_EQ(record["last_build_status"], "success");
  EXPECT_EQ(record["last_build_log"], build["log"]);
  EXPECT_FALSE(record.value("image_url", "").empty());

  // The single deployment runs the same image the app record names.
  Json deps = get(appPath(id, "deployments"));
  ASSERT_EQ(deps["deployments"].size(), 1u);
  EXPECT_EQ(deps["deployments"][0]["status"], "running");
  EXPECT_EQ(deps["deployments"][0]["image_url"], record["image_url"]);

  // The event reasons must come in exactly this order, from queueing the build to the started
  // container, and each event needs a timestamp.
  std::vector<std::string> reasons;
  Json events = get(appPath(id, "events"));
  for (const Json& e : events["events"]) {
    reasons.push_back(e["reason"]);
    EXPECT_FALSE(e.value("timestamp", "").empty());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"BuildQueued", "BuildStarted", "BuildSucceeded",
                                               "ScalingReplicaSet", "Pulled", "Started"}));

  Json ingress = get(appPath(id, "ingress-url"));
  std::string url = ingress.value("url", "");
  // The ingress address is derived from the slug, here "site".
  ASSERT_EQ(url, plane.appUrl("site"));
  EXPECT_FALSE(ingress.value("internal_endpoint", "").empty());

  auto web = plane.app("site");
  struct Page {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // Folder paths serve that folder's index.html, and the alias.html symlink serves its target's
  // content. Content-Type is matched by prefix, so a charset suffix still passes.
  const Page pages[] = {
      {"/", 200, "<h1>hello from the site</h1>\n", "text/html"},
      {"/index.html", 200, "<h1>hello from the site</h1>\n", "text/html"},
      {"/css/style.css", 200, "h1{color:red}\n", "text/css"},
      {"/docs/", 200, "docs\n", "text/html"},
      {"/alias.html", 200, "<h1>hello from the site</h1>\n", "text/html"},
      {"/missing.html", 404, "", ""},
      {"/Dockerfile", 200, kStaticDockerfile, "application/octet-stream"},
  };
  for (const Page& p : pages) {
    auto res = web.Get(p.path.c_str());
    ASSERT_TRUE(res) << p.path;
    EXPECT_EQ(res->status, p.status) << p.path;
    // Body and type are only checked for 200 answers; the 404 body may be anything.
    if (p.status == 200) {
      EXPECT_EQ(res->body, p.body) << p.path;
      EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(p.type)) << p.path;
    }
  }
  // The API's origin serves no app: its old addresses send a browser to the app's own origin.
  auto bare = plane.anonymous().Get("/apps/site/css/style.css?v=1");
  // Redirects keep the rest of the path and the query. "/apps/site/css/style.css?v=1" goes to
  // appUrl("site") followed by "css/style.css?v=1", and the bare "/apps/site" goes to the app's
  // root address.
  EXPECT_EQ(statusOf(bare), 301);
  EXPECT_EQ(bare->get_header_value("Location"), plane.appUrl("site") + "css/style.css?v=1");
  EXPECT_EQ(plane.anonymous().Get("/apps/site")->get_header_value("Location"),
            plane.appUrl("site"));
  // A slug with no app behind it answers 404, unlike the 502 and 503 cases further down.
  EXPECT_EQ(statusOf(plane.app("nothing-here").Get("/")), 404);

  std::string logs = get(appPath(id, "logs")).value("logs", "");
  // The logs must hold both the server's startup line and the access line for the stylesheet
  // request made above.
  EXPECT_NE(logs.find("GET /css/style.css HTTP/1.1\" 200"), std::string::npos) << logs;
  EXPECT_NE(logs.find("serving on 0.0.0.0:80"), std::string::npos) << logs;
  EXPECT_FALSE(explainRuntimeFailure(logs)) << "ordinary logs must name no crash cause";
  // Every line starts with its time, so that clients can filter by it.
  for (const std::string& line : split(logs.substr(0, logs.size() - 1), '\n')) {
    EXPECT_TRUE(splitStamp(line).time.has_value()) << line;
  }

  // These three actions must answer 200; pods lists one entry for the single replica.
  for (const char* action : {"pods", "metrics", "audit"}) {
    EXPECT_EQ(statusOf(c.Get(appPath(id, action).c_str())), 200) << action;
  }
  EXPECT_EQ(get(appPath(id, "pods"))["pods"].size(), 1u);
}

// Shows which files the root address serves. dist wins over src, and public wins over build. With
// no index.html at all, the devplane serves a page naming the build number and slug.
TEST_F(DevplaneApps, SiteFolderOrAPageNamingTheBuild) {
  struct Case {
    std::string name;
    std::vector<TarItem> items;
    std::string expect;
  };
  const Case cases[] = {
      {"dist-site",
       {file("Dockerfile", kStaticDockerfile), folder("dist"), file("dist/index.html", "dist\n"),
        folder("src"), file("src/index.html", "source\n")},
       "dist\n"},
      {"public-site",
       {file("Dockerfile", kStaticDockerfile), file("public/index.html", "public\n"),
        file("build/index.html", "build\n")},
       "public\n"},
      {"api-only",
       {file("Dockerfile", "FROM golang:1.22\nEXPOSE 80\n"), file("main.go", "")},
       "Build 1 of <code>api-only</code> is running"},
  };
  for (const Case& k : cases) {
    Json app = createApp(c, k.name, 80);
    ASSERT_EQ(statusOf(uploadContext(c, app["id"], makeTar(k.items))), 200) << k.name;
    ASSERT_EQ(finishedBuild(c, app["id"])["status"], "success") << k.name;
    runningStatus(c, app["id"]);
    auto res = plane.app(k.name).Get("/");
    ASSERT_EQ(statusOf(res), 200) << k.name;
    EXPECT_NE(res->body.find(k.expect), std::string::npos) << k.name << ": " << res->body;
  }
}

// For each upload, checks three things: the final build status, a phrase the build tool itself
// printed, and what explainBuildFailure names from the log.
TEST_F(DevplaneApps, BrokenBuildsFailInTheToolsOwnWords) {
  const std::string node = "FROM node:20-slim\nWORKDIR /app\nCOPY package*.json ./\n";
  struct Case {
    std::string name;
    std::vector<TarItem> items;
    bool succeeds;
    std::string says;
    std::string cause;  // what the known-cause table names, empty for none
  };
  const Case cases[] = {
      {"no-dockerfile",
       {file("index.html", "x")},
       false,
       "lstat /workspace/Dockerfile: no such file or directory",
       ""},
      {"npm-ci-no-lock",
       {file("Dockerfile", node + "RUN npm ci\nCOPY . .\nEXPOSE 3000\n"),
        file("package.json", "{}")},
       false,
       "The `npm ci` command can only install with an existing package-lock.json",
       "`npm ci` needs a lockfile this project does not have"},
      {"npm-ci-chained",
       {file("Dockerfile", node + "RUN npm ci && npm run build\n"), file("package.json", "{}")},
       false,
       "returned a non-zero code: 1",
       "`npm ci` needs a lockfile this project does not have"},
      {"npm-ci-with-lock",
       {file("Dockerfile", node + "RUN npm ci\nEXPOSE 3000\n"), file("package.json", "{}"),
        file("package-lock.json", "{}")},
       true,
       "Successfully built",
       ""},
      {"npm-ci-guarded",
       {file("Dockerfile",
             node + "RUN if [ -f package-lock.json ]; then npm ci; else npm install; fi\n"),
        file("package.json", "{}")},
       true,
       "Successfully built",
       ""},
      {"copy-missing",
       {file("Dockerfile", "FROM nginx:alpine\nCOPY site/ /usr/share/nginx/html\n")},
       false,
       "COPY failed: file not found in build context or excluded by .dockerignore: stat site",
       "the Dockerfile copies a file that is not in the upload"},
      {"add-missing",
       {file("Dockerfile", "FROM alpine\nADD ./conf/app.ini /etc/\n")},
       false,
       "ADD failed: file not found in build context",
       "the Dockerfile copies a file that is not in the upload"},
      {"copy-glob-none",
       {file("Dockerfile", "FROM alpine\nCOPY *.conf /etc/\n")},
       false,
       "COPY failed: no source files were specified",
       "the Dockerfile copies a file that is not in the upload"},
      {"copy-json-form",
       {file("Dockerfile", "FROM alpine\nCOPY [\"a.txt\", \"missing.txt\", \"/dst/\"]\n"),
        file("a.txt", "")},
       false,
       "stat missing.txt: file does not exist",
       "the Dockerfile copies a file that is not in the upload"},
      {"copy-present",
       {file("Dockerfile", "FROM alpine\nCOPY --chown=1:1 conf /etc/conf\nCOPY *.txt /\n"),
        folder("conf"), file("conf/a.ini", ""), file("notes.txt", "")},
       true,
       "Successfully built",
       ""},
      {"copy-from-stage",
       {file("Dockerfile", "FROM golang AS b\nFROM alpine\nCOPY --from=b /server /server\n")},
       true,
       "Successfully built",
       ""},
  };
  for (const Case& k : cases) {
    Json app = createApp(c, k.name, 3000);
    std::string id = app["id"];
    ASSERT_EQ(statusOf(uploadContext(c, id, makeTar(k.items))), 200) << k.name;
    Json build = finishedBuild(c, id);
    std::string log = build.value("log", "");
    EXPECT_EQ(build["status"], k.succeeds ? "success" : "failed") << k.name << ":\n" << log;
    EXPECT_NE(log.find(k.says), std::string::npos) << k.name << ":\n" << log;
    auto cause = explainBuildFailure(log);
    // A missing cause is mapped to "" so that it compares equal to cases that expect none.
    EXPECT_EQ(cause ? cause->what : "", k.cause) << k.name << ":\n" << log;
    EXPECT_EQ(get(appPath(id))["last_build_status"], build["status"]) << k.name;
    // A failed build leaves no ingress URL and no deployment. The "x" default makes an absent url
    // key fail too.
    if (!k.succeeds) {
      EXPECT_EQ(get(appPath(id, "ingress-url")).value("url", "x"), "") << k.name;
      EXPECT_EQ(get(appPath(id, "deployments"))["deployments"].size(), 0u) << k.name;
    }
  }
}

// The app says 8080 but nginx listens on 80, so the proxy answers 502. Patching the port to 80
// makes the same running image answer at once, with no rebuild.
TEST_F(DevplaneApps, PortOtherThanTheImageExposesAnswers502) {
  Json app = createApp(c, "mismatch", 8080);
  std::string id = app["id"];
  ASSERT_EQ(
      statusOf(uploadContext(
          c, id, makeTar({file("Dockerfile", kStaticDockerfile), file("index.html", "ok\n")}))),
      200);
  ASSERT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  auto res = plane.app("mismatch").Get("/");
  ASSERT_EQ(statusOf(res), 502);
  EXPECT_NE(res->body.find("<title>502 Bad Gateway</title>"), std::string::npos);

  // Pointing the app at the port the image listens on mends it at once.
  ASSERT_EQ(statusOf(c.Patch(appPath(id).c_str(), R"({"port":80})", "application/json")), 200);
  res = plane.app("mismatch").Get("/");
  ASSERT_EQ(statusOf(res), 200);
  EXPECT_EQ(res->body, "ok\n");
}

TEST_F(DevplaneApps, RedeployNeedsABuildAndAddsADeployment) {
  Json app = createApp(c, "again", 80);
  std::string id = app["id"];
  // Deploying before any successful build answers 409.
  EXPECT_EQ(statusOf(c.Post(appPath(id, "deploy").c_str())), 409);
  ASSERT_EQ(
      statusOf(uploadContext(
          c, id, makeTar({file("Dockerfile", kStaticDockerfile), file("index.html", "v1\n")}))),
      200);
  ASSERT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  // A deploy and a restart each add a deployment, giving three. Index 0 is the newest; the two
  // older ones become superseded.
  ASSERT_EQ(statusOf(c.Post(appPath(id, "deploy").c_str())), 200);
  ASSERT_EQ(statusOf(c.Post(appPath(id, "restart").c_str())), 200);
  Json deps = get(appPath(id, "deployments"))["deployments"];
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[1]["status"], "superseded");
  EXPECT_EQ(deps[2]["status"], "superseded");
  runningStatus(c, id);
  EXPECT_EQ(get(appPath(id, "deployments"))["deployments"][0]["status"], "running");

  // Scaling to zero stops the replicas; the URL then has nothing behind it.
  ASSERT_EQ(statusOf(c.Patch(appPath(id).c_str(), R"({"replicas":0})", "application/json")), 200);
  Json stopped = get(appPath(id, "status"));
  EXPECT_EQ(stopped["ready_replicas"], 0);
  EXPECT_EQ(stopped["desired_replicas"], 0);
  EXPECT_EQ(statusOf(plane.app("again").Get("/")), 503);
}

// Each archive holds one entry that would land outside the build context, or would be written
// through a link. Every case must be refused whole with 400, and must leave no file, stored build,
// build log or build status behind.
TEST_F(DevplaneApps, ArchivesReachingOutsideAreRefusedWhole) {
  Json app = createApp(c, "escape", 80);
  std::string id = app["id"];
  const std::string df = kStaticDockerfile;
  struct Case {
    std::string name;
    std::vector<TarItem> items;
  };
  const Case cases[] = {
      {"dot-dot name", {file("Dockerfile", df), file("../evil.txt", "x")}},
      {"deep dot-dot name", {file("Dockerfile", df), file("a/../../evil.txt", "x")}},
      {"absolute name", {file("Dockerfile", df), file(tmp.file("evil.txt"), "x")}},
      {"link out by dot-dot", {file("Dockerfile", df), symlink("out", "../../evil.txt")}},
      {"link out from a folder", {folder("a"), symlink("a/out", "../../evil.txt")}},
      {"absolute link", {file("Dockerfile", df), symlink("passwd", "/etc/passwd")}},
      {"entry below a link", {folder("real"), symlink("l", "real"), file("l/evil.txt", "x")}},
      {"hard link out", {file("Dockerfile", df), hardlink("h", "../evil.txt")}},
      {"absolute hard link", {file("Dockerfile", df), hardlink("h", "/etc/passwd")}},
  };
  for (const Case& k : cases) {
    auto res = uploadContext(c, id, makeTar(k.items));
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, 400) << k.name << ": " << res->body;
    EXPECT_FALSE(bodyOf(res).value("error", "").empty()) << k.name << ": " << res->body;
  }
  // Both places a climbing or absolute name could have landed are checked for the file.
  EXPECT_FALSE(tmp.exists("evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(plane.dataDir() + "/evil.txt"));
  EXPECT_EQ(storedBuilds(), 0u);
  EXPECT_EQ(statusOf(c.Get(appPath(id, "build-log").c_str())), 404);
  EXPECT_EQ(get(appPath(id))["last_build_status"], "");
}

// Links that stay inside the upload are kept as links in the stored context. Serving through them
// returns the target's content.
TEST_F(DevplaneApps, LinksInsideTheArchiveStayLinksAndServeOnlyWhatIsInside) {
  Json app = createApp(c, "links", 80);
  std::string id = app["id"];
  std::string tar =
      makeTar({file("Dockerfile", kStaticDockerfile), file("index.html", "top\n"),
               folder("releases"), folder("releases/v2"), file("releases/v2/page.html", "v2\n"),
               symlink("current", "releases/v2"), symlink("releases/up", "../index.html")});
  ASSERT_EQ(statusOf(uploadContext(c, id, tar)), 200);
  ASSERT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  std::string ctx;
  // Only one build exists, so the last entry is that build's folder.
  for (auto& e : std::filesystem::directory_iterator(plane.dataDir() + "/builds")) {
    ctx = e.path().string() + "/ctx";
  }
  EXPECT_TRUE(std::filesystem::is_symlink(ctx + "/current"));
  EXPECT_EQ(std::filesystem::read_symlink(ctx + "/current"), "releases/v2");
  auto web = plane.app("links");
  EXPECT_EQ(web.Get("/current/page.html")->body, "v2\n");
  EXPECT_EQ(web.Get("/releases/up")->body, "top\n");
  // Paths that climb are refused before any file is looked at, whatever the encoding.
  for (const char* path :
       {"/../../token", "/%2e%2e/%2e%2e/token", "/releases/%2E%2E/%2E%2E/%2E%2E/token"}) {
    auto res = web.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body.find(plane.token), std::string::npos) << path;
  }
}

// Each body that is not a raw tar archive must answer 400 with an error and store no build. The
// cases cover text, an empty body, a bare gzip header, JSON, and a multipart form even when it
// carries a tar.
TEST_F(DevplaneApps, UploadsThatAreNoTarArchiveAreRefused) {
  Json app = createApp(c, "junk", 80);
  std::string id = app["id"];
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
  };
  const std::string path = appPath(id, "build");
  const Case cases[] = {
      {"text", [&] { return uploadContext(c, id, "hello, this is not an archive\n"); }},
      {"empty", [&] { return uploadContext(c, id, ""); }},
      {"gzip magic", [&] { return uploadContext(c, id, std::string("\x1f\x8b\x08\0\0\0", 6)); }},
      {"json body", [&] { return c.Post(path.c_str(), "{}", "application/json"); }},
      {"other part",
       [&] {
         return c.Post(path.c_str(), httplib::MultipartFormDataItems{
                                         {"context", makeTar({file("Dockerfile", "FROM x\n")}),
                                          "context.tar", "application/octet-stream"}});
       }},
  };
  for (const Case& k : cases) {
    auto res = k.send();
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, 400) << k.name << ": " << res->body;
    EXPECT_FALSE(bodyOf(res).value("error", "").empty()) << k.name << ": " << res->body;
  }
  EXPECT_EQ(storedBuilds(), 0u);
  EXPECT_EQ(statusOf(c.Get(appPath(id, "build-log").c_str())), 404);
  // A valid archive sent for an unknown app id answers 404.
  EXPECT_EQ(statusOf(uploadContext(c, "app_missing", makeTar({file("Dockerfile", "FROM x\n")}))),
            404);
}

TEST(DevplaneUploadLimit, UploadsOverTheLimitGet413AndChangeNothing) {
  TempDir tmp;
  // The limit is set to 16K. The check below shows the small archive fits within 16384 bytes,
  // while the 20000 and 200000 byte payloads exceed it.
  DevplaneProcess plane(tmp.file("data"), {"-max-upload", "16K"});
  auto c = plane.client();
  Json app = createApp(c, "big", 80);
  std::string id = app["id"];
  std::string small = makeTar({file("Dockerfile", "FROM alpine\n"), file("a.bin", "x")});
  ASSERT_LE(small.size(), 16384u);
  std::string big =
      makeTar({file("Dockerfile", "FROM alpine\n"), file("a.bin", std::string(20000, 'x'))});
  std::string huge =
      makeTar({file("Dockerfile", "FROM alpine\n"), file("a.bin", std::string(200000, 'x'))});
  for (const std::string* tar : {&big, &huge}) {
    auto res = uploadContext(c, id, *tar);
    ASSERT_TRUE(res) << tar->size();
    EXPECT_EQ(res->status, 413) << tar->size() << ": " << res->body;
    EXPECT_FALSE(bodyOf(res).value("error", "").empty()) << res->body;
  }
  // A client that asks first ("Expect: 100-continue") is refused before it sends the body.
  httplib::Headers ask = {{"Expect", "100-continue"}};
  auto asked = c.Post(appPath(id, "build").c_str(), ask, huge, "application/x-tar");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 413);
  EXPECT_FALSE(bodyOf(asked).value("error", "").empty()) << asked->body;
  // No refused upload produced a build log.
  EXPECT_EQ(c.Get(appPath(id, "build-log").c_str())->status, 404);
  // After the refusals, an archive within the limit is still accepted and builds, so the refused
  // uploads left the app usable.
  auto ok = uploadContext(c, id, small);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(finishedBuild(c, id)["status"], "success");
}

}  // namespace
}  // namespace vorlik::test
