/*
 * Keeps the devplane's records in one SQLite file through Database. open creates the tables and
 * then seeds fixed resources once, marked by a "seeded" row in meta. Lookups turn SqlRow values
 * into typed rows by column name, so every SELECT must give (or alias) the names the
 * from-functions read; a name a query lacks reads as "", 0 or nullopt. Failures surface in four
 * ways: single lookups fold errors into nullopt, list methods return Result, record only logs, and
 * write returns the Status.
 */
#include "devplane/store.h"

#include "devplane/util.h"
#include "util/json.h"

namespace vorlik::devplane {
namespace {

// Run on every open; IF NOT EXISTS leaves tables already in the file and their rows as they are,
// so changing a table's columns here does not alter an existing table.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS apps(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
  slug TEXT UNIQUE NOT NULL, project_id TEXT NOT NULL, source_type TEXT NOT NULL,
  image_url TEXT NOT NULL DEFAULT '', repo_url TEXT NOT NULL DEFAULT '',
  env TEXT NOT NULL DEFAULT '{}', port INTEGER NOT NULL, replicas INTEGER NOT NULL,
  created_at TEXT NOT NULL, secrets TEXT NOT NULL DEFAULT '{}');
CREATE TABLE IF NOT EXISTS builds(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, app_id TEXT NOT NULL,
  number INTEGER NOT NULL, status TEXT NOT NULL, log TEXT NOT NULL DEFAULT '',
  expose_port INTEGER NOT NULL DEFAULT 0, site TEXT, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deployments(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, app_id TEXT NOT NULL,
  build_id TEXT NOT NULL, image_url TEXT NOT NULL, created_at TEXT NOT NULL,
  ready_at INTEGER NOT NULL, reason TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL, at INTEGER NOT NULL,
  type TEXT NOT NULL, reason TEXT NOT NULL, message TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS logs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, app_id TEXT NOT NULL, at INTEGER NOT NULL,
  line TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS logs_by_app ON logs(app_id, seq);
CREATE TABLE IF NOT EXISTS domains(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT UNIQUE NOT NULL, app_id TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS resources(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, id TEXT NOT NULL,
  body TEXT NOT NULL, UNIQUE(kind, id));
CREATE TABLE IF NOT EXISTS credentials(id TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS device_codes(
  device_code TEXT PRIMARY KEY, user_code TEXT UNIQUE NOT NULL, state TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audit(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, actor TEXT NOT NULL,
  action TEXT NOT NULL, resource TEXT NOT NULL);
)SQL";

// The trailing space lets a WHERE or ORDER BY clause be appended directly; the secrets column is
// not selected.
constexpr std::string_view kSelectApp =
    "SELECT id, name, slug, project_id, source_type, image_url, repo_url, env, port, replicas, "
    "created_at FROM apps ";

AppRow appFrom(const SqlRow& r) {
  // Arguments follow AppRow's member order, since this is aggregate initialisation.
  return AppRow{r.text("id"),          r.text("name"),        r.text("slug"),
                r.text("project_id"),  r.text("source_type"), r.text("image_url"),
                r.text("repo_url"),    r.text("env"),         r.integer("port"),
                r.integer("replicas"), r.text("created_at")};
}

BuildRow buildFrom(const SqlRow& r) {
  return BuildRow{r.text("id"),        r.integer("number"),      r.text("status"),
                  r.text("log"),       r.integer("expose_port"), r.optionalText("site"),
                  r.text("created_at")};
}

DeploymentRow deploymentFrom(const SqlRow& r) {
  // Rows from deployments() have no expose_port, site or build_number columns, so those fields
  // read as 0, nullopt and 0 there.
  return DeploymentRow{r.text("id"),
                       r.text("build_id"),
                       r.text("image_url"),
                       r.text("created_at"),
                       r.integer("ready_at"),
                       r.text("reason"),
                       r.integer("expose_port"),
                       r.optionalText("site"),
                       r.integer("build_number")};
}

// The first app `where` selects, as the lookups by key want it: nullopt on none or on an error.
std::optional<AppRow> oneApp(Store& store, std::string_view where, const std::string& key) {
  // The clause is appended to kSelectApp and `key` binds to ?1; a query error and no row both give
  // nullopt.
  auto row = store.queryOne(std::string(kSelectApp) + std::string(where), {key});
  if (!row || !*row) {
    return std::nullopt;
  }
  return appFrom(**row);
}

}  // namespace

Status Store::open(const std::string& path) {
  if (auto e = db_.open(path, kSchema)) {
    return e;
  }
  // Seeding runs only after the schema is in place.
  return seed();
}

Status Store::seed() {
  auto seeded = queryOne("SELECT value FROM meta WHERE key = 'seeded'");
  if (!seeded) {
    return seeded.error();
  }
  // Already seeded: nothing is inserted again.
  if (*seeded) {
    return std::nullopt;
  }
  std::string at = rfc3339(nowMs());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"projects", R"({"id":"proj_default","name":"default","created_at":")" + at + "\"}"},
      {"users",
       R"({"id":"usr_dev","email":"dev@devplane.local","name":"Dev User","role":"owner"})"},
      {"regions", R"({"id":"local","name":"This machine","slug":"local"})"},
      {"plans", R"({"id":"plan_dev","name":"dev","vcpu":1,"ram":"1 GB","ssd":"25 GB","price":0})"},
      {"images",
       R"({"id":"img_debian12","name":"Debian 12","distribution":"debian","type":"base"})"},
      {"nodes",
       R"({"name":"devplane","status":"Ready","cpu":"2","memory":"4Gi","role":"control-plane"})"},
  };
  std::vector<Database::Statement> work;
  for (const auto& [kind, body] : rows) {
    // The bodies are the fixed literals above, so the parse is taken to succeed.
    Json v = *parseJson(body);
    // The nodes row has no "id", so its "name" becomes the key.
    std::string id = v.contains("id") ? v["id"].get<std::string>() : v["name"].get<std::string>();
    work.push_back(
        {"INSERT OR IGNORE INTO resources(kind, id, body) VALUES(?1, ?2, ?3)", {kind, id, body}});
  }
  work.push_back({"INSERT INTO meta(key, value) VALUES('seeded', ?1)", {at}});
  // The resources and the marker commit in one transaction; if any fails none is kept and the next
  // open seeds again.
  return db_.execAll(work);
}

Result<std::optional<SqlRow>> Store::queryOne(std::string_view sql,
                                              const std::vector<SqlValue>& params) {
  // All rows are still fetched; only the first is returned, and no row gives an empty optional.
  auto rows = db_.query(sql, params);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  if (rows->empty()) {
    return std::optional<SqlRow>();
  }
  return std::optional<SqlRow>(std::move(rows->front()));
}

// Errors are logged and dropped here, while write hands the same error back to its caller.
void Store::record(std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto r = db_.exec(sql, params); !r) {
    log_("database: " + r.error().text());
  }
}

Status Store::write(std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto r = db_.exec(sql, params); !r) {
    return r.error();
  }
  return std::nullopt;
}

// Returns the insert without running it, so a caller can put the event into an execAll transaction
// with other statements.
Database::Statement Store::eventStatement(const std::string& appId, int64_t at,
                                          const std::string& type, const std::string& reason,
                                          const std::string& message) {
  return {"INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, ?3, ?4, ?5)",
          {appId, at, type, reason, message}};
}

void Store::insertEvent(const std::string& appId, int64_t at, const std::string& type,
                        const std::string& reason, const std::string& message) {
  Database::Statement st = eventStatement(appId, at, type, reason, message);
  record(st.sql, st.params);
}

std::optional<AppRow> Store::findApp(const std::string& key) {
  // Matches id or slug; "id = ?1" is 1 for an id match, so sorting it descending picks the app
  // whose id is the key over one whose slug is.
  return oneApp(*this, "WHERE id = ?1 OR slug = ?1 ORDER BY id = ?1 DESC LIMIT 1", key);
}

std::optional<AppRow> Store::appBySlug(const std::string& slug) {
  return oneApp(*this, "WHERE slug = ?1", slug);
}

Result<std::vector<AppRow>> Store::apps() {
  // seq order is insertion order.
  auto rows = db_.query(std::string(kSelectApp) + "ORDER BY seq");
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<AppRow> out;
  for (const SqlRow& r : *rows) {
    out.push_back(appFrom(r));
  }
  return out;
}

std::optional<BuildRow> Store::latestBuild(const std::string& appId) {
  // The build with the highest seq, that is the one inserted last, for the app.
  auto row = queryOne(
      "SELECT id, number, status, log, expose_port, site, created_at FROM builds WHERE app_id = "
      "?1 ORDER BY seq DESC LIMIT 1",
      {appId});
  if (!row || !*row) {
    return std::nullopt;
  }
  return buildFrom(**row);
}

std::optional<DeploymentRow> Store::currentDeployment(const std::string& appId) {
  // Aliases give deploymentFrom its column names. The inner join skips a deployment whose build
  // row is absent, so the result is the newest deployment that has a build.
  auto row = queryOne(
      "SELECT d.id AS id, d.build_id AS build_id, d.image_url AS image_url, d.created_at AS "
      "created_at, d.ready_at AS ready_at, d.reason AS reason, b.expose_port AS expose_port, "
      "b.site AS site, b.number AS build_number FROM deployments d JOIN builds b ON b.id = "
      "d.build_id WHERE d.app_id = ?1 ORDER BY d.seq DESC LIMIT 1",
      {appId});
  if (!row || !*row) {
    return std::nullopt;
  }
  return deploymentFrom(**row);
}

Result<std::vector<DeploymentRow>> Store::deployments(const std::string& appId) {
  auto rows = db_.query(
      "SELECT id, build_id, image_url, created_at, ready_at, reason FROM deployments WHERE "
      "app_id = ?1 ORDER BY seq DESC",
      {appId});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<DeploymentRow> out;
  for (const SqlRow& r : *rows) {
    out.push_back(deploymentFrom(r));
  }
  return out;
}

Result<std::vector<EventRow>> Store::events(const std::string& appId, int64_t until) {
  // An empty appId selects the events of every app; `until` is inclusive, and seq orders events
  // that share the same `at`.
  auto rows = db_.query(
      "SELECT at, type, reason, message, app_id FROM events WHERE (?1 = '' OR app_id = ?1) AND "
      "at <= ?2 ORDER BY at, seq",
      {appId, until});
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::vector<EventRow> out;
  for (const SqlRow& r : *rows) {
    out.push_back(EventRow{r.integer("at"), r.text("type"), r.text("reason"), r.text("message"),
                           r.text("app_id")});
  }
  return out;
}

}  // namespace vorlik::devplane
