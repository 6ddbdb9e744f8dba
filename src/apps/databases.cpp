/*
 * Provisions and reads an app's Postgres databases through the /api/v1/databases endpoints and
 * turns their credentials into .env lines. A target (a link plus a database name) comes either
 * from the folder's project link or from a named app. createDatabase posts a request body built
 * from that target, and addDatabase then pauses and fetches the credentials. Credentials are
 * decoded and refused when a value holds CR, LF or NUL, then rendered through connectionURI and
 * databaseEnvVars. runDb handles "add" and "env" itself and hands any other verb to the generic
 * resource runner.
 */
#include "apps/databases.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <ostream>

#include "core/client.h"
#include "core/exit_codes.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "resources/catalogue.h"
#include "resources/runner.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// The folder's link with the project its database requests act in, and the
// database name; the link file itself is left as it is.
struct DbTarget {
  // A copy of the folder's link: its ProjectID is set to "default" here when empty and is never
  // written back.
  ProjectConfig link;
  std::string name;
};

// Fails when the working directory cannot be read (naming the error's cause when it has one), when
// the folder has no link, when its link has no app, or when the global configuration cannot be
// ensured. The database name comes from the link's name, else from the folder's last path element.
Result<DbTarget> loadDbTarget(Env& env) {
  auto cwd = env.workingDirectory();
  if (!cwd) {
    const Error& why = cwd.error().cause() != nullptr ? *cwd.error().cause() : cwd.error();
    return errorf("getwd: " + why.text());
  }
  std::string dir = *cwd;
  auto link = loadProjectConfig(dir);
  if (!link) {
    return std::unexpected(link.error());
  }
  if (link->AppID.empty()) {
    return errorf("no app in this directory; run 'vorlik deploy' first");
  }
  if (auto cfg = ensureGlobalConfig(env); !cfg) {
    return std::unexpected(cfg.error());
  }
  DbTarget t{*link, databaseName(link->Name, dir)};
  if (t.link.ProjectID.empty()) {
    t.link.ProjectID = "default";
  }
  return t;
}

// The target of a database for app `appID`: named after the app, its requests in the project in
// force ("default" when there is none).
Result<DbTarget> appDbTarget(Env& env, const std::string& appID) {
  auto app = fetchApp(env, appID);
  if (!app) {
    return std::unexpected(app.error());
  }
  auto ctx = contextConfig(env);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  // No folder is passed, so the database name comes from the app's name alone.
  DbTarget t{*ctx, databaseName(app->Name, "")};
  // The app's id and name are put on the copy of the context link, whatever it held before.
  t.link.AppID = appID;
  t.link.Name = app->Name;
  if (t.link.ProjectID.empty()) {
    t.link.ProjectID = "default";
  }
  return t;
}

// The host of a built URI: a bracketed IP literal as it is, anything else percent-encoded.
std::string uriHost(std::string_view host) {
  // Only "[" and "]" with at least one character between them, all hex digits, colons or dots,
  // pass unescaped: "[::1]" stays as it is, while "[]" and "[db-1]" go through escapeUserinfo.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") ==
          std::string_view::npos) {
    return std::string(host);
  }
  return escapeUserinfo(host);
}

// Trailing slashes are dropped except the root's own: "/srv/shop/" gives "shop", "shop" gives
// "shop", and "/" stays "/".
std::string lastPathElement(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos || dir.size() == 1 ? dir
                                                                        : dir.substr(slash + 1));
}

// A field of the wrong type fails the whole decode; port is read as an integer.
Result<DatabaseCredentials> decodeCredentials(std::string_view body) {
  auto doc = decodeJsonObject(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  DatabaseCredentials c;
  if (auto e = readFields(*doc, {{"host", &c.host},
                                 {"user", &c.user},
                                 {"password", &c.password},
                                 {"database", &c.database},
                                 {"uri", &c.uri},
                                 {"uri_read_only", &c.uriReadOnly}})) {
    return std::unexpected(*e);
  }
  if (auto e = readIntField(*doc, "port", c.port)) {
    return std::unexpected(*e);
  }
  return c;
}

// The first listed database whose slug is `slug`, as its id (possibly empty);
// nullopt when none has it.
Result<std::optional<std::string>> findDatabase(std::string_view body, const std::string& slug) {
  auto doc = decodeJsonObject(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto list = doc->find("databases");
  // A missing or null "databases" list means no database, not an error.
  if (list == doc->end() || list->is_null()) {
    return std::nullopt;
  }
  if (!list->is_array()) {
    return errorf(jsonTypeError(*list, "field \"databases\" of type array"));
  }
  std::optional<std::string> found;
  for (const Json& item : *list) {
    std::string id, itemSlug;
    // A null entry keeps an empty id and slug, so it can only match an empty slug, and then it
    // yields an empty id.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return errorf(jsonTypeError(item, "field \"databases\" of type object"));
      }
      if (auto e = readStringField(item, "id", id)) {
        return std::unexpected(*e);
      }
      if (auto e = readStringField(item, "slug", itemSlug)) {
        return std::unexpected(*e);
      }
    }
    // The whole answer is decoded before choosing: a malformed one fails as a whole.
    if (!found && itemSlug == slug) {
      // Only the first match is kept; later entries with the same slug are still validated.
      found = id;
    }
  }
  return found;
}

}  // namespace

// The link name wins over the folder; the folder's last path element is slugified only when the
// link name is empty.
std::string databaseName(std::string_view linkName, std::string_view dir) {
  std::string slug = slugify(linkName.empty() ? lastPathElement(dir) : std::string(linkName));
  return (slug.empty() ? "app" : slug) + "-db";
}

// from_chars takes no leading '+', so one is stripped first, and a second sign after it ("+-5",
// "++5") falls back. Examples: " +20 " gives 20; "-5" and "0" fail the range, "20GB" leaves
// unparsed text, and "501" is above 500, so each of these gives 10.
int64_t storageGB(std::string_view text) {
  std::string_view t = trimSpaceView(text);
  if (t.empty()) {
    return 10;
  }
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      return 10;
    }
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 1 || n > 500) {
    return 10;
  }
  return n;
}

Json createDatabaseBody(const std::string& projectID, const std::string& name,
                        const std::string& workload, int64_t storage) {
  // Any workload other than exactly "production" gets one replica and no pooler; "production" gets
  // three replicas and the pooler. Version, plan and region are sent empty.
  bool production = workload == "production";
  return Json{{"project_id", projectID},
              {"name", name},
              {"db_type", "postgresql"},
              {"workload_type", workload},
              {"version", ""},
              {"plan_id", ""},
              {"region", ""},
              {"storage_gb", storage},
              {"replicas", production ? 3 : 1},
              {"pooler_enabled", production}};
}

std::string connectionURI(const DatabaseCredentials& c) {
  // A "uri" from the answer is returned unchanged, even when the parts are missing.
  if (!c.uri.empty()) {
    return c.uri;
  }
  // An empty part, or a port of zero or below, gives no URI at all rather than a partial one. Only
  // user, password and host are escaped; the database name is appended as it is.
  if (c.host.empty() || c.user.empty() || c.password.empty() || c.database.empty() || c.port <= 0) {
    return "";
  }
  // Generated passwords may hold "@", ":" or "/": unescaped they would move the host. The host
  // is escaped the same way, so it cannot add a port, a path or a second authority.
  return "postgresql://" + escapeUserinfo(c.user) + ":" + escapeUserinfo(c.password) + "@" +
         uriHost(c.host) + ":" + std::to_string(c.port) + "/" + c.database;
}

Status refuseBrokenLines(const DatabaseCredentials& c) {
  // The view is built with length 3 so that the NUL counts; a plain literal would end before it.
  // The port is an integer and needs no check. The six string fields are checked in this order,
  // and the first offending one is named.
  for (auto [name, value] :
       {std::pair{"host", &c.host}, std::pair{"user", &c.user}, std::pair{"password", &c.password},
        std::pair{"database", &c.database}, std::pair{"uri", &c.uri},
        std::pair{"uri_read_only", &c.uriReadOnly}}) {
    // A line break would start a line of its own in the .env block; the value is never shown.
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("the credentials' " + quote(name) +
                   " holds a line break or NUL; nothing was printed");
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> databaseEnvVars(const DatabaseCredentials& c) {
  // DATABASE_URL always comes first, and it is empty when connectionURI builds none.
  std::vector<std::pair<std::string, std::string>> vars{{"DATABASE_URL", connectionURI(c)}};
  if (!c.uriReadOnly.empty()) {
    vars.emplace_back("DATABASE_URL_READ_ONLY", c.uriReadOnly);
  }
  // The five DB_ settings depend on the host alone: with a host they are all printed, even with an
  // empty user or a port of 0.
  if (!c.host.empty()) {
    vars.emplace_back("DB_HOST", c.host);
    vars.emplace_back("DB_PORT", std::to_string(c.port));
    vars.emplace_back("DB_USER", c.user);
    vars.emplace_back("DB_PASSWORD", c.password);
    vars.emplace_back("DB_NAME", c.database);
  }
  return vars;
}

std::string renderDatabaseEnv(const DatabaseCredentials& c) {
  // Values are written unquoted; the credentials fetched in this file have already passed
  // refuseBrokenLines.
  std::string out = "\n# Add these to your .env (or copy-paste):\n\n";
  for (const auto& [name, value] : databaseEnvVars(c)) {
    out += name + "=" + value + "\n";
  }
  out += "\n";
  return out;
}

Result<ParsedArgs<DbAddOptions>> parseDbAddArgs(Args args) {
  ParsedArgs<DbAddOptions> out;
  FlagSet flags("db add");
  // The flag values are bound by reference and read only after parse, so they hold either what the
  // arguments set or the defaults.
  std::string& workload = flags.stringFlag("workload", "dev", "Workload type: dev or production");
  std::string& storage = flags.stringFlag("storage", "10", "Storage in GB");
  auto parsed = flags.parse(args);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  // On help the options stay at their defaults, and only the usage text is returned.
  if (*parsed == FlagsParsed::HelpAsked) {
    out.help = flags.usage();
    return out;
  }
  out.options = {.workload = workload, .storage = storage};
  return out;
}

Status runDb(Env& env, Args args) {
  // With no verb the usage goes to standard output and an errShown error is returned, so the
  // command still fails.
  if (args.empty()) {
    env.term.out << "Usage: vorlik db add | vorlik db env\n";
    return Error::of(errShown);
  }
  if (args[0] == "add") {
    auto parsed = parseDbAddArgs(args.subspan(1));
    if (!parsed) {
      return parsed.error();
    }
    if (showHelp(*parsed, env.term.err)) {
      return std::nullopt;
    }
    return runDbAdd(env, parsed->options.workload, parsed->options.storage);
  }
  if (args[0] == "env") {
    return runDbEnv(env);
  }
  // Any other verb goes to the generic runner of the "databases" resource.
  return runResource(env, args, *findResource("databases"));
}

Result<CreatedDatabase> createDatabase(Env& env, const DbAddOptions& opts) {
  // A non-empty app id selects appDbTarget; otherwise the folder's link decides.
  auto target = opts.appID.empty() ? loadDbTarget(env) : appDbTarget(env, opts.appID);
  if (!target) {
    return std::unexpected(target.error());
  }
  // The workload is trimmed and defaults to "dev". Storage is never refused, since storageGB falls
  // back to 10.
  std::string workload = trimSpace(opts.workload);
  if (workload.empty()) {
    workload = "dev";
  }
  if (workload != "dev" && workload != "production") {
    return errorf("workload must be dev or production");
  }
  Json body =
      createDatabaseBody(target->link.ProjectID, target->name, workload, storageGB(opts.storage));
  auto resp = apiRequest(env, target->link, "POST", "/api/v1/databases", encodeJson(body),
                         "application/json");
  if (!resp) {
    return std::unexpected(wrap("create database", resp.error()));
  }
  // Both 200 and 201 count as created; any other status fails with the body on one line.
  if (resp->status != 200 && resp->status != 201) {
    return errorf("create database failed: " + oneLine(trimSpace(resp->body)));
  }
  auto doc = decodeJsonObject(resp->body);
  std::string id;
  if (!doc) {
    return std::unexpected(wrap("parse response", doc.error()));
  }
  if (auto e = readStringField(*doc, "id", id)) {
    return std::unexpected(wrap("parse response", *e));
  }
  // An answer without an id is an error, since the credentials request needs one.
  if (id.empty()) {
    return errorf("API did not return database id");
  }
  return CreatedDatabase{.id = id, .name = target->name, .link = target->link};
}

Result<AddedDatabase> addDatabase(Env& env, const DbAddOptions& opts,
                                  const std::function<void(const CreatedDatabase&)>& onCreated) {
  auto created = createDatabase(env, opts);
  if (!created) {
    return std::unexpected(created.error());
  }
  // onCreated runs before the pause, so progress can be shown while waiting.
  if (onCreated) {
    onCreated(*created);
  }
  // The new database needs a moment before its credentials can be read.
  env.clock.sleep(scaledWait(env, std::chrono::seconds(2)));
  // A failure here returns only the error; the created database's id is not returned with it.
  auto creds = fetchDatabaseCredentials(env, created->link, created->id);
  if (!creds) {
    return std::unexpected(creds.error());
  }
  return AddedDatabase{.id = created->id, .name = created->name, .credentials = *creds};
}

Status runDbAdd(Env& env, const std::string& workload, const std::string& storage) {
  auto added = addDatabase(env, {.workload = workload, .storage = storage},
                           [&env](const CreatedDatabase& db) {
                             env.term.out << "Created database " << shownOut(env, db.id) << " ("
                                          << shownOut(env, db.name) << ")\n"
                                          << "Fetching credentials…\n";
                             // Flushed so both lines appear before the pause and the credentials
                             // request.
                             env.term.out.flush();
                           });
  if (!added) {
    return added.error();
  }
  printDatabaseEnv(env, added->credentials);
  return std::nullopt;
}

Result<DatabaseCredentials> fetchFolderDatabaseCredentials(Env& env) {
  auto target = loadDbTarget(env);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto resp = apiRequest(env, target->link, "GET", "/api/v1/databases", std::nullopt);
  if (!resp) {
    return std::unexpected(wrap("list databases", resp.error()));
  }
  // Only 200 is accepted for the list.
  if (resp->status != 200) {
    return errorf("list databases failed: " + oneLine(trimSpace(resp->body)));
  }
  // The database is found by slug, which is expected to equal the name databaseName gives the
  // folder's app.
  auto found = findDatabase(resp->body, target->name);
  if (!found) {
    return std::unexpected(wrap("parse databases", found.error()));
  }
  // A match with an empty id is treated like no match.
  if (*found && !(*found)->empty()) {
    return fetchDatabaseCredentials(env, target->link, **found);
  }
  return errorf("no database attached to this app (expected slug " + quote(target->name) +
                "). Run 'vorlik db add' to create one.");
}

Status runDbEnv(Env& env) {
  auto creds = fetchFolderDatabaseCredentials(env);
  if (!creds) {
    return creds.error();
  }
  printDatabaseEnv(env, *creds);
  return std::nullopt;
}

Result<DatabaseCredentials> fetchDatabaseCredentials(Env& env, const ProjectConfig& link,
                                                     const std::string& id) {
  // The id goes through pathSegment before it joins the path, and that step's failure is returned
  // as is.
  auto seg = pathSegment(id);
  if (!seg) {
    return std::unexpected(seg.error());
  }
  auto resp =
      apiRequest(env, link, "GET", "/api/v1/databases/" + *seg + "/credentials", std::nullopt);
  if (!resp) {
    return std::unexpected(wrap("get credentials", resp.error()));
  }
  if (resp->status != 200) {
    return errorf("get credentials failed: " + oneLine(trimSpace(resp->body)));
  }
  auto creds = decodeCredentials(resp->body);
  if (!creds) {
    return std::unexpected(wrap("parse credentials", creds.error()));
  }
  // Credentials holding a line break or NUL are refused here, so no caller of this function prints
  // them.
  if (Status broken = refuseBrokenLines(*creds)) {
    return std::unexpected(*broken);
  }
  return *creds;
}

void printDatabaseEnv(Env& env, const DatabaseCredentials& creds) {
  env.term.out << shownOut(env, renderDatabaseEnv(creds), true);
}

}  // namespace vorlik
