/*
 * Serves the app resources of the devplane API. appRoutes picks a handler by the number of path
 * segments and the method, loading the app by id first for anything below the collection. Create
 * and update bodies pass checkAppFields before any write. Handlers read through the exchange's
 * store and database and answer with sendJson or sendError. Changes that affect running apps are
 * passed to the engine after the database write succeeds.
 */
#include "devplane/docker_text.h"
#include "devplane/routes.h"
#include "devplane/util.h"
#include "util/text.h"

namespace vorlik::devplane {
namespace {

// Checks the fields an app create or update may carry; sends 400 and returns false on a bad one.
bool checkAppFields(Exchange& x, const Json& body) {
  // A null field counts as absent; the first bad field answers 400 and stops the check. Replicas
  // may be zero, the port may not.
  if (body.contains("port") && !body["port"].is_null()) {
    auto p = asInt(body["port"]);
    if (!p || *p < 1 || *p > 65535) {
      sendError(x.res, 400, "port must be a number from 1 to 65535", "invalid_field");
      return false;
    }
  }
  if (body.contains("replicas") && !body["replicas"].is_null()) {
    auto n = asInt(body["replicas"]);
    if (!n || *n < 0 || *n > 100) {
      sendError(x.res, 400, "replicas must be a number from 0 to 100", "invalid_field");
      return false;
    }
  }
  if (body.contains("env") && !body["env"].is_null()) {
    // Env must be an object whose keys are non-empty and whose values are all strings, since it is
    // stored as JSON text and read back as such.
    bool good = body["env"].is_object();
    for (const auto& [k, v] : body["env"].items()) {
      good = good && !k.empty() && v.is_string();
    }
    if (!good) {
      sendError(x.res, 400, "env must be an object of text values", "invalid_field");
      return false;
    }
  }
  // Text fields may be missing or null, but never another JSON type.
  for (const char* key : {"name", "source_type", "image_url", "repo_url"}) {
    if (body.contains(key) && !body[key].is_null() && !body[key].is_string()) {
      sendError(x.res, 400, std::string(key) + " must be text", "invalid_field");
      return false;
    }
  }
  return true;
}

void listApps(Exchange& x) {
  auto apps = x.store().apps();
  if (!x.ok(apps)) {
    return;
  }
  // appJson looks up the latest build for each app, so the list costs one build query per app.
  OrderedJson list = OrderedJson::array();
  for (const AppRow& a : *apps) {
    list.push_back(appJson(x.store(), a));
  }
  OrderedJson out;
  out["apps"] = list;
  sendJson(x.res, 200, out);
}

void createApp(Exchange& x) {
  auto body = x.bodyObject();
  if (!body || !checkAppFields(x, *body)) {
    return;
  }
  auto named = x.requiredName(*body, "app");
  if (!named) {
    return;
  }
  const std::string& base = named->slug;
  // Defaults: port 8080, one replica, env "{}" and source type "upload"; a value asInt cannot read
  // also falls back to the default.
  int64_t port = body->contains("port") ? asInt((*body)["port"]).value_or(8080) : 8080;
  int64_t replicas = body->contains("replicas") ? asInt((*body)["replicas"]).value_or(1) : 1;
  std::string env =
      body->contains("env") && (*body)["env"].is_object() ? (*body)["env"].dump() : "{}";
  std::string source = body->value("source_type", std::string("upload"));
  std::string id = "app_" + randomHex(8);
  std::string project = x.projectOf(*body);
  Database& db = x.db();
  // The slug is checked and inserted inside one transaction, so the free slug found is the one
  // written. A taken "shop" tries "shop-2", then "shop-3", and so on.
  Status s = db.transaction([&]() -> Status {
    std::string slug = base;
    for (int n = 2;; ++n) {
      auto taken = db.queryLocked("SELECT 1 FROM apps WHERE slug = ?1", {slug});
      if (!taken) {
        return taken.error();
      }
      if (taken->empty()) {
        break;
      }
      slug = base + "-" + std::to_string(n);
    }
    // The image starts empty; only patchApp sets it, after builtImage accepts it.
    auto r = db.queryLocked(
        "INSERT INTO apps(id, name, slug, project_id, source_type, image_url, repo_url, env, "
        "port, replicas, created_at) VALUES(?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, ?9, ?10)",
        {id, named->name, slug, project, source, body->value("repo_url", std::string()), env, port,
         replicas, rfc3339(nowMs())});
    return r ? Status() : Status(r.error());
  });
  // A Status that tests true holds an error.
  if (s) {
    x.internalError(*s);
    return;
  }
  // Reads the row back so the answer shows the slug finally chosen.
  sendJson(x.res, 201, appJson(x.store(), *x.store().findApp(id)));
}

// True when `image` is one a successful build of this app produced, the only images the devplane
// can serve; otherwise answers 400.
bool builtImage(Exchange& x, const AppRow& app, const std::string& image) {
  // The image must name a successful build of this app as devplane.local/<slug>:<build number>;
  // for slug "shop" and build 3 that is "devplane.local/shop:3".
  auto row = x.store().queryOne(
      "SELECT id FROM builds WHERE app_id = ?1 AND status = 'success' AND ?2 = 'devplane.local/' "
      "|| ?3 || ':' || number",
      {app.id, image, app.slug});
  if (!x.ok(row)) {
    return false;
  }
  if (!*row) {
    sendError(
        x.res, 400,
        "image_url " + image + " is no image a successful build of app " + app.id + " produced",
        "invalid_field");
    return false;
  }
  return true;
}

void patchApp(Exchange& x, const AppRow& app) {
  auto body = x.bodyObject();
  if (!body || !checkAppFields(x, *body)) {
    return;
  }
  // Starts from the stored values and overrides only the fields the body carries. The name is
  // trimmed, and an all-blank name is refused.
  std::string name = app.name;
  if (body->contains("name") && (*body)["name"].is_string()) {
    name = trimSpace((*body)["name"].get<std::string>());
    if (name.empty()) {
      sendError(x.res, 400, "name must not be empty", "invalid_field");
      return;
    }
  }
  int64_t port = app.port;
  int64_t replicas = app.replicas;
  std::string env = app.env;
  if (body->contains("port") && !(*body)["port"].is_null()) {
    // The dereference holds because checkAppFields has already refused any non-null port or
    // replicas value asInt cannot read.
    port = *asInt((*body)["port"]);
  }
  if (body->contains("replicas") && !(*body)["replicas"].is_null()) {
    replicas = *asInt((*body)["replicas"]);
  }
  if (body->contains("env") && (*body)["env"].is_object()) {
    env = (*body)["env"].dump();
  }
  std::string image = app.imageUrl;
  if (body->contains("image_url") && (*body)["image_url"].is_string()) {
    image = (*body)["image_url"].get<std::string>();
    if (!builtImage(x, app, image)) {
      return;
    }
  }
  // All fields are written in one UPDATE; the engine is told only once it succeeds, so it sees the
  // new row.
  auto r = x.db().exec(
      "UPDATE apps SET name = ?2, port = ?3, replicas = ?4, env = ?5, image_url = ?6 WHERE id = ?1",
      {app.id, name, port, replicas, env, image});
  if (!x.ok(r)) {
    return;
  }
  x.plane.engine->changed();
  sendJson(x.res, 200, appJson(x.store(), *x.store().findApp(app.id)));
}

void deleteApp(Exchange& x, const AppRow& app) {
  const std::string& id = app.id;
  // Build ids are read before the rows go, because they name the build folders removed afterwards.
  auto builds = x.db().query("SELECT id FROM builds WHERE app_id = ?1", {id});
  if (!x.ok(builds)) {
    return;
  }
  // Child rows go before the app row. Folders and the engine are touched only when every delete
  // succeeds.
  Status s = x.db().execAll({{"DELETE FROM builds WHERE app_id = ?1", {id}},
                             {"DELETE FROM deployments WHERE app_id = ?1", {id}},
                             {"DELETE FROM events WHERE app_id = ?1", {id}},
                             {"DELETE FROM logs WHERE app_id = ?1", {id}},
                             {"DELETE FROM domains WHERE app_id = ?1", {id}},
                             {"DELETE FROM apps WHERE id = ?1", {id}}});
  if (s) {
    x.internalError(*s);
    return;
  }
  for (const SqlRow& b : *builds) {
    removeTree(x.plane.opts.dataDir + "/builds/" + b.text("id"));
  }
  x.plane.engine->removeApp(app);
  OrderedJson out;
  out["id"] = id;
  out["deleted"] = true;
  sendJson(x.res, 200, out);
}

void logs(Exchange& x, const AppRow& app) {
  // The inner query takes the newest 200 rows up to now, and the outer one puts them back in
  // oldest-first order.
  auto rows = x.db().query(
      "SELECT at, line FROM (SELECT seq, at, line FROM logs WHERE app_id = ?1 AND at <= ?2 "
      "ORDER BY seq DESC LIMIT 200) ORDER BY seq",
      {app.id, nowMs()});
  if (!x.ok(rows)) {
    return;
  }
  std::vector<OutputLine> lines;
  for (const SqlRow& r : *rows) {
    lines.push_back({.at = r.integer("at"), .line = r.text("line")});
  }
  std::string text;
  // Each line starts with its time, as container platforms print them, so clients can filter by
  // time.
  for (const OutputLine& l : mergeByTime(std::move(lines), x.plane.engine->output(app.id), 200)) {
    text += rfc3339(l.at) + " " + l.line + "\n";
  }
  OrderedJson out;
  out["logs"] = text;
  sendJson(x.res, 200, out);
}

void metrics(Exchange& x, const AppRow& app) {
  // CPU and memory are always reported as zero; requests is the app's count of log rows, and zero
  // when the query fails or returns nothing.
  auto n = x.store().queryOne("SELECT COUNT(*) AS n FROM logs WHERE app_id = ?1", {app.id});
  OrderedJson out;
  out["cpu_millicores"] = 0;
  out["memory_bytes"] = 0;
  out["requests"] = n && *n ? (*n)->integer("n") : 0;
  sendJson(x.res, 200, out);
}

void secrets(Exchange& x, const AppRow& app) {
  auto body = x.bodyObject();
  if (!body) {
    return;
  }
  // Body keys are merged into the stored secrets, replacing same-named ones; a non-string value is
  // stored as its JSON text, so 5 becomes "5".
  auto row = x.store().queryOne("SELECT secrets FROM apps WHERE id = ?1", {app.id});
  if (!x.ok(row)) {
    return;
  }
  Json stored = *row ? parseStored((*row)->text("secrets")) : Json::object();
  for (const auto& [k, v] : body->items()) {
    stored[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (!x.ok(x.db().exec("UPDATE apps SET secrets = ?2 WHERE id = ?1", {app.id, stored.dump()}))) {
    return;
  }
  // The answer lists only secret names, never their values.
  OrderedJson names = OrderedJson::array();
  for (const auto& [k, v] : stored.items()) {
    names.push_back(k);
  }
  OrderedJson out;
  out["app_id"] = app.id;
  out["secrets"] = names;
  sendJson(x.res, 200, out);
}

// POST /api/v1/apps/{id}/{what}
void appAction(Exchange& x, const AppRow& app, const std::string& what) {
  // Deploy and restart both redeploy and differ only in the reason passed; an unknown action
  // answers as no route.
  if (what == "build") {
    upload(x, app);
  } else if (what == "deploy") {
    redeploy(x, app, "redeploy");
  } else if (what == "restart") {
    redeploy(x, app, "restart");
  } else if (what == "secrets") {
    secrets(x, app);
  } else {
    x.noRoute();
  }
}

// GET /api/v1/apps/{id}/{what}
void appView(Exchange& x, const AppRow& app, const std::string& what) {
  // Events are built inline from eventList; any other name answers as no route.
  if (what == "build-log") {
    buildLog(x, app);
  } else if (what == "status") {
    appStatus(x, app);
  } else if (what == "deployments") {
    deploymentList(x, app);
  } else if (what == "events") {
    OrderedJson out;
    out["events"] = eventList(x.store(), app.id);
    sendJson(x.res, 200, out);
  } else if (what == "logs") {
    logs(x, app);
  } else if (what == "ingress-url") {
    ingressURL(x, app);
  } else if (what == "pods") {
    pods(x, app);
  } else if (what == "metrics") {
    metrics(x, app);
  } else if (what == "audit") {
    auditEntries(x, "/api/v1/apps/" + app.id);
  } else {
    x.noRoute();
  }
}

}  // namespace

// Env is stored as JSON text and parsed back here; the last build fields are empty strings when
// the app has no build.
OrderedJson appJson(Store& store, const AppRow& app) {
  OrderedJson a;
  a["id"] = app.id;
  a["name"] = app.name;
  a["slug"] = app.slug;
  a["project_id"] = app.projectId;
  a["source_type"] = app.sourceType;
  a["image_url"] = app.imageUrl;
  a["repo_url"] = app.repoUrl;
  a["env"] = toOrdered(parseStored(app.env));
  a["port"] = app.port;
  a["replicas"] = app.replicas;
  auto build = store.latestBuild(app.id);
  a["last_build_status"] = build ? build->status : "";
  a["last_build_log"] = build ? build->log : "";
  a["created_at"] = app.createdAt;
  return a;
}

// A failed event query gives an empty list rather than an error.
OrderedJson eventList(Store& store, const std::string& appId) {
  OrderedJson list = OrderedJson::array();
  if (auto rows = store.events(appId, nowMs())) {
    for (const EventRow& r : *rows) {
      OrderedJson e;
      e["type"] = r.type;
      e["reason"] = r.reason;
      e["message"] = r.message;
      e["timestamp"] = rfc3339(r.at);
      e["app_id"] = r.appId;
      list.push_back(e);
    }
  }
  return list;
}

void auditEntries(Exchange& x, const std::string& prefix) {
  // Entries whose resource starts with the prefix, in insertion order by seq.
  auto rows = x.db().query(
      "SELECT at, actor, action, resource FROM audit WHERE substr(resource, 1, length(?1)) = ?1 "
      "ORDER BY seq",
      {prefix});
  if (!x.ok(rows)) {
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const SqlRow& r : *rows) {
    OrderedJson e;
    e["timestamp"] = r.text("at");
    e["actor"] = r.text("actor");
    e["action"] = r.text("action");
    e["resource"] = r.text("resource");
    list.push_back(e);
  }
  OrderedJson out;
  out["entries"] = list;
  sendJson(x.res, 200, out);
}

void appRoutes(Exchange& x, const std::vector<std::string>& seg) {
  const std::string& m = x.req.method;
  // One segment is the app collection; two address a single app; three or more are a sub-resource.
  if (seg.size() == 1) {
    if (m == "GET") {
      listApps(x);
    } else if (m == "POST") {
      createApp(x);
    } else {
      x.notAllowed();
    }
    return;
  }
  auto app = x.store().findApp(seg[1]);
  if (!app) {
    sendError(x.res, 404, "app " + seg[1] + " not found", "not_found");
    return;
  }
  if (seg.size() == 2) {
    if (m == "GET") {
      sendJson(x.res, 200, appJson(x.store(), *app));
    } else if (m == "PATCH" || m == "PUT") {
      patchApp(x, *app);
    } else if (m == "DELETE") {
      deleteApp(x, *app);
    } else {
      x.notAllowed();
    }
    return;
  }
  const std::string& what = seg[2];
  // Domains take every segment after the third, whatever their number; the other sub-resources
  // need exactly three segments, POST for actions and GET for views.
  if (what == "domains") {
    domainRoutes(x, *app, std::vector<std::string>(seg.begin() + 3, seg.end()));
  } else if (seg.size() != 3) {
    x.noRoute();
  } else if (m == "POST") {
    appAction(x, *app, what);
  } else if (m != "GET") {
    x.notAllowed();
  } else {
    appView(x, *app, what);
  }
}

}  // namespace vorlik::devplane
