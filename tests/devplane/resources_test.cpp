// Domains, databases, the catalogue's kinds and state across restarts, against the real process.
#include <gtest/gtest.h>

#include "harness.h"
#include "resources/catalogue.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// Gives -1 when no answer arrived at all, so a failed request shows up as a mismatched status
// instead of a dereference of an empty result.
int statusOf(const httplib::Result& r) {
  return r ? r->status : -1;
}

// Replaces each "%XY" with the byte whose hex value is XY and copies every other character; for
// example "p%40s%2F" becomes "p@s/". A '%' with fewer than two characters after it is copied as it
// stands, and '+' is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits, so the loop's ++i lands on the character after them.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Domains belong to one app, are unique across all apps regardless of case, and a refused request
// must leave the stored lists unchanged.
TEST(DevplaneDomains, AddListRemove) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  auto c = plane.client();
  std::string id = createApp(c, "web", 80)["id"];
  std::string other = createApp(c, "api", 80)["id"];
  std::string path = "/api/v1/apps/" + id + "/domains";

  auto added = c.Post(path.c_str(), R"({"domain":"www.example.com"})", "application/json");
  ASSERT_EQ(statusOf(added), 201) << added->body;
  Json list = bodyOf(c.Get(path.c_str()));
  ASSERT_EQ(list["domains"].size(), 1u);
  EXPECT_EQ(list["domains"][0]["domain"], "www.example.com");
  EXPECT_EQ(list["domains"][0]["app_id"], id);
  EXPECT_FALSE(list["domains"][0].value("created_at", "").empty());

  struct Case {
    std::string app;
    std::string body;
    int status;
  };
  // The same domain again, or in another case for another app, gives 409. Free text, a bare
  // "localhost", a leading hyphen, a missing field and truncated JSON each give 400.
  const Case refusals[] = {
      {id, R"({"domain":"www.example.com"})", 409},
      {other, R"({"domain":"WWW.EXAMPLE.COM"})", 409},
      {id, R"({"domain":"not a domain"})", 400},
      {id, R"({"domain":"localhost"})", 400},
      {id, R"({"domain":"-bad.example.com"})", 400},
      {id, R"({})", 400},
      {id, R"({"domain":)", 400},
  };
  for (const Case& k : refusals) {
    auto res = c.Post(("/api/v1/apps/" + k.app + "/domains").c_str(), k.body, "application/json");
    EXPECT_EQ(statusOf(res), k.status) << k.body;
  }
  // After all the refusals the first app still has its one domain and the other app has none, so
  // no refused request stored anything.
  EXPECT_EQ(bodyOf(c.Get(path.c_str()))["domains"].size(), 1u);
  EXPECT_EQ(bodyOf(c.Get(("/api/v1/apps/" + other + "/domains").c_str()))["domains"].size(), 0u);

  // Removal is scoped by the app in the path: the other app gets 404 for a domain it does not
  // hold. A second delete of the same domain also gets 404.
  EXPECT_EQ(statusOf(c.Delete(("/api/v1/apps/" + other + "/domains/www.example.com").c_str())),
            404);
  EXPECT_EQ(statusOf(c.Delete((path + "/www.example.com").c_str())), 200);
  EXPECT_EQ(statusOf(c.Delete((path + "/www.example.com").c_str())), 404);
  EXPECT_EQ(bodyOf(c.Get(path.c_str()))["domains"].size(), 0u);
}

// Apps and databases both need a name; one without a letter or digit gets the kind's slug.
TEST(DevplaneNames, CreationNeedsANameAndSlugsIt) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  auto c = plane.client();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string name;  // as stored when created, else the error
    std::string slug;
  };
  // Names are trimmed before they are stored ("  Shop  " becomes "Shop", slug "shop"). A name with
  // no letter or digit is kept as given, but its slug falls back to "app" or "db". For 400 rows,
  // the name column holds the expected error text.
  const Case cases[] = {
      {"/api/v1/apps", R"({"port":80})", 400, "name is required", ""},
      {"/api/v1/apps", R"({"name":"   ","port":80})", 400, "name is required", ""},
      {"/api/v1/apps", R"({"name":7,"port":80})", 400, "name must be text", ""},
      {"/api/v1/apps", R"({"name":"  Shop  ","port":80})", 201, "Shop", "shop"},
      {"/api/v1/apps", R"({"name":"!!!","port":80})", 201, "!!!", "app"},
      {"/api/v1/databases", R"({})", 400, "name is required", ""},
      {"/api/v1/databases", R"({"name":""})", 400, "name is required", ""},
      {"/api/v1/databases", R"({"name":" Orders DB "})", 201, "Orders DB", "orders-db"},
      {"/api/v1/databases", R"({"name":"***"})", 201, "***", "db"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.body);
    auto res = c.Post(k.path, k.body, "application/json");
    // ASSERT stops at the first wrong status, since the field checks below only make sense for the
    // expected kind of answer.
    ASSERT_EQ(statusOf(res), k.status) << (res ? res->body : "");
    Json got = bodyOf(res);
    if (k.status == 400) {
      EXPECT_EQ(got.value("error", ""), k.name);
      continue;
    }
    EXPECT_EQ(got.value("name", ""), k.name);
    EXPECT_EQ(got.value("slug", ""), k.slug);
  }
  // Only the 201 rows created anything: two apps ("Shop", "!!!") and two databases ("Orders DB",
  // "***").
  EXPECT_EQ(bodyOf(c.Get("/api/v1/apps"))["apps"].size(), 2u);
  EXPECT_EQ(bodyOf(c.Get("/api/v1/databases"))["databases"].size(), 2u);
}

TEST(DevplaneDatabases, CredentialsCarryAPasswordThatNeedsEscapingInTheUri) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  auto c = plane.client();
  // A full create request as a client would send it, with empty strings for the optional choices.
  Json body = {{"project_id", "default"},
               {"name", "my-shop-db"},
               {"db_type", "postgresql"},
               {"workload_type", "dev"},
               {"version", ""},
               {"plan_id", ""},
               {"region", ""},
               {"storage_gb", 10},
               {"replicas", 1},
               {"pooler_enabled", false}};
  auto created = c.Post("/api/v1/databases", body.dump(), "application/json");
  ASSERT_EQ(statusOf(created), 201) << created->body;
  std::string id = bodyOf(created).value("id", "");
  ASSERT_FALSE(id.empty());

  Json list = bodyOf(c.Get("/api/v1/databases"));
  ASSERT_EQ(list["databases"].size(), 1u);
  EXPECT_EQ(list["databases"][0]["id"], id);
  EXPECT_EQ(list["databases"][0]["slug"], "my-shop-db");
  // The listing carries no password field; only the credentials call reveals it.
  EXPECT_EQ(list["databases"][0].count("password"), 0u) << "listings show no secrets";

  Json cred = bodyOf(c.Get(("/api/v1/databases/" + id + "/credentials").c_str()));
  std::string password = cred.value("password", "");
  std::string user = cred.value("user", "");
  // The test requires the password to contain '@' and '/', the characters that would split a raw
  // URI's userinfo, so the escaping check below has something to prove.
  ASSERT_NE(password.find('@'), std::string::npos) << password;
  ASSERT_NE(password.find('/'), std::string::npos) << password;
  EXPECT_FALSE(cred.value("host", "").empty());
  EXPECT_GT(cred.value("port", 0), 0);
  EXPECT_FALSE(cred.value("database", "").empty());

  // The URI escapes the password, so reading it back gives the password itself.
  std::string uri = cred.value("uri", "");
  ASSERT_TRUE(uri.starts_with("postgresql://")) << uri;
  std::string authority = uri.substr(13, uri.find('/', 13) - 13);
  // rfind takes the last '@', so the host part comes out right even if an unescaped '@' stays in
  // the userinfo. The two checks after it then catch that case.
  size_t at = authority.rfind('@');
  ASSERT_NE(at, std::string::npos) << uri;
  std::string userinfo = authority.substr(0, at);
  EXPECT_EQ(userinfo.find('@'), std::string::npos) << uri;
  EXPECT_EQ(userinfo.find('/'), std::string::npos) << uri;
  size_t colon = userinfo.find(':');
  EXPECT_EQ(percentDecode(userinfo.substr(0, colon)), user);
  EXPECT_EQ(percentDecode(userinfo.substr(colon + 1)), password);
  // What follows the '@' must be exactly the host and port reported on their own.
  EXPECT_EQ(authority.substr(at + 1),
            cred.value("host", "") + ":" + std::to_string(cred.value("port", 0)));
  EXPECT_FALSE(cred.value("uri_read_only", "").empty());

  // Two databases never share a password.
  body["name"] = "other-db";
  std::string second = bodyOf(c.Post("/api/v1/databases", body.dump(), "application/json"))["id"];
  Json cred2 = bodyOf(c.Get(("/api/v1/databases/" + second + "/credentials").c_str()));
  EXPECT_NE(cred2.value("password", ""), password);

  // Refused with 400: an unknown workload type, zero storage, no name, and truncated JSON. The
  // count after the loop shows none of them was stored.
  const std::string bad[] = {R"({"name":"x","workload_type":"prod"})",
                             R"({"name":"x","storage_gb":0})", R"({"db_type":"postgresql"})", "{"};
  for (const std::string& b : bad) {
    EXPECT_EQ(statusOf(c.Post("/api/v1/databases", b, "application/json")), 400) << b;
  }
  EXPECT_EQ(bodyOf(c.Get("/api/v1/databases"))["databases"].size(), 2u);

  ASSERT_EQ(statusOf(c.Delete(("/api/v1/databases/" + id).c_str())), 200);
  // Once a database is deleted, its credentials are gone too.
  EXPECT_EQ(statusOf(c.Get(("/api/v1/databases/" + id + "/credentials").c_str())), 404);
}

// Walks every catalogue row against the live process. Each kind must list under its listKey. If it
// can be created, the new item must then be found in the list, fetched, patched if allowed, put
// through each action, and deleted if allowed.
TEST(DevplaneCatalogue, EveryKindAndActionIsAnswered) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  auto c = plane.client();
  for (const Resource& row : catalogue()) {
    std::string name(row.name);
    std::string path(row.path);
    SCOPED_TRACE(name);
    auto listed = c.Get(path.c_str());
    ASSERT_EQ(statusOf(listed), 200) << listed->body;
    Json list = bodyOf(listed);
    ASSERT_TRUE(list.contains(std::string(row.listKey)) &&
                list[std::string(row.listKey)].is_array())
        << listed->body;
    if (!row.has(Verb::Create)) {
      continue;
    }
    Json body = {{"name", "t-" + name}, {"label", "first"}};
    auto created = c.Post(path.c_str(), body.dump(), "application/json");
    ASSERT_TRUE(statusOf(created) == 200 || statusOf(created) == 201) << created->body;
    Json item = bodyOf(created);
    // Rows whose label() is "NAME" are addressed by their name; all others by the returned id. The
    // same choice picks the field to match in the listing below.
    std::string id = row.label() == "NAME" ? item.value("name", "") : item.value("id", "");
    ASSERT_FALSE(id.empty()) << created->body;
    std::string itemPath = path + "/" + id;

    Json again = bodyOf(c.Get(path.c_str()))[std::string(row.listKey)];
    bool listedNow = false;
    for (const Json& e : again) {
      listedNow = listedNow || e.value(row.label() == "NAME" ? "name" : "id", "") == id;
    }
    EXPECT_TRUE(listedNow) << again.dump();

    auto got = c.Get(itemPath.c_str());
    ASSERT_EQ(statusOf(got), 200) << itemPath;
    EXPECT_EQ(bodyOf(got).value("name", ""), "t-" + name);
    if (row.has(Verb::Update)) {
      // Apps keep only their own fields; every other kind stores what it is given.
      Json change = name == "apps" ? Json{{"replicas", 2}} : Json{{"label", "second"}};
      auto patched = c.Patch(itemPath.c_str(), change.dump(), "application/json");
      ASSERT_EQ(statusOf(patched), 200) << patched->body;
      Json after = bodyOf(c.Get(itemPath.c_str()));
      // Only the keys that were sent are compared, so fields the server adds do not matter.
      for (const auto& [k, v] : change.items()) {
        EXPECT_EQ(after[k], v) << k;
      }
    }
    // Any other action must answer 2xx with a JSON object. Actions that take fields get a small
    // body; the rest get an empty POST, or a GET when the method is GET.
    for (const Action& a : row.actions) {
      if (name == "apps" && (a.name == "deploy" || a.name == "restart")) {
        // Rolling out needs a build; covered with real uploads elsewhere.
        EXPECT_EQ(statusOf(c.Post((itemPath + std::string(a.path)).c_str())), 409);
        continue;
      }
      if (name == "apps" && a.name == "build-log") {
        // A fresh app has no build, so its build log is not found.
        EXPECT_EQ(statusOf(c.Get((itemPath + std::string(a.path)).c_str())), 404);
        continue;
      }
      std::string target = itemPath + std::string(a.path);
      httplib::Result res =
          a.method == "GET" ? c.Get(target.c_str())
                            : c.Post(target.c_str(), a.takesFields ? R"({"type":"reboot"})" : "",
                                     "application/json");
      EXPECT_TRUE(statusOf(res) >= 200 && statusOf(res) < 300)
          << a.method << " " << target << ": " << (res ? res->body : "no answer");
      EXPECT_TRUE(bodyOf(res).is_object()) << target;
    }
    // After a delete, both a read and a second delete give 404.
    if (row.has(Verb::Delete)) {
      ASSERT_EQ(statusOf(c.Delete(itemPath.c_str())), 200);
      EXPECT_EQ(statusOf(c.Get(itemPath.c_str())), 404);
      EXPECT_EQ(statusOf(c.Delete(itemPath.c_str())), 404);
    }
  }
  for (const char* seeded :
       {"/api/v1/regions", "/api/v1/nodes", "/api/v1/plans", "/api/v1/projects"}) {
    // Dropping the first 8 characters ("/api/v1/") leaves the list key, e.g. "/api/v1/regions"
    // gives "regions". Each of these kinds must be seeded on a fresh process.
    std::string key = std::string(seeded).substr(8);
    EXPECT_FALSE(bodyOf(c.Get(seeded))[key].empty()) << seeded;
  }
  // Changes are recorded for the audit listing.
  Json audit = bodyOf(c.Get("/api/v1/audit"));
  ASSERT_FALSE(audit["entries"].empty());
  // The test expects the first audit entry's action to be the method "POST".
  EXPECT_EQ(audit["entries"][0]["action"], "POST");
  EXPECT_EQ(statusOf(c.Get("/api/v1/nowhere")), 404);
  EXPECT_EQ(statusOf(c.Get("/api/v1/droplets/droplet_missing")), 404);
}

// Three processes share one data directory, and each of the first two is killed with kill9, so
// nothing gets a clean shutdown. The first builds and runs an app and adds a domain, env, a
// database and a droplet. The second starts a paced build and kills it mid-way. The third checks
// that all of it is back.
TEST(DevplaneRestart, StateSurvivesAKilledProcess) {
  TempDir tmp;
  std::string token;
  std::string appId;
  std::string dbId;
  std::string password;
  std::string slowApp;
  {
    DevplaneProcess plane(tmp.file("data"));
    token = plane.token;
    auto c = plane.client();
    appId = createApp(c, "kept", 80)["id"];
    ASSERT_EQ(
        statusOf(uploadContext(c, appId,
                               makeTar({file("Dockerfile",
                                             "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\n"
                                             "EXPOSE 80\n"),
                                        file("index.html", "still here\n")}))),
        200);
    ASSERT_EQ(finishedBuild(c, appId)["status"], "success");
    runningStatus(c, appId);
    ASSERT_EQ(statusOf(c.Post(("/api/v1/apps/" + appId + "/domains").c_str(),
                              R"({"domain":"kept.example.com"})", "application/json")),
              201);
    ASSERT_EQ(statusOf(c.Patch(("/api/v1/apps/" + appId).c_str(), R"({"env":{"K":"v"}})",
                               "application/json")),
              200);
    dbId = bodyOf(c.Post("/api/v1/databases", R"({"name":"kept-db"})", "application/json"))["id"];
    password = bodyOf(c.Get(("/api/v1/databases/" + dbId + "/credentials").c_str()))["password"];
    ASSERT_EQ(statusOf(c.Post("/api/v1/droplets", R"({"name":"box"})", "application/json")), 201);
    plane.kill9();
  }
  {
    // A build that was cut short by the kill runs again after the restart.
    DevplaneProcess plane(tmp.file("data"), {"-build-pace", "300ms"});
    auto c = plane.client();
    slowApp = createApp(c, "cut-short", 80)["id"];
    ASSERT_EQ(statusOf(uploadContext(c, slowApp,
                                     makeTar({file("Dockerfile",
                                                   "FROM alpine\nRUN true\nRUN "
                                                   "true\nRUN true\nRUN true\n")}))),
              200);
    ASSERT_TRUE(eventually([&] {
      return bodyOf(c.Get(("/api/v1/apps/" + slowApp + "/build-log").c_str()))
                 .value("status", "") == "building";
    }));
    plane.kill9();
  }
  DevplaneProcess plane(tmp.file("data"));
  // The API token is the one from the first run, not a new one.
  EXPECT_EQ(plane.token, token);
  auto c = plane.client();
  Json app = bodyOf(c.Get(("/api/v1/apps/" + appId).c_str()));
  EXPECT_EQ(app["name"], "kept");
  EXPECT_EQ(app["env"], Json({{"K", "v"}}));
  EXPECT_EQ(app["last_build_status"], "success");
  EXPECT_EQ(bodyOf(c.Get(("/api/v1/apps/" + appId + "/domains").c_str()))["domains"].size(), 1u);
  EXPECT_EQ(bodyOf(c.Get(("/api/v1/databases/" + dbId + "/credentials").c_str()))["password"],
            password);
  EXPECT_EQ(bodyOf(c.Get("/api/v1/droplets"))["droplets"].size(), 1u);
  // The deployed page is served again after the restart, with the content from the first run's
  // upload.
  auto page = plane.app("kept").Get("/");
  ASSERT_EQ(statusOf(page), 200);
  EXPECT_EQ(page->body, "still here\n");
  // The build cut short by the second kill ends in success in the third process.
  Json resumed = finishedBuild(c, slowApp);
  EXPECT_EQ(resumed["status"], "success") << resumed.dump();
  // Requests without the token are still refused after the restart.
  EXPECT_EQ(statusOf(plane.anonymous().Get("/api/v1/apps")), 401);
}

}  // namespace
}  // namespace vorlik::test
