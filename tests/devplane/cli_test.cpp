// The real vorlik program against the real devplane, for the commands that exist so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "harness.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// Fixture shared by the tests below. Members are built in declaration order, so tmp must stay
// above plane: plane's initializer calls tmp.file("data"). They are destroyed in reverse, so the
// devplane goes before its folder does.
class CliAgainstDevplane : public ::testing::Test {
 protected:
  TempDir tmp;
  // The data path comes from tmp, so a second DevplaneProcess given the same path (see the restart
  // test) reads the state this one wrote.
  DevplaneProcess plane{tmp.file("data")};
  Sandbox sb;

  // Signs every later run in to the devplane with its token.
  void useDevplane() { sb.signIn(plane.url, plane.token, "proj_default"); }
};

// Device flow: the login process blocks while the test, acting as the owner, approves the printed
// code on the /device page.
TEST_F(CliAgainstDevplane, DeviceSignInApprovedOnTheApprovalPage) {
  // Child runs the binary without waiting for it, so the test can read its output while it blocks.
  // It uses the sandbox's environment and work folder, so the config it saves lands under sb.home.
  Child login(vorlik::test::vorlikBinary(), {"login", "-device", "-api", plane.url},
              sb.environment(), sb.work.path());
  // Only once this prompt has been read is the user code sure to be in login.out.
  ASSERT_TRUE(login.readUntil("Waiting for approval")) << login.out;
  std::smatch m;
  // The code is two groups of four capital letters joined by a dash, such as ABCD-EFGH. m[1] keeps
  // it for the approval post; note the two spaces after "Enter".
  ASSERT_TRUE(std::regex_search(login.out, m, std::regex(R"(Enter  ([A-Z]{4}-[A-Z]{4}))")))
      << login.out;
  EXPECT_NE(login.out.find("Open   " + plane.url + "/device"), std::string::npos) << login.out;
  // An anonymous load of the page must work before the approval is posted. On failure the
  // devplane's log is printed beside the error.
  auto page = plane.anonymous().Get("/device");
  ASSERT_TRUE(page) << httplib::to_string(page.error()) << "\n" << plane.log();
  ASSERT_EQ(page->status, 200);
  // Posts as the owner, with headers from plane.ownerBrowser() and the captured code with
  // action=approve as form fields.
  auto approved =
      plane.anonymous().Post("/device", plane.ownerBrowser(),
                             httplib::Params{{"user_code", m[1].str()}, {"action", "approve"}});
  ASSERT_EQ(approved->status, 200);
  // wait returns the exit code only after the process has ended. A 0 here means the blocked login
  // finished because of the approval above.
  ASSERT_EQ(login.wait(), 0) << login.out;
  EXPECT_NE(login.out.find("approved"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("Saved as account"), std::string::npos) << login.out;

  // value_or(Json()) turns a missing or unparsable config into empty fields, so the checks below
  // fail as mismatches instead of crashing.
  Json config = parseJson(sb.home.read(".vorlik/config")).value_or(Json());
  EXPECT_EQ(config.value("api_url", ""), plane.url);
  EXPECT_EQ(config.value("token", ""), plane.token);
  // whoami takes no flags, so it can only have reached the devplane through the config that login
  // saved.
  RunResult who = sb.run({"whoami"});
  ASSERT_EQ(who.exitCode, 0) << who;
  EXPECT_NE(who.out.find("dev@devplane.local"), std::string::npos) << who;
}

// Browser flow: the program opens an address through xdg-open. The test puts a shell script of
// that name first on PATH and has it use curl as the browser.
TEST_F(CliAgainstDevplane, BrowserSignInThroughTheConsolePage) {
  // `command -v` exits non-zero when curl is not on PATH; the test is then skipped instead of
  // failed.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "curl plays the browser here";
  }
  // The opener plays the owner's browser: it has opened the devplane's printed address (its
  // cookie jar holds the session), loads the console page, presses Authorize and follows the
  // redirect to the program's loopback callback.
  std::string jar = sb.home.file("cookies");
  // Signs in once at plane.loginUrl and saves the cookies to jar. The fake opener then loads the
  // console page already signed in as the owner.
  ASSERT_EQ(std::system(("curl -s -c '" + jar + "' '" + plane.loginUrl + "' >/dev/null").c_str()),
            0);
  sb.home.write(
      "bin/xdg-open",
      "#!/bin/sh\n"
      "jar='" +
          jar +
          "'\n"
          "page=$(curl -s -b \"$jar\" \"$1\")\n"
          "cb=$(printf '%s' \"$page\" | sed -n 's/.*name=\"callback\" value=\"\\([^\"]*\\)\".*/"
          "\\1/p' | sed 's/&amp;/\\&/g')\n"
          "st=$(printf '%s' \"$page\" | sed -n 's/.*name=\"state\" value=\"\\([^\"]*\\)\".*/"
          "\\1/p')\n"
          "base=\"${1%%/cli/auth*}\"\n"
          "curl -s -L -b \"$jar\" -H \"Origin: $base\" --data-urlencode \"callback=$cb\" "
          "--data-urlencode \"state=$st\" -d action=approve \"$base/cli/auth\" >/dev/null 2>&1 &\n",
      0755);
  // The sandbox's bin folder goes in front of PATH so this xdg-open is found first. The 60-second
  // timeout bounds the wait for the background callback.
  RunResult r = sb.run(
      {"login", "-api", plane.url},
      {.env = {{"PATH", sb.home.file("bin") + ":" + sb.environment()["PATH"]}, {"DISPLAY", ":0"}},
       .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The printed address is the one the script received as $1.
  EXPECT_NE(r.out.find("Opening " + plane.url + "/cli/auth"), std::string::npos) << r;
  EXPECT_NE(r.out.find("done"), std::string::npos) << r;
  Json config = parseJson(sb.home.read(".vorlik/config")).value_or(Json());
  EXPECT_EQ(config.value("token", ""), plane.token);
  EXPECT_EQ(config.value("api_url", ""), plane.url);
}

// Catalogue commands, then a kill -9 and a restart on the same data, then a token the devplane
// refuses.
TEST_F(CliAgainstDevplane, CatalogueCommandsAndStateAcrossARestart) {
  useDevplane();
  // -json makes the output parseable, so the new id can be read from it.
  RunResult created = sb.run({"-json", "droplets", "create", "name=box", "size=2"});
  ASSERT_EQ(created.exitCode, 0) << created;
  // value("id", "") yields "" when the field is missing, which the next assertion catches.
  std::string id = parseJson(created.out).value_or(Json()).value("id", "");
  ASSERT_FALSE(id.empty()) << created;

  // The object made with "droplets create" is expected under "vms list" and "droplet get" too.
  RunResult list = sb.run({"vms", "list"});
  ASSERT_EQ(list.exitCode, 0) << list;
  EXPECT_NE(list.out.find(id), std::string::npos) << list;
  EXPECT_NE(list.out.find("box"), std::string::npos) << list;

  RunResult got = sb.run({"-json", "droplet", "get", id});
  ASSERT_EQ(got.exitCode, 0) << got;
  // "size=2" was passed as text; it must come back as the number 2.
  EXPECT_EQ(parseJson(got.out).value_or(Json())["size"], 2) << got;

  RunResult action = sb.run({"droplets", "snapshot", id, "name=nightly"});
  EXPECT_EQ(action.exitCode, 0) << action;
  RunResult snaps = sb.run({"-json", "droplets", "snapshots", id});
  ASSERT_EQ(snaps.exitCode, 0) << snaps;
  Json snapList = parseJson(snaps.out).value_or(Json());
  ASSERT_EQ(snapList["snapshots"].size(), 1u) << snaps;
  EXPECT_EQ(snapList["snapshots"][0]["name"], "nightly");

  // Only the exit code is checked for listing the objects of the new, empty bucket.
  RunResult bucket = sb.run({"buckets", "create", "name=media"});
  ASSERT_EQ(bucket.exitCode, 0) << bucket;
  RunResult objects = sb.run({"buckets", "objects", "media"});
  EXPECT_EQ(objects.exitCode, 0) << objects;

  // The app is made before the kill, so finding it afterwards proves it was stored in the data
  // folder.
  RunResult app = sb.run({"-json", "apps", "create", "name=kept", "port=80"});
  ASSERT_EQ(app.exitCode, 0) << app;

  // kill9 gives the devplane no chance to shut down, so anything not already on disk is lost.
  plane.kill9();
  // Same data path, so the same token is expected. The url belongs to the new process, hence the
  // fresh sign-in.
  DevplaneProcess again(tmp.file("data"));
  ASSERT_EQ(again.token, plane.token);
  sb.signIn(again.url, again.token, "proj_default");
  RunResult apps = sb.run({"apps", "list"});
  ASSERT_EQ(apps.exitCode, 0) << apps;
  EXPECT_NE(apps.out.find("kept"), std::string::npos) << apps;

  // -y answers the confirmation, since no terminal is attached. The output must be exactly this
  // one line.
  RunResult deleted = sb.run({"-y", "droplets", "delete", id});
  ASSERT_EQ(deleted.exitCode, 0) << deleted;
  EXPECT_EQ(deleted.out, "Deleted " + id + "\n");
  // A deleted id gives exit code 1 and "not found" on standard error.
  RunResult after = sb.run({"droplets", "get", id});
  EXPECT_EQ(after.exitCode, 1) << after;
  EXPECT_NE(after.err.find("not found"), std::string::npos) << after;

  // `api` sends a raw request using the stored credentials.
  RunResult raw = sb.run({"api", "GET", "/api/v1/auth/me"});
  ASSERT_EQ(raw.exitCode, 0) << raw;
  EXPECT_NE(raw.out.find("dev@devplane.local"), std::string::npos) << raw;

  // With a wrong token, whoami is expected to end with exit code 2, not the 1 used for "not
  // found".
  sb.signIn(again.url, "not-the-token", "proj_default");
  RunResult refused = sb.run({"whoami"});
  EXPECT_EQ(refused.exitCode, 2) << refused;
}

// The build is set up through the HTTP API; doctor then reads the app link from
// .vorlik/config.json in the work folder.
TEST_F(CliAgainstDevplane, DoctorNamesTheCauseOfTheLinkedAppsFailedBuild) {
  useDevplane();
  auto c = plane.client();
  std::string appId = createApp(c, "shop", 3000)["id"];
  // `npm ci` with a package.json but no package-lock.json; the build is expected to fail.
  std::string dockerfile = "FROM node:20-slim\nWORKDIR /app\nCOPY . .\nRUN npm ci\nEXPOSE 3000\n";
  ASSERT_EQ(
      uploadContext(c, appId, makeTar({file("Dockerfile", dockerfile), file("package.json", "{}")}))
          ->status,
      200);
  ASSERT_EQ(finishedBuild(c, appId)["status"], "failed");

  // The work folder gets the same two files and a link to appId, with project_id left empty.
  sb.work.write("Dockerfile", dockerfile);
  sb.work.write("package.json", "{}");
  sb.work.write(".vorlik/config.json",
                Json({{"project_id", ""}, {"app_id", appId}, {"name", "shop"}}).dump());
  RunResult r = sb.run({"-json", "doctor"});
  ASSERT_EQ(r.exitCode, 0) << r;
  Json report = parseJson(r.out).value_or(Json());
  bool failedBuild = false;
  bool namedCause = false;
  // Each finding is checked. namedCause is set only on the matching finding, so if several match,
  // the last one decides.
  for (const Json& f : report["findings"]) {
    if (f.value("step", "") == "Last deploy" && f.value("text", "") == "last build failed") {
      failedBuild = true;
      namedCause = f.value("detail", "").find("Commit package-lock.json") != std::string::npos;
    }
  }
  EXPECT_TRUE(failedBuild) << r.out;
  EXPECT_TRUE(namedCause) << r.out;
}

// App commands resolved through the link file, after a successful build.
TEST_F(CliAgainstDevplane, AppCommandsOnADeployedApp) {
  useDevplane();
  auto c = plane.client();
  std::string appId = createApp(c, "My Shop", 80)["id"];
  ASSERT_EQ(uploadContext(c, appId,
                          makeTar({file("Dockerfile",
                                        "FROM nginx:alpine\nCOPY . "
                                        "/usr/share/nginx/html\nEXPOSE 80\n"),
                                   file("index.html", "shop\n")}))
                ->status,
            200);
  ASSERT_EQ(finishedBuild(c, appId)["status"], "success");
  runningStatus(c, appId);
  // The link carries project_id this time, along with the app id and name.
  sb.work.write(
      ".vorlik/config.json",
      Json({{"project_id", "proj_default"}, {"app_id", appId}, {"name", "My Shop"}}).dump());

  // Only the first '=' splits: "B=x=y" sets B to "x=y", as the listing and the API body below
  // confirm.
  RunResult set = sb.run({"env", "A=1", "B=x=y"});
  ASSERT_EQ(set.exitCode, 0) << set;
  EXPECT_NE(set.out.find("Set A, B"), std::string::npos) << set;
  // A trailing '-' removes the variable, so only B is left.
  RunResult unset = sb.run({"env", "A-"});
  ASSERT_EQ(unset.exitCode, 0) << unset;
  RunResult listed = sb.run({"env"});
  ASSERT_EQ(listed.exitCode, 0) << listed;
  EXPECT_EQ(listed.out, "B=x=y\n");
  // Reads the env stored by the devplane itself, not just what the program prints.
  EXPECT_EQ(bodyOf(c.Get(("/api/v1/apps/" + appId).c_str()))["env"], Json({{"B", "x=y"}}));

  // `scale 2` must show up as desired_replicas 2.
  RunResult scaled = sb.run({"scale", "2"});
  ASSERT_EQ(scaled.exitCode, 0) << scaled;
  EXPECT_EQ(runningStatus(c, appId)["desired_replicas"], 2);
  RunResult redeployed = sb.run({"redeploy"});
  ASSERT_EQ(redeployed.exitCode, 0) << redeployed;
  EXPECT_EQ(bodyOf(c.Get(("/api/v1/apps/" + appId + "/deployments").c_str()))["deployments"].size(),
            3u);

  runningStatus(c, appId);
  // The app named "My Shop" is reached as "my-shop", and -app below accepts that form too.
  ASSERT_EQ(plane.app("my-shop").Get("/")->body, "shop\n");
  RunResult logs = sb.run({"-app", "my-shop", "logs"});
  ASSERT_EQ(logs.exitCode, 0) << logs;
  EXPECT_NE(logs.out.find("serving on 0.0.0.0:80"), std::string::npos) << logs;
  // The access line comes from the Get made just above.
  EXPECT_NE(logs.out.find("GET / HTTP/1.1\" 200"), std::string::npos) << logs;

  RunResult added = sb.run({"domain", "add", "shop.example.com"});
  ASSERT_EQ(added.exitCode, 0) << added;
  RunResult domains = sb.run({"domain", "list"});
  ASSERT_EQ(domains.exitCode, 0) << domains;
  EXPECT_NE(domains.out.find("shop.example.com"), std::string::npos) << domains;
  // Adding a domain the app already has is expected to end with exit code 1.
  RunResult again = sb.run({"domain", "add", "shop.example.com"});
  EXPECT_EQ(again.exitCode, 1) << again;
  RunResult removed = sb.run({"domain", "rm", "shop.example.com"});
  ASSERT_EQ(removed.exitCode, 0) << removed;

  RunResult dbAdd = sb.run({"db", "add"});
  ASSERT_EQ(dbAdd.exitCode, 0) << dbAdd;
  // The database is named after the app's slug plus "-db".
  EXPECT_NE(dbAdd.out.find("(my-shop-db)"), std::string::npos) << dbAdd;
  RunResult dbEnv = sb.run({"db", "env"});
  ASSERT_EQ(dbEnv.exitCode, 0) << dbEnv;
  std::smatch url;
  std::smatch password;
  ASSERT_TRUE(std::regex_search(dbEnv.out, url, std::regex("DATABASE_URL=(postgresql://\\S+)")))
      << dbEnv;
  ASSERT_TRUE(std::regex_search(dbEnv.out, password, std::regex("DB_PASSWORD=(\\S+)"))) << dbEnv;
  // The password holds an '@'. Since it does not appear verbatim in the URI, the URI must carry it
  // escaped; for example "a@b" would appear as "a%40b".
  EXPECT_NE(password[1].str().find('@'), std::string::npos) << dbEnv;
  EXPECT_EQ(url[1].str().find(password[1].str()), std::string::npos)
      << "the URI carries the password escaped: " << dbEnv;
  // The URL printed by `db add` must match the one `db env` reports.
  EXPECT_NE(dbAdd.out.find(url[1].str()), std::string::npos) << "db add and db env agree";
}

// A copy of the example site in the sandbox's work folder, under `name`.
void copyExample(const Sandbox& sb, const std::string& name) {
  // Copies examples/hello from the source tree, recursively, into the work folder under `name`.
  std::filesystem::copy(std::string(vorlik::test::sourceDir()) + "/examples/hello",
                        sb.work.file(name), std::filesystem::copy_options::recursive);
}

// The names of everything below `dir`, relative to it, sorted.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  // Folders are listed as well as files, which is why the deploy test adds both .vorlik and
  // .vorlik/config.json.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  // Sorting makes two listings comparable with ==, whatever order the iterator walked in.
  std::sort(out.begin(), out.end());
  return out;
}

// Deploys the example and checks that the served files match the files on disk.
TEST_F(CliAgainstDevplane, DeployOfTheExampleServesItsPage) {
  useDevplane();
  copyExample(sb, "hello");
  std::vector<std::string> before = filesBelow(sb.work.file("hello"));
  // cwd is relative to the sandbox's work folder.
  RunResult r = sb.run({"deploy"}, {.cwd = "hello", .timeout = std::chrono::seconds(120)});
  ASSERT_EQ(r.exitCode, 0) << r;
  std::string url = plane.appUrl("hello");
  // The live URL is printed on a line of its own, indented by two spaces.
  EXPECT_NE(r.out.find("\n  " + url + "\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Step 1/3 : FROM nginx:alpine"), std::string::npos) << r;

  auto page = plane.app("hello").Get("/");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, sb.work.read("hello/index.html"));
  EXPECT_EQ(plane.app("hello").Get("/style.css")->body, sb.work.read("hello/style.css"));

  // Deploying wrote nothing into the folder but the app link.
  std::vector<std::string> after = filesBelow(sb.work.file("hello"));
  // The expected result is the earlier listing plus the link folder and its file. It is sorted
  // again so it lines up with `after`.
  before.push_back(".vorlik");
  before.push_back(".vorlik/config.json");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
}

// Two deploys, then a rollback to the first image.
TEST_F(CliAgainstDevplane, RollbackServesTheEarlierBuildAgain) {
  useDevplane();
  copyExample(sb, "hello");
  // Shared by every run below: the app folder, plus a timeout long enough for a build.
  RunOptions in{.cwd = "hello", .timeout = std::chrono::seconds(120)};
  ASSERT_EQ(sb.run({"deploy"}, in).exitCode, 0);
  std::string first = sb.work.read("hello/index.html");
  sb.work.write("hello/index.html", "<p>second</p>\n");
  ASSERT_EQ(sb.run({"deploy"}, in).exitCode, 0);
  ASSERT_EQ(plane.app("hello").Get("/")->body, "<p>second</p>\n");

  RunResult listed = sb.run({"releases"}, in);
  ASSERT_EQ(listed.exitCode, 0) << listed;
  // Each build's image is tagged devplane.local/hello:N, numbered per deploy.
  EXPECT_NE(listed.out.find("devplane.local/hello:2"), std::string::npos) << listed;
  EXPECT_NE(listed.out.find("devplane.local/hello:1"), std::string::npos) << listed;
  EXPECT_NE(listed.out.find("(current)"), std::string::npos) << listed;

  // No terminal and no -y: nothing changes.
  RunResult refused = sb.run({"rollback"}, in);
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_EQ(plane.app("hello").Get("/")->body, "<p>second</p>\n");

  // With -y the rollback runs and names both images.
  RunResult back = sb.run({"-y", "rollback", "-strict"}, in);
  ASSERT_EQ(back.exitCode, 0) << back;
  EXPECT_NE(back.out.find("from devplane.local/hello:2 to devplane.local/hello:1"),
            std::string::npos)
      << back;
  EXPECT_EQ(plane.app("hello").Get("/")->body, first);
  RunResult after = sb.run({"-json", "releases"}, in);
  Json doc = parseJson(after.out).value_or(Json());
  // A rollback adds a deployment instead of removing one, so there are three, and the first entry
  // carries image :1.
  ASSERT_EQ(doc["deployments"].size(), 3u) << after;
  EXPECT_EQ(doc["deployments"][0]["image_url"], "devplane.local/hello:1");

  // Another app's image, or one no build produced, is refused by the control plane.
  auto c = plane.client();
  std::string appId =
      parseJson(sb.work.read("hello/.vorlik/config.json")).value_or(Json()).value("app_id", "");
  // The PATCH must answer 400 for each of these: another app's image, a build number never
  // produced, and an image from outside.
  for (const char* image : {"devplane.local/other:1", "devplane.local/hello:9", "nginx:alpine"}) {
    auto r = c.Patch(("/api/v1/apps/" + appId).c_str(), Json{{"image_url", image}}.dump(),
                     "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << image;
  }
}

// A failed build is expected to end with exit code 4. The output must carry npm's own words and
// the program's explanation.
TEST_F(CliAgainstDevplane, BuildWithoutALockfileEndsWith4AndNamesTheCause) {
  useDevplane();
  sb.work.write("shop/Dockerfile",
                "FROM node:20-slim\nWORKDIR /app\nCOPY . .\nRUN npm ci\nEXPOSE 3000\n");
  sb.work.write("shop/package.json", "{}");
  RunResult r = sb.run({"deploy"}, {.cwd = "shop", .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.exitCode, 4) << r;
  EXPECT_NE(r.out.find("can only install with an existing package-lock.json"), std::string::npos)
      << r;
  EXPECT_NE(r.out.find("`npm ci` needs a lockfile this project does not have"), std::string::npos)
      << r;
}

// The app is created on port 8080, while the example site listens on 80.
TEST_F(CliAgainstDevplane, PortMismatchIsReportedAtTheLiveStep) {
  useDevplane();
  auto c = plane.client();
  std::string appId = createApp(c, "site", 8080)["id"];
  copyExample(sb, "site");
  // A link written beforehand makes deploy use this app instead of creating a new one.
  sb.work.write("site/.vorlik/config.json",
                Json({{"project_id", "proj_default"}, {"app_id", appId}, {"name", "site"}}).dump());
  RunResult r = sb.run({"deploy"}, {.cwd = "site", .timeout = std::chrono::seconds(150)});
  // The deploy still exits 0. The mismatch and the 502 are reported at the live step.
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("app is set to port 8080, but the image listens on 80"), std::string::npos)
      << r;
  EXPECT_NE(r.out.find(plane.appUrl("site") + " → HTTP 502"), std::string::npos) << r;
  EXPECT_NE(r.out.find("the proxy cannot reach it"), std::string::npos) << r;
}

// .vorlik-apps lists one folder per line. The "#" line is not taken as an app, so exactly two are
// created.
TEST_F(CliAgainstDevplane, DeployAllSubmitsEveryListedApp) {
  useDevplane();
  copyExample(sb, "web");
  sb.work.write("api/Dockerfile", "FROM alpine\nCOPY app.sh /app.sh\nEXPOSE 8080\n");
  sb.work.write("api/app.sh", "echo hi\n");
  sb.work.write(".vorlik-apps", "web\n# the service\napi\n");
  RunResult r = sb.run({"deploy", "all"}, {.timeout = std::chrono::seconds(120)});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_NE(r.out.find("Deployed 2 app(s) successfully."), std::string::npos) << r;
  auto c = plane.client();
  // The apps are listed in the order the file gave, web then api.
  Json apps = bodyOf(c.Get("/api/v1/apps"))["apps"];
  ASSERT_EQ(apps.size(), 2u) << apps.dump();
  EXPECT_EQ(apps[0]["name"], "web");
  EXPECT_EQ(apps[1]["name"], "api");
  for (const Json& app : apps) {
    EXPECT_EQ(finishedBuild(c, app["id"])["status"], "success") << app.dump();
  }
  // Unguided deploys create apps on port 8080: the nginx site (EXPOSE 80) answers 502 as a real
  // proxy would, while the service that listens on 8080 answers.
  runningStatus(c, apps[0]["id"]);
  runningStatus(c, apps[1]["id"]);
  EXPECT_EQ(plane.app("web").Get("/")->status, 502);
  auto api = plane.app("api").Get("/");
  EXPECT_EQ(api->status, 200);
  EXPECT_NE(api->body.find("<code>api</code>"), std::string::npos) << api->body;
}

}  // namespace
}  // namespace vorlik::test
