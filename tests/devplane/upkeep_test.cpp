// What the devplane keeps and clears on its own: archive links followed through each other,
// build folders a crash left, expired sign-in codes, app logs, the data folder's lock and large
// environments. Each runs the real devplane process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "devplane/sqlite.h"
#include "harness.h"
#include "support/temp_dir.h"

namespace vorlik::test {
namespace {

// A static web server image that copies the whole build context into the served folder, so any
// file or link stored in an uploaded archive becomes a path the app answers on port 80.
const std::string kStaticDockerfile =
    "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\nEXPOSE 80\n";

// A request that got no response at all becomes -1, so a status assertion fails with a number
// instead of dereferencing an empty result.
int statusOf(const httplib::Result& r) {
  return r ? r->status : -1;
}

// The devplane's database opened beside the running process, as a second connection.
struct StateDb {
  // The devplane keeps running while this opens its database as a separate connection; a true
  // result from open is treated as failure.
  explicit StateDb(const std::string& dataDir) {
    EXPECT_FALSE(db.open(dataDir + "/devplane.db", "")) << "open the state database";
  }
  // Expects exactly one row and returns its first column as an integer. On a failed query or any
  // other row count it records a non-fatal failure and returns -1, so a wrong COUNT(*) fails the
  // check instead of crashing.
  int64_t count(const std::string& sql, const std::vector<devplane::SqlValue>& params = {}) {
    auto rows = db.query(sql, params);
    EXPECT_TRUE(rows && rows->size() == 1) << sql;
    return rows && rows->size() == 1 ? (*rows)[0].integer(0) : -1;
  }
  // A failed statement is recorded with the database's own error text, and the test carries on.
  void exec(const std::string& sql, const std::vector<devplane::SqlValue>& params = {}) {
    auto r = db.exec(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text());
  }
  devplane::Database db;
};

// Lists every entry in the builds folder, not only folders, so a leftover file or link also makes
// the result non-empty.
std::vector<std::string> buildFolders(const std::string& dataDir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dataDir + "/builds")) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Each refused case escapes the context only once links are resolved through one another. In the
// first case d/e/l points at the context root, so d/e/l/../../../token climbs above it. The second
// case stores the same entries in another order, so resolution must not depend on archive order.
// In the fourth, a hard link copies the link "../.." to the top level, where it points two folders
// above the root.
TEST(DevplaneUpkeep, LinksAreFollowedThroughTheArchivesOtherLinksWhenStored) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  httplib::Client c = plane.client();
  std::string id = createApp(c, "chains", 80)["id"];
  const TarItem df = file("Dockerfile", kStaticDockerfile);
  struct Case {
    std::string name;
    std::vector<TarItem> items;
    int status;
  };
  const Case cases[] = {
      {"a link climbing through a link two folders down",
       {df, folder("d"), folder("d/e"), symlink("d/e/l", "../.."),
        symlink("t", "d/e/l/../../../token")},
       400},
      {"the climbing link stored before the link it goes through",
       {df, symlink("t", "d/e/l/../../../token"), folder("d"), folder("d/e"),
        symlink("d/e/l", "../..")},
       400},
      {"a link to a link, then up",
       {df, folder("d"), folder("d/e"), symlink("d/e/l", "../.."), symlink("a", "d/e/l"),
        symlink("t", "a/../token")},
       400},
      {"a hard link copying a link to a shallower folder",
       {df, folder("d"), folder("d/e"), symlink("d/e/l", "../.."), hardlink("x", "d/e/l")},
       400},
  };
  for (const Case& k : cases) {
    auto res = uploadContext(c, id, makeTar(k.items));
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name << ": " << res->body;
    EXPECT_NE(bodyOf(res).value("error", "").find("outside the build context"), std::string::npos)
        << k.name << ": " << res->body;
  }
  // Refusal happens before anything is kept, so no build folder is left behind for any case.
  EXPECT_TRUE(buildFolders(plane.dataDir()).empty()) << "a refused archive was kept";

  // The same shapes staying inside are stored and built.
  std::string tar = makeTar({df, file("index.html", "top\n"), folder("d"), folder("d/e"),
                             symlink("d/e/l", ".."), symlink("t", "d/e/l/../index.html")});
  // Here d/e/l resolves to d, so t resolves to d/../index.html, which is the context's own
  // index.html. The served /t body proves the link was stored and followed inside.
  auto res = uploadContext(c, id, tar);
  ASSERT_EQ(statusOf(res), 200) << (res ? res->body : "");
  EXPECT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  EXPECT_EQ(plane.app("chains").Get("/t")->body, "top\n");
}

// After a crash, only a folder whose name has the build-id shape and no build row is removed. An
// unrelated folder is kept, and so is a link that merely has a build-id name; the link's target
// must stay untouched.
TEST(DevplaneUpkeep, BuildFoldersWithoutABuildAreRemovedAtStart) {
  TempDir tmp;
  std::string data = tmp.file("data");
  std::string kept;
  {
    DevplaneProcess plane(data);
    httplib::Client c = plane.client();
    std::string id = createApp(c, "kept", 80)["id"];
    auto res = uploadContext(c, id, makeTar({file("Dockerfile", kStaticDockerfile)}));
    ASSERT_EQ(statusOf(res), 200);
    kept = bodyOf(res)["id"];
    EXPECT_EQ(finishedBuild(c, id)["status"], "success");
    // A kill with no graceful shutdown means only the next start can clean up.
    plane.kill9();
  }
  // What an upload cut short leaves, beside things the devplane did not make.
  tmp.write("data/builds/bld_0123456789abcdef/context.tar", "cut short");
  tmp.write("data/builds/notes/readme.txt", "mine");
  tmp.write("elsewhere/precious.txt", "keep");
  // A link under builds that carries a build-id name and points outside the data folder, so
  // removal that followed it would reach precious.txt.
  ASSERT_EQ(
      ::symlink(tmp.file("elsewhere").c_str(), (data + "/builds/bld_fedcba9876543210").c_str()), 0);

  DevplaneProcess again(data);
  EXPECT_FALSE(tmp.exists("data/builds/bld_0123456789abcdef"));
  EXPECT_TRUE(tmp.exists("data/builds/" + kept + "/context.tar"));
  EXPECT_EQ(tmp.read("data/builds/notes/readme.txt"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(data + "/builds/bld_fedcba9876543210"));
  EXPECT_EQ(tmp.read("elsewhere/precious.txt"), "keep");
}

TEST(DevplaneUpkeep, ABuildThatSucceededBeforeACrashIsRolledOutAtStart) {
  TempDir tmp;
  std::string data = tmp.file("data");
  std::string id;
  {
    DevplaneProcess plane(data);
    httplib::Client c = plane.client();
    id = createApp(c, "cut", 80)["id"];
    ASSERT_EQ(statusOf(uploadContext(c, id, makeTar({file("Dockerfile", kStaticDockerfile)}))),
              200);
    EXPECT_EQ(finishedBuild(c, id)["status"], "success");
    plane.kill9();
  }
  // The crash came between the build's success and its rollout.
  {
    StateDb state(data);
    // Deleting the deployment rows leaves a successful build with nothing rolled out. The scope
    // closes this connection before the restart.
    state.exec("DELETE FROM deployments WHERE app_id = ?1", {id});
  }
  DevplaneProcess again(data);
  httplib::Client c = again.client();
  Json status = runningStatus(c, id);
  // Exactly one ready replica and one deployment row show the start rolled the build out once, not
  // twice.
  EXPECT_EQ(status.value("ready_replicas", 0), 1) << status.dump();
  StateDb state(data);
  EXPECT_EQ(state.count("SELECT COUNT(*) FROM deployments WHERE app_id = ?1", {id}), 1);
}

// The first, empty run only creates the database with its schema.
TEST(DevplaneUpkeep, WhatStartHasToSayComesAfterTheExportLines) {
  TempDir tmp;
  std::string data = tmp.file("data");
  { DevplaneProcess first(data); }
  {
    // A build cut short, and a database that refuses to change it, as a full disk does.
    StateDb state(data);
    // The build belongs to no existing app and is still marked building, so the next start tries
    // to update it, and the trigger makes every update to builds fail.
    state.exec(
        "INSERT INTO builds(id, app_id, number, status, created_at) VALUES('bld_cut', 'app_gone', "
        "1, 'building', '2026-01-01T00:00:00Z')");
    state.exec(
        "CREATE TRIGGER full BEFORE UPDATE ON builds BEGIN SELECT RAISE(FAIL, 'database or disk "
        "is full'); END");
  }
  DevplaneProcess again(data);
  // The update failure must not cut the export lines short or push them out of place. Its message
  // is expected only in the log, and only after the lines.
  ASSERT_EQ(again.exportLines.size(), 5u);
  EXPECT_TRUE(again.exportLines[0].starts_with("VORLIK_API_URL=http://")) << again.exportLines[0];
  EXPECT_TRUE(again.exportLines[3].starts_with("VORLIK_DEVPLANE_LOGIN=")) << again.exportLines[3];
  EXPECT_TRUE(eventually([&] { return again.log().find("disk is full") != std::string::npos; }))
      << again.log();
}

// The first trigger refuses storing a non-empty log while the build is still building. The second
// refuses marking it success. Both leave the status change to failed allowed.
TEST(DevplaneUpkeep, ABuildWhoseStateCannotBeStoredEndsFailedWithTheError) {
  // Each trigger refuses one of a build's writes the way a full disk does, and lets a write
  // that marks the build failed through.
  const char* const refusals[] = {
      "CREATE TRIGGER full BEFORE UPDATE OF log ON builds WHEN NEW.status = 'building' AND "
      "NEW.log <> '' BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END",
      "CREATE TRIGGER full BEFORE UPDATE OF status ON builds WHEN NEW.status = 'success' BEGIN "
      "SELECT RAISE(FAIL, 'database or disk is full'); END",
  };
  for (const char* refusal : refusals) {
    TempDir tmp;
    std::string data = tmp.file("data");
    DevplaneProcess plane(data);
    httplib::Client c = plane.client();
    std::string id = createApp(c, "full", 80)["id"];
    // The trigger is installed before the upload. The temporary connection closes at the end of
    // this statement.
    StateDb(data).exec(refusal);
    ASSERT_EQ(statusOf(uploadContext(c, id, makeTar({file("Dockerfile", kStaticDockerfile)}))),
              200);
    Json build = finishedBuild(c, id);
    EXPECT_EQ(build["status"], "failed") << refusal;
    EXPECT_NE(build.value("log", "").find("database or disk is full"), std::string::npos)
        << refusal << "\n"
        << build.dump();
    std::string buildId = build.value("id", "");
    ASSERT_FALSE(buildId.empty());
    // Even a failed build removes its extracted ctx folder.
    EXPECT_FALSE(std::filesystem::exists(data + "/builds/" + buildId + "/ctx")) << refusal;
  }
}

Json startDevice(DevplaneProcess& plane) {
  // No credentials are sent. The body carries the device_code and user_code the other helpers
  // read.
  return bodyOf(plane.anonymous().Post("/api/v1/auth/device/code", "{}", "application/json"));
}

// Approves as the owner's signed-in browser through the form the device page posts.
int approve(DevplaneProcess& plane, const Json& device) {
  return statusOf(plane.anonymous().Post(
      "/device", plane.ownerBrowser(),
      httplib::Params{{"user_code", device.value("user_code", "")}, {"action", "approve"}}));
}

// The exchange status is checked rather than the token: 410 for an expired code, 202 for one still
// pending.
int exchangeCode(DevplaneProcess& plane, const Json& device) {
  Json body = {{"device_code", device.value("device_code", "")}};
  return statusOf(
      plane.anonymous().Post("/api/v1/auth/device/token", body.dump(), "application/json"));
}

TEST(DevplaneUpkeep, ExpiredDeviceCodesCanNeitherBeApprovedNorExchangedAndAreDeleted) {
  TempDir tmp;
  std::string data = tmp.file("data");
  {
    DevplaneProcess plane(data);
    Json pending = startDevice(plane);
    Json approved = startDevice(plane);
    ASSERT_EQ(approve(plane, approved), 200);
    StateDb state(data);
    // Ten minutes pass for both codes.
    state.exec("UPDATE device_codes SET expires_at = ?1", {int64_t{1000}});
    EXPECT_EQ(approve(plane, pending), 404);
    EXPECT_EQ(exchangeCode(plane, approved), 410) << "an approved code outlived its lifetime";
    EXPECT_EQ(exchangeCode(plane, pending), 410);

    // Asking for a new code deletes the expired ones and keeps the newest 1000 of the rest.
    for (int i = 0; i < 1005; ++i) {
      // The flood codes expire far in the future, so only the count limit can remove them.
      state.exec(
          "INSERT INTO device_codes(device_code, user_code, state, expires_at) VALUES(?1, ?2, "
          "'pending', ?3)",
          {"flood" + std::to_string(i), "FL" + std::to_string(i), int64_t{1} << 50});
    }
    Json fresh = startDevice(plane);
    // The two expired codes are deleted, and 1005 flood codes plus the fresh one make 1006.
    // Keeping the newest 1000 drops the six oldest, flood0 to flood5, and keeps flood6 and the
    // fresh code.
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM device_codes"), 1000);
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM device_codes WHERE device_code IN (?1, ?2)",
                          {pending["device_code"].get<std::string>(),
                           approved["device_code"].get<std::string>()}),
              0);
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM device_codes WHERE device_code IN ('flood0', "
                          "'flood5')"),
              0);
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM device_codes WHERE device_code = 'flood6'"), 1);
    EXPECT_EQ(exchangeCode(plane, fresh), 202) << "the code just asked for was pruned";
    // Every code but the fresh one is marked expired, so the restart must delete them and leave a
    // count of 1.
    state.exec("UPDATE device_codes SET expires_at = ?1 WHERE device_code != ?2",
               {int64_t{1000}, fresh["device_code"].get<std::string>()});
  }
  DevplaneProcess again(data);
  StateDb state(data);
  EXPECT_EQ(state.count("SELECT COUNT(*) FROM device_codes"), 1)
      << "expired codes outlived a start";
}

TEST(DevplaneUpkeep, AppLogsKeepTheirNewestThousandLines) {
  TempDir tmp;
  std::string data = tmp.file("data");
  std::string busy;
  std::string quiet;
  {
    DevplaneProcess plane(data);
    httplib::Client c = plane.client();
    busy = createApp(c, "busy", 80)["id"];
    quiet = createApp(c, "quiet", 80)["id"];
    StateDb state(data);
    // All rows share the same at value, so which lines count as newest can only come from
    // insertion order.
    auto add = [&](const std::string& app, int n) {
      for (int i = 0; i < n; ++i) {
        state.exec("INSERT INTO logs(app_id, at, line) VALUES(?1, 1000, ?2)",
                   {app, "old " + std::to_string(i)});
      }
    };
    add(busy, 1100);
    add(quiet, 5);
    // One visit to the app logs one more line and drops the oldest beyond the thousand.
    EXPECT_EQ(statusOf(plane.app("busy").Get("/")), 503);
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1", {busy}), 1000);
    EXPECT_EQ(
        state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1 AND line = 'old 100'", {busy}), 0);
    EXPECT_EQ(
        state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1 AND line = 'old 101'", {busy}), 1);
    // Trimming is per app: quiet's five lines are untouched.
    EXPECT_EQ(state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1", {quiet}), 5);
    std::string shown = bodyOf(c.Get(("/api/v1/apps/" + busy + "/logs").c_str()))["logs"];
    EXPECT_NE(shown.find("\"GET / HTTP/1.1\" 503"), std::string::npos) << shown;
    // Written straight to the database, quiet now holds 1205 lines, past any trimming a request
    // would do.
    add(quiet, 1200);
  }
  // Lines that arrived another way are bounded at the next start.
  DevplaneProcess again(data);
  StateDb state(data);
  // The start keeps quiet's newest 1000, ending with old 1199, the last one inserted.
  EXPECT_EQ(state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1", {quiet}), 1000);
  EXPECT_EQ(
      state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1 AND line = 'old 1199'", {quiet}), 1);
  EXPECT_EQ(state.count("SELECT COUNT(*) FROM logs WHERE app_id = ?1", {busy}), 1000);
}

TEST(DevplaneUpkeep, ASecondDevplaneOnTheSameDataFolderRefusesToStart) {
  TempDir tmp;
  std::string data = tmp.file("data");
  auto first = std::make_unique<DevplaneProcess>(data);
  // Port 0 lets the system choose a free port, so the only reason left to refuse is the data
  // folder's lock.
  ExitResult second = runDevplaneToExit({"-addr", "127.0.0.1:0", "-data", data});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.output,
            "vorlik-devplane: the data folder " + data + " is in use by another vorlik-devplane\n");
  EXPECT_EQ(statusOf(first->client().Get("/api/v1/apps")), 200) << "the first stopped serving";
  // Stopping the first process must release the lock, or the third start would be refused too.
  first.reset();
  DevplaneProcess third(data);
  EXPECT_EQ(statusOf(third.client().Get("/api/v1/apps")), 200);
}

// The whole map goes through one PATCH and one read.
TEST(DevplaneUpkeep, FortyThousandEnvironmentKeysAreStoredAndReadBack) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  httplib::Client c = plane.client();
  std::string id = createApp(c, "wide", 80)["id"];
  Json env = Json::object();
  for (int i = 0; i < 40000; ++i) {
    // Sixteen bytes hold the nine characters of KEY_39999 and its terminator. Zero padding makes
    // text order match numeric order.
    char key[16];
    std::snprintf(key, sizeof key, "KEY_%05d", i);
    env[key] = "value-" + std::to_string(i);
  }
  Json patch = {{"env", env}};
  auto res = c.Patch(("/api/v1/apps/" + id).c_str(), patch.dump(), "application/json");
  ASSERT_EQ(statusOf(res), 200);
  Json read = bodyOf(c.Get(("/api/v1/apps/" + id).c_str()));
  ASSERT_EQ(read["env"].size(), 40000u);
  EXPECT_EQ(read["env"]["KEY_00000"], "value-0");
  EXPECT_EQ(read["env"]["KEY_39999"], "value-39999");
  EXPECT_EQ(read["env"], env);
  auto raw = c.Get(("/api/v1/apps/" + id).c_str());
  ASSERT_TRUE(raw);
  // These position checks show the keys come back in sorted order, not merely all present.
  EXPECT_LT(raw->body.find("\"KEY_00000\""), raw->body.find("\"KEY_00001\""));
  EXPECT_LT(raw->body.find("\"KEY_39998\""), raw->body.find("\"KEY_39999\""));
}

}  // namespace
}  // namespace vorlik::test
