#include "devplane/server.h"

#include <httplib.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/browser_login.h"
#include "auth/loopback_server.h"
#include "devplane/build_plan.h"
#include "devplane/pages.h"
#include "devplane/tarball.h"
#include "devplane/util.h"
#include "resources/catalogue.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace vorlik::devplane {
namespace {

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

constexpr char kUserId[] = "usr_dev";
constexpr char kUserName[] = "Dev User";
constexpr char kUserEmail[] = "dev@devplane.local";
constexpr char kProjectId[] = "proj_default";
constexpr int64_t kDeviceCodeLifetimeMs = int64_t{10} * 60 * 1000;
constexpr char kUserCodeAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";

const std::string kAppColumns =
    "id, name, slug, project_id, source_type, image_url, repo_url, env, port, replicas, "
    "created_at";

void sendJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(encodeJson(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message,
               const std::string& code) {
  OrderedJson body;
  body["error"] = message;
  body["code"] = code;
  sendJson(res, status, body);
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

std::optional<int64_t> asInt(const Json& v) {
  if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

Json parseStored(const std::string& text) {
  auto v = parseJson(text);
  return v ? *v : Json::object();
}

OrderedJson toOrdered(const Json& v) {
  return OrderedJson::parse(v.dump());
}

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& s : split(path, '/')) {
    if (!s.empty()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::string singular(std::string_view name) {
  std::string s(name);
  if (s.ends_with("s")) {
    s.pop_back();
  }
  for (char& c : s) {
    if (c == '-') {
      c = '_';
    }
  }
  return s;
}

bool validDomain(const std::string& d) {
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.' ||
      d.find('.') == std::string::npos) {
    return false;
  }
  for (const std::string& label : split(d, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!(std::islower(static_cast<unsigned char>(c)) ||
            std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
        return false;
      }
    }
  }
  return true;
}

// True when `url` is a plain-HTTP address on this machine's loopback interface.
bool loopbackCallback(const std::string& url) {
  if (!url.starts_with("http://")) {
    return false;
  }
  std::string rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos || authority.empty()) {
    return false;
  }
  std::string host = authority;
  std::string port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      return false;
    }
    host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() &&
      (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(port) == 0 || std::stoi(port) > 65535)) {
    return false;
  }
  if (host == "localhost" || host == "[::1]") {
    return true;
  }
  Options probe;
  return !parseListenAddress(host + ":0", probe) && host.find(':') == std::string::npos;
}

std::string contentTypeFor(const std::string& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".xml", "application/xml"},
  };
  std::string lower = toLower(path);
  for (const auto& [ext, type] : types) {
    if (lower.ends_with(ext)) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

// The handlers of one request.
struct Api {
  Devplane& d;
  const httplib::Request& req;
  httplib::Response& res;

  Database& db() { return d.db_; }

  // ---- shared helpers ----

  bool internalError(const Error& e) {
    sendError(res, 500, e.text(), "internal");
    return false;
  }

  template <typename T>
  bool ok(const Result<T>& r) {
    if (!r) {
      return internalError(r.error());
    }
    return true;
  }

  std::optional<Json> bodyObject() {
    if (trimSpace(req.body).empty()) {
      return Json::object();
    }
    auto v = parseJson(req.body);
    if (!v) {
      sendError(res, 400, "malformed JSON body", "bad_request");
      return std::nullopt;
    }
    if (!v->is_object()) {
      sendError(res, 400, "the request body must be a JSON object", "bad_request");
      return std::nullopt;
    }
    return v;
  }

  struct NameAndSlug {
    std::string name;
    std::string slug;
  };

  // The body's required "name", trimmed, and its slug (`fallback` when the name has no letter or
  // digit); nullopt once the 400 answer is sent.
  std::optional<NameAndSlug> requiredName(const Json& body, const char* fallback) {
    std::string name = body.contains("name") && body["name"].is_string()
                           ? trimSpace(body["name"].get<std::string>())
                           : "";
    if (name.empty()) {
      sendError(res, 400, "name is required", "invalid_field");
      return std::nullopt;
    }
    std::string slug = slugify(name);
    return NameAndSlug{name, slug.empty() ? std::string(fallback) : slug};
  }

  std::string projectOf(const Json& body) {
    if (body.contains("project_id") && body["project_id"].is_string() &&
        !body["project_id"].get<std::string>().empty()) {
      return body["project_id"].get<std::string>();
    }
    std::string header = req.get_header_value("X-Project-ID");
    return header.empty() ? kProjectId : header;
  }

  void event(const std::string& appId, int64_t at, const std::string& type,
             const std::string& reason, const std::string& message) {
    d.record("INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, ?3, ?4, ?5)",
             {appId, at, type, reason, message});
  }

  // ---- identity ----

  static OrderedJson user() {
    OrderedJson u;
    u["id"] = kUserId;
    u["name"] = kUserName;
    u["email"] = kUserEmail;
    u["default_project_id"] = kProjectId;
    return u;
  }

  void me() {
    OrderedJson out;
    out["id"] = kUserId;
    out["name"] = kUserName;
    out["email"] = kUserEmail;
    out["project_id"] = "";
    out["default_project_id"] = kProjectId;
    out["project_scoped"] = false;
    out["user"] = user();
    sendJson(res, 200, out);
  }

  // ---- device sign-in ----

  void deviceCode() {
    std::string device = randomHex(20);
    std::string user = randomFrom(kUserCodeAlphabet, 4) + "-" + randomFrom(kUserCodeAlphabet, 4);
    auto r = db().exec(
        "INSERT INTO device_codes(device_code, user_code, state, expires_at) VALUES(?1, ?2, "
        "'pending', ?3)",
        {device, user, nowMs() + kDeviceCodeLifetimeMs});
    if (!ok(r)) {
      return;
    }
    OrderedJson out;
    out["device_code"] = device;
    out["user_code"] = user;
    out["verification_uri"] = d.base_ + "/device";
    out["verification_uri_complete"] = d.base_ + "/device?code=" + user;
    out["expires_in"] = kDeviceCodeLifetimeMs / 1000;
    out["interval"] = 2;
    sendJson(res, 200, out);
  }

  void deviceToken() {
    auto body = bodyObject();
    if (!body) {
      return;
    }
    std::string code;
    if (body->contains("device_code") && (*body)["device_code"].is_string()) {
      code = (*body)["device_code"].get<std::string>();
    }
    if (code.empty()) {
      sendError(res, 400, "device_code is required", "bad_request");
      return;
    }
    auto rows =
        db().query("SELECT state, expires_at FROM device_codes WHERE device_code = ?1", {code});
    if (!ok(rows)) {
      return;
    }
    if (rows->empty()) {
      sendError(res, 410, "unknown or expired device code", "expired_token");
      return;
    }
    std::string state = (*rows)[0].text(0);
    if (state == "used" || (state == "pending" && (*rows)[0].integer(1) <= nowMs())) {
      sendError(res, 410, "the device code has expired", "expired_token");
      return;
    }
    if (state == "denied") {
      sendError(res, 403, "the sign-in was declined", "access_denied");
      return;
    }
    if (state != "approved") {
      sendError(res, 202, "waiting for approval", "authorization_pending");
      return;
    }
    // A code hands out the token once.
    auto used = db().exec(
        "UPDATE device_codes SET state = 'used' WHERE device_code = ?1 AND state = 'approved'",
        {code});
    if (!ok(used)) {
      return;
    }
    if (*used == 0) {
      sendError(res, 410, "the device code has expired", "expired_token");
      return;
    }
    OrderedJson out;
    out["token"] = d.token_;
    out["project_id"] = kProjectId;
    sendJson(res, 200, out);
  }

  // A value of the page's form: the posted body for a POST, else the query, decoded as a form.
  std::string formValue(const std::string& key) {
    std::string raw;
    if (req.method == "POST") {
      raw = req.body;
    } else if (size_t q = req.target.find('?'); q != std::string::npos) {
      raw = req.target.substr(q + 1);
    }
    for (auto& [k, v] : parseQuery(raw)) {
      if (k == key) {
        return v;
      }
    }
    return "";
  }

  bool sameOrigin() {
    std::string origin = req.get_header_value("Origin");
    return origin.empty() || origin == d.base_;
  }

  void devicePage() {
    std::string code = toUpper(trimSpace(formValue("code")));
    sendHtml(res, 200,
             htmlPage("Sign in a terminal",
                      "<p>Enter the code your terminal shows to let it act as <code>" +
                          htmlEscape(kUserEmail) +
                          "</code>.</p>"
                          "<form method=\"post\" action=\"/device\">"
                          "<input name=\"user_code\" autocomplete=\"off\" autofocus value=\"" +
                          htmlEscape(code) +
                          "\" placeholder=\"XXXX-XXXX\"><br>"
                          "<button name=\"action\" value=\"approve\">Approve</button>"
                          "<button class=\"secondary\" name=\"action\" value=\"deny\">Deny"
                          "</button></form>"));
  }

  void deviceDecide() {
    if (!sameOrigin()) {
      sendHtml(res, 403, htmlPage("Refused", "<p>That form came from another site.</p>"));
      return;
    }
    std::string raw = toUpper(trimSpace(formValue("user_code")));
    std::string code;
    for (char c : raw) {
      if (c != ' ' && c != '-') {
        code += c;
      }
    }
    if (code.size() == 8) {
      code.insert(4, "-");
    }
    std::string action = formValue("action");
    std::string next = action == "deny" ? "denied" : "approved";
    auto changed = db().exec(
        "UPDATE device_codes SET state = ?1 WHERE user_code = ?2 AND state = 'pending' AND "
        "expires_at > ?3",
        {next, code, nowMs()});
    if (!ok(changed)) {
      return;
    }
    if (*changed == 0) {
      sendHtml(res, 404,
               htmlPage("That code did not work",
                        "<p>It is unknown, already used or expired. Run <code>vorlik login "
                        "-device</code> again for a fresh one.</p><p><a href=\"/device\">Try "
                        "another code</a></p>"));
      return;
    }
    if (next == "denied") {
      sendHtml(res, 200, htmlPage("Sign-in declined", "<p>The terminal was not signed in.</p>"));
      return;
    }
    sendHtml(res, 200,
             htmlPage("Terminal approved",
                      "<p>Go back to your terminal; it is signed in within a few seconds.</p>"));
  }

  // ---- browser hand-off ----

  void consolePage() {
    std::string callback = formValue("callback");
    std::string state = formValue("state");
    std::string host = formValue("host");
    if (!loopbackCallback(callback) || state.empty()) {
      sendHtml(res, 400,
               htmlPage("This sign-in link is not valid",
                        "<p>The console only hands tokens to a <code>vorlik</code> program "
                        "listening on this machine's loopback address.</p>"));
      return;
    }
    std::string hidden =
        "<input type=\"hidden\" name=\"callback\" value=\"" + htmlEscape(callback) +
        "\"><input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(state) + "\">";
    sendHtml(res, 200,
             htmlPage("Authorize the vorlik CLI",
                      "<p>A terminal on <code>" + htmlEscape(host.empty() ? "this machine" : host) +
                          "</code> asks to sign in as <code>" + htmlEscape(kUserEmail) +
                          "</code>.</p><form method=\"post\" action=\"/cli/auth\">" + hidden +
                          "<button name=\"action\" value=\"approve\">Authorize</button>"
                          "<button class=\"secondary\" name=\"action\" value=\"cancel\">Cancel"
                          "</button></form>"));
  }

  void consoleDecide() {
    if (!sameOrigin()) {
      sendHtml(res, 403, htmlPage("Refused", "<p>That form came from another site.</p>"));
      return;
    }
    std::string callback = formValue("callback");
    std::string state = formValue("state");
    if (!loopbackCallback(callback) || state.empty()) {
      sendHtml(res, 400,
               htmlPage("This sign-in link is not valid",
                        "<p>The console only hands tokens to a <code>vorlik</code> program "
                        "listening on this machine's loopback address.</p>"));
      return;
    }
    std::string target = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                         "state=" + queryEscape(state);
    if (formValue("action") == "approve") {
      target += "&token=" + queryEscape(d.token_) + "&api_url=" + queryEscape(d.base_) +
                "&project_id=" + queryEscape(kProjectId);
    }
    res.set_redirect(target, 303);
  }

  // ---- apps ----

  std::optional<SqlRow> findApp(const std::string& key) {
    auto rows = db().query("SELECT " + kAppColumns + " FROM apps WHERE id = ?1 OR slug = ?1 " +
                               "ORDER BY id = ?1 DESC LIMIT 1",
                           {key});
    if (!rows || rows->empty()) {
      return std::nullopt;
    }
    return (*rows)[0];
  }

  std::optional<SqlRow> appOr404(const std::string& key) {
    auto app = findApp(key);
    if (!app) {
      sendError(res, 404, "app " + key + " not found", "not_found");
    }
    return app;
  }

  std::optional<SqlRow> latestBuild(const std::string& appId) {
    auto rows = db().query(
        "SELECT id, number, status, log, expose_port, site, created_at FROM builds WHERE app_id = "
        "?1 ORDER BY seq DESC LIMIT 1",
        {appId});
    if (!rows || rows->empty()) {
      return std::nullopt;
    }
    return (*rows)[0];
  }

  OrderedJson appJson(const SqlRow& r) {
    OrderedJson a;
    a["id"] = r.text(0);
    a["name"] = r.text(1);
    a["slug"] = r.text(2);
    a["project_id"] = r.text(3);
    a["source_type"] = r.text(4);
    a["image_url"] = r.text(5);
    a["repo_url"] = r.text(6);
    a["env"] = toOrdered(parseStored(r.text(7)));
    a["port"] = r.integer(8);
    a["replicas"] = r.integer(9);
    auto build = latestBuild(r.text(0));
    a["last_build_status"] = build ? build->text(2) : "";
    a["last_build_log"] = build ? build->text(3) : "";
    a["created_at"] = r.text(10);
    return a;
  }

  // Checks the fields an app create or update may carry; sends 400 and returns false on a bad one.
  bool checkAppFields(const Json& body) {
    if (body.contains("port") && !body["port"].is_null()) {
      auto p = asInt(body["port"]);
      if (!p || *p < 1 || *p > 65535) {
        sendError(res, 400, "port must be a number from 1 to 65535", "invalid_field");
        return false;
      }
    }
    if (body.contains("replicas") && !body["replicas"].is_null()) {
      auto n = asInt(body["replicas"]);
      if (!n || *n < 0 || *n > 100) {
        sendError(res, 400, "replicas must be a number from 0 to 100", "invalid_field");
        return false;
      }
    }
    if (body.contains("env") && !body["env"].is_null()) {
      bool good = body["env"].is_object();
      for (const auto& [k, v] : body["env"].items()) {
        good = good && !k.empty() && v.is_string();
      }
      if (!good) {
        sendError(res, 400, "env must be an object of text values", "invalid_field");
        return false;
      }
    }
    for (const char* key : {"name", "source_type", "image_url", "repo_url"}) {
      if (body.contains(key) && !body[key].is_null() && !body[key].is_string()) {
        sendError(res, 400, std::string(key) + " must be text", "invalid_field");
        return false;
      }
    }
    return true;
  }

  void listApps() {
    auto rows = db().query("SELECT " + kAppColumns + " FROM apps ORDER BY seq");
    if (!ok(rows)) {
      return;
    }
    OrderedJson list = OrderedJson::array();
    for (const SqlRow& r : *rows) {
      list.push_back(appJson(r));
    }
    OrderedJson out;
    out["apps"] = list;
    sendJson(res, 200, out);
  }

  void createApp() {
    auto body = bodyObject();
    if (!body || !checkAppFields(*body)) {
      return;
    }
    auto named = requiredName(*body, "app");
    if (!named) {
      return;
    }
    const std::string& name = named->name;
    const std::string& base = named->slug;
    int64_t port = body->contains("port") ? asInt((*body)["port"]).value_or(8080) : 8080;
    int64_t replicas = body->contains("replicas") ? asInt((*body)["replicas"]).value_or(1) : 1;
    std::string env =
        body->contains("env") && (*body)["env"].is_object() ? (*body)["env"].dump() : "{}";
    std::string source = body->value("source_type", std::string("upload"));
    std::string id = "app_" + randomHex(8);
    std::string project = projectOf(*body);
    Status s = db().transaction([&]() -> Status {
      std::string slug = base;
      for (int n = 2;; ++n) {
        auto taken = db().queryLocked("SELECT 1 FROM apps WHERE slug = ?1", {slug});
        if (!taken) {
          return taken.error();
        }
        if (taken->empty()) {
          break;
        }
        slug = base + "-" + std::to_string(n);
      }
      auto r = db().queryLocked(
          "INSERT INTO apps(id, name, slug, project_id, source_type, image_url, repo_url, env, "
          "port, replicas, created_at) VALUES(?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, ?9, ?10)",
          {id, name, slug, project, source, body->value("repo_url", std::string()), env, port,
           replicas, rfc3339(nowMs())});
      return r ? Status() : Status(r.error());
    });
    if (s) {
      internalError(*s);
      return;
    }
    sendJson(res, 201, appJson(*findApp(id)));
  }

  void patchApp(const SqlRow& app) {
    auto body = bodyObject();
    if (!body || !checkAppFields(*body)) {
      return;
    }
    std::string id = app.text(0);
    std::string name = app.text(1);
    if (body->contains("name") && (*body)["name"].is_string()) {
      name = trimSpace((*body)["name"].get<std::string>());
      if (name.empty()) {
        sendError(res, 400, "name must not be empty", "invalid_field");
        return;
      }
    }
    int64_t port = app.integer(8);
    int64_t replicas = app.integer(9);
    std::string env = app.text(7);
    if (body->contains("port") && !(*body)["port"].is_null()) {
      port = *asInt((*body)["port"]);
    }
    if (body->contains("replicas") && !(*body)["replicas"].is_null()) {
      replicas = *asInt((*body)["replicas"]);
    }
    if (body->contains("env") && (*body)["env"].is_object()) {
      env = (*body)["env"].dump();
    }
    auto r =
        db().exec("UPDATE apps SET name = ?2, port = ?3, replicas = ?4, env = ?5 WHERE id = ?1",
                  {id, name, port, replicas, env});
    if (!ok(r)) {
      return;
    }
    sendJson(res, 200, appJson(*findApp(id)));
  }

  void deleteApp(const SqlRow& app) {
    std::string id = app.text(0);
    auto builds = db().query("SELECT id FROM builds WHERE app_id = ?1", {id});
    if (!ok(builds)) {
      return;
    }
    Status s = db().execAll({{"DELETE FROM builds WHERE app_id = ?1", {id}},
                             {"DELETE FROM deployments WHERE app_id = ?1", {id}},
                             {"DELETE FROM events WHERE app_id = ?1", {id}},
                             {"DELETE FROM logs WHERE app_id = ?1", {id}},
                             {"DELETE FROM domains WHERE app_id = ?1", {id}},
                             {"DELETE FROM apps WHERE id = ?1", {id}}});
    if (s) {
      internalError(*s);
      return;
    }
    for (const SqlRow& b : *builds) {
      removeTree(d.opts_.dataDir + "/builds/" + b.text(0));
    }
    OrderedJson out;
    out["id"] = id;
    out["deleted"] = true;
    sendJson(res, 200, out);
  }

  // A queued build row numbered after the app's last one; its number.
  Result<int64_t> queueBuild(const std::string& appId, const std::string& id) {
    int64_t number = 0;
    Status s = db().transaction([&]() -> Status {
      auto n = db().queryLocked("SELECT COUNT(*) FROM builds WHERE app_id = ?1", {appId});
      if (!n) {
        return n.error();
      }
      number = (*n)[0].integer(0) + 1;
      auto r = db().queryLocked(
          "INSERT INTO builds(id, app_id, number, status, created_at) VALUES(?1, ?2, ?3, "
          "'queued', ?4)",
          {id, appId, number, rfc3339(nowMs())});
      return r ? Status() : Status(r.error());
    });
    if (s) {
      return std::unexpected(*s);
    }
    return number;
  }

  void upload(const SqlRow& app) {
    if (!req.is_multipart_form_data() || !req.has_file("file")) {
      sendError(res, 400, "expected a multipart form with the archive in the part \"file\"",
                "bad_request");
      return;
    }
    httplib::MultipartFormData file = req.get_file_value("file");
    if (file.content.size() > d.opts_.maxUpload) {
      sendError(res, 413,
                "the upload is " + std::to_string(file.content.size()) +
                    " bytes; this control plane accepts at most " +
                    std::to_string(d.opts_.maxUpload),
                "too_large");
      return;
    }
    auto listing = inspectTar(file.content);
    if (!listing) {
      sendError(res, 400, listing.error().text(), "bad_archive");
      return;
    }
    std::string appId = app.text(0);
    std::string id = "bld_" + randomHex(8);
    std::string dir = d.opts_.dataDir + "/builds/" + id;
    if (auto e = makeDirs(dir, 0700)) {
      internalError(*e);
      return;
    }
    // The archive is on disk before the build row exists, so a build is never without it.
    if (auto e = writeFileAtomic(dir + "/context.tar", file.content, 0600)) {
      removeTree(dir);
      internalError(*e);
      return;
    }
    auto number = queueBuild(appId, id);
    if (!number) {
      removeTree(dir);
      internalError(number.error());
      return;
    }
    event(appId, nowMs(), "Normal", "BuildQueued",
          "Build " + std::to_string(*number) + " queued (" + std::to_string(file.content.size()) +
              " bytes)");
    d.enqueueBuild(id);
    OrderedJson out;
    out["id"] = id;
    out["app_id"] = appId;
    out["number"] = *number;
    out["status"] = "queued";
    sendJson(res, 200, out);
  }

  void buildLog(const SqlRow& app) {
    auto build = latestBuild(app.text(0));
    if (!build) {
      sendError(res, 404, "app " + app.text(0) + " has no build yet", "not_found");
      return;
    }
    OrderedJson out;
    out["id"] = build->text(0);
    out["number"] = build->integer(1);
    out["status"] = build->text(2);
    out["log"] = build->text(3);
    sendJson(res, 200, out);
  }

  std::optional<SqlRow> currentDeployment(const std::string& appId) {
    auto rows = db().query(
        "SELECT d.id, d.build_id, d.image_url, d.created_at, d.ready_at, b.expose_port, b.site, "
        "b.number FROM deployments d JOIN builds b ON b.id = d.build_id WHERE d.app_id = ?1 "
        "ORDER BY d.seq DESC LIMIT 1",
        {appId});
    if (!rows || rows->empty()) {
      return std::nullopt;
    }
    return (*rows)[0];
  }

  void status(const SqlRow& app) {
    auto dep = currentDeployment(app.text(0));
    int64_t replicas = app.integer(9);
    OrderedJson out;
    if (!dep) {
      auto build = latestBuild(app.text(0));
      out["status"] = build && build->text(2) != "failed" ? "building" : "not deployed";
      out["ready_replicas"] = 0;
    } else if (dep->integer(4) > nowMs()) {
      out["status"] = "deploying";
      out["ready_replicas"] = 0;
    } else if (replicas == 0) {
      out["status"] = "stopped";
      out["ready_replicas"] = 0;
    } else {
      out["status"] = "running";
      out["ready_replicas"] = replicas;
    }
    out["desired_replicas"] = replicas;
    sendJson(res, 200, out);
  }

  void deployments(const SqlRow& app) {
    auto rows = db().query(
        "SELECT id, build_id, image_url, created_at, ready_at, reason FROM deployments WHERE "
        "app_id = ?1 ORDER BY seq DESC",
        {app.text(0)});
    if (!ok(rows)) {
      return;
    }
    OrderedJson list = OrderedJson::array();
    bool first = true;
    for (const SqlRow& r : *rows) {
      OrderedJson dep;
      dep["id"] = r.text(0);
      dep["status"] = !first ? "superseded" : r.integer(4) > nowMs() ? "deploying" : "running";
      dep["image_url"] = r.text(2);
      dep["created_at"] = r.text(3);
      dep["build_id"] = r.text(1);
      dep["reason"] = r.text(5);
      list.push_back(dep);
      first = false;
    }
    OrderedJson out;
    out["deployments"] = list;
    sendJson(res, 200, out);
  }

  OrderedJson eventList(const std::string& appId) {
    auto rows = appId.empty()
                    ? db().query(
                          "SELECT at, type, reason, message, app_id FROM events WHERE at <= ?1 "
                          "ORDER BY at, seq",
                          {nowMs()})
                    : db().query(
                          "SELECT at, type, reason, message, app_id FROM events WHERE app_id = ?1 "
                          "AND at <= ?2 ORDER BY at, seq",
                          {appId, nowMs()});
    OrderedJson list = OrderedJson::array();
    if (rows) {
      for (const SqlRow& r : *rows) {
        OrderedJson e;
        e["type"] = r.text(1);
        e["reason"] = r.text(2);
        e["message"] = r.text(3);
        e["timestamp"] = rfc3339(r.integer(0));
        e["app_id"] = r.text(4);
        list.push_back(e);
      }
    }
    return list;
  }

  void events(const SqlRow& app) {
    OrderedJson out;
    out["events"] = eventList(app.text(0));
    sendJson(res, 200, out);
  }

  void logs(const SqlRow& app) {
    auto rows = db().query(
        "SELECT line FROM (SELECT seq, line FROM logs WHERE app_id = ?1 AND at <= ?2 ORDER BY seq "
        "DESC LIMIT 200) ORDER BY seq",
        {app.text(0), nowMs()});
    if (!ok(rows)) {
      return;
    }
    std::string text;
    for (const SqlRow& r : *rows) {
      text += r.text(0) + "\n";
    }
    OrderedJson out;
    out["logs"] = text;
    sendJson(res, 200, out);
  }

  std::string appURL(const SqlRow& app) { return d.base_ + "/apps/" + app.text(2) + "/"; }

  void ingressURL(const SqlRow& app) {
    OrderedJson out;
    bool deployed = currentDeployment(app.text(0)).has_value();
    out["url"] = deployed ? appURL(app) : "";
    out["internal_endpoint"] =
        deployed ? app.text(2) + ".devplane.internal:" + std::to_string(app.integer(8)) : "";
    sendJson(res, 200, out);
  }

  void redeploy(const SqlRow& app, const std::string& reason) {
    auto rows = db().query(
        "SELECT id FROM builds WHERE app_id = ?1 AND status = 'success' ORDER BY seq DESC LIMIT 1",
        {app.text(0)});
    if (!ok(rows)) {
      return;
    }
    if (rows->empty()) {
      sendError(res, 409, "app " + app.text(0) + " has no successful build to deploy", "no_build");
      return;
    }
    if (auto e = d.deploy(app.text(0), (*rows)[0].text(0), reason)) {
      internalError(*e);
      return;
    }
    auto dep = currentDeployment(app.text(0));
    OrderedJson out;
    out["id"] = dep ? dep->text(0) : "";
    out["app_id"] = app.text(0);
    out["status"] = "deploying";
    sendJson(res, 200, out);
  }

  void pods(const SqlRow& app) {
    OrderedJson list = OrderedJson::array();
    auto dep = currentDeployment(app.text(0));
    if (dep) {
      bool ready = dep->integer(4) <= nowMs();
      for (int64_t i = 0; i < app.integer(9); ++i) {
        OrderedJson p;
        p["name"] = app.text(2) + "-" + dep->text(0).substr(4, 6) + "-" + std::to_string(i);
        p["status"] = ready ? "Running" : "ContainerCreating";
        p["ready"] = ready;
        p["restarts"] = 0;
        p["node"] = "devplane";
        list.push_back(p);
      }
    }
    OrderedJson out;
    out["pods"] = list;
    sendJson(res, 200, out);
  }

  void metrics(const SqlRow& app) {
    auto n = db().query("SELECT COUNT(*) FROM logs WHERE app_id = ?1", {app.text(0)});
    OrderedJson out;
    out["cpu_millicores"] = 0;
    out["memory_bytes"] = 0;
    out["requests"] = n && !n->empty() ? (*n)[0].integer(0) : 0;
    sendJson(res, 200, out);
  }

  void secrets(const SqlRow& app) {
    auto body = bodyObject();
    if (!body) {
      return;
    }
    auto rows = db().query("SELECT secrets FROM apps WHERE id = ?1", {app.text(0)});
    if (!ok(rows)) {
      return;
    }
    Json stored = rows->empty() ? Json::object() : parseStored((*rows)[0].text(0));
    for (const auto& [k, v] : body->items()) {
      stored[k] = v.is_string() ? v.get<std::string>() : v.dump();
    }
    if (!ok(db().exec("UPDATE apps SET secrets = ?2 WHERE id = ?1",
                      {app.text(0), stored.dump()}))) {
      return;
    }
    OrderedJson names = OrderedJson::array();
    for (const auto& [k, v] : stored.items()) {
      names.push_back(k);
    }
    OrderedJson out;
    out["app_id"] = app.text(0);
    out["secrets"] = names;
    sendJson(res, 200, out);
  }

  void auditEntries(const std::string& prefix) {
    auto rows = db().query(
        "SELECT at, actor, action, resource FROM audit WHERE substr(resource, 1, length(?1)) = ?1 "
        "ORDER BY seq",
        {prefix});
    if (!ok(rows)) {
      return;
    }
    OrderedJson list = OrderedJson::array();
    for (const SqlRow& r : *rows) {
      OrderedJson e;
      e["timestamp"] = r.text(0);
      e["actor"] = r.text(1);
      e["action"] = r.text(2);
      e["resource"] = r.text(3);
      list.push_back(e);
    }
    OrderedJson out;
    out["entries"] = list;
    sendJson(res, 200, out);
  }

  // ---- domains ----

  void domains(const SqlRow& app, const std::vector<std::string>& rest) {
    std::string appId = app.text(0);
    if (rest.empty() && req.method == "GET") {
      listDomains(appId);
    } else if (rest.empty() && req.method == "POST") {
      addDomain(appId);
    } else if (rest.size() == 1 && req.method == "DELETE") {
      removeDomain(appId, rest[0]);
    } else {
      notAllowed();
    }
  }

  void listDomains(const std::string& appId) {
    auto rows = db().query(
        "SELECT domain, app_id, created_at FROM domains WHERE app_id = ?1 ORDER BY seq", {appId});
    if (!ok(rows)) {
      return;
    }
    OrderedJson list = OrderedJson::array();
    for (const SqlRow& r : *rows) {
      OrderedJson dm;
      dm["domain"] = r.text(0);
      dm["app_id"] = r.text(1);
      dm["created_at"] = r.text(2);
      dm["status"] = "pending_dns";
      list.push_back(dm);
    }
    OrderedJson out;
    out["domains"] = list;
    sendJson(res, 200, out);
  }

  void addDomain(const std::string& appId) {
    auto body = bodyObject();
    if (!body) {
      return;
    }
    std::string domain = body->contains("domain") && (*body)["domain"].is_string()
                             ? toLower(trimSpace((*body)["domain"].get<std::string>()))
                             : "";
    if (!validDomain(domain)) {
      sendError(res, 400, "domain must be a host name such as www.example.com", "invalid_field");
      return;
    }
    auto taken = db().query("SELECT app_id FROM domains WHERE domain = ?1", {domain});
    if (!ok(taken)) {
      return;
    }
    if (!taken->empty()) {
      sendError(res, 409, "domain " + domain + " is already attached to an app", "conflict");
      return;
    }
    std::string at = rfc3339(nowMs());
    if (!ok(db().exec("INSERT INTO domains(domain, app_id, created_at) VALUES(?1, ?2, ?3)",
                      {domain, appId, at}))) {
      return;
    }
    OrderedJson out;
    out["domain"] = domain;
    out["app_id"] = appId;
    out["created_at"] = at;
    out["status"] = "pending_dns";
    sendJson(res, 201, out);
  }

  void removeDomain(const std::string& appId, const std::string& name) {
    auto gone =
        db().exec("DELETE FROM domains WHERE domain = ?1 AND app_id = ?2", {toLower(name), appId});
    if (!ok(gone)) {
      return;
    }
    if (*gone == 0) {
      sendError(res, 404, "domain " + name + " is not attached to this app", "not_found");
      return;
    }
    OrderedJson out;
    out["domain"] = toLower(name);
    out["deleted"] = true;
    sendJson(res, 200, out);
  }

  void notAllowed() {
    sendError(res, 405, req.method + " is not supported on " + req.path, "method_not_allowed");
  }

  void noRoute() {
    sendError(res, 404, "no route for " + req.method + " " + req.path, "not_found");
  }

  void appRoutes(const std::vector<std::string>& seg) {
    // seg[0] == "apps"
    const std::string& m = req.method;
    if (seg.size() == 1) {
      if (m == "GET") {
        listApps();
      } else if (m == "POST") {
        createApp();
      } else {
        notAllowed();
      }
      return;
    }
    auto app = appOr404(seg[1]);
    if (!app) {
      return;
    }
    if (seg.size() == 2) {
      if (m == "GET") {
        sendJson(res, 200, appJson(*app));
      } else if (m == "PATCH" || m == "PUT") {
        patchApp(*app);
      } else if (m == "DELETE") {
        deleteApp(*app);
      } else {
        notAllowed();
      }
      return;
    }
    const std::string& what = seg[2];
    if (what == "domains") {
      domains(*app, std::vector<std::string>(seg.begin() + 3, seg.end()));
      return;
    }
    if (seg.size() != 3) {
      noRoute();
    } else if (m == "POST") {
      appAction(*app, what);
    } else if (m != "GET") {
      notAllowed();
    } else {
      appView(*app, what);
    }
  }

  // POST /api/v1/apps/{id}/{what}
  void appAction(const SqlRow& app, const std::string& what) {
    if (what == "build") {
      upload(app);
    } else if (what == "deploy") {
      redeploy(app, "redeploy");
    } else if (what == "restart") {
      redeploy(app, "restart");
    } else if (what == "secrets") {
      secrets(app);
    } else {
      noRoute();
    }
  }

  // GET /api/v1/apps/{id}/{what}
  void appView(const SqlRow& app, const std::string& what) {
    if (what == "build-log") {
      buildLog(app);
    } else if (what == "status") {
      status(app);
    } else if (what == "deployments") {
      deployments(app);
    } else if (what == "events") {
      events(app);
    } else if (what == "logs") {
      logs(app);
    } else if (what == "ingress-url") {
      ingressURL(app);
    } else if (what == "pods") {
      pods(app);
    } else if (what == "metrics") {
      metrics(app);
    } else if (what == "audit") {
      auditEntries("/api/v1/apps/" + app.text(0));
    } else {
      noRoute();
    }
  }

  // ---- databases ----

  // Fresh credentials for a database named after `slug`.
  static OrderedJson newCredentials(const std::string& slug) {
    // The password always holds characters that a connection URI has to escape.
    std::string password =
        randomFrom("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", 18);
    password.insert(5, "@");
    password.insert(11, "/");
    password += randomFrom("#%:?", 1);
    std::string user = "u_" + randomHex(4);
    std::string database;
    for (char c : slug) {
      database += c == '-' ? '_' : c;
    }
    std::string readUser = user + "_ro";
    std::string readPassword = randomFrom("abcdefghijkmnopqrstuvwxyz23456789", 10) + "@/" +
                               randomFrom("ABCDEFGHJKLMNPQRSTUVWXYZ", 6);
    OrderedJson cred;
    cred["host"] = "127.0.0.1";
    cred["port"] = 5432;
    cred["user"] = user;
    cred["password"] = password;
    cred["database"] = database;
    cred["uri"] = "postgresql://" + percentEncode(user) + ":" + percentEncode(password) +
                  "@127.0.0.1:5432/" + database + "?sslmode=disable";
    cred["uri_read_only"] = "postgresql://" + percentEncode(readUser) + ":" +
                            percentEncode(readPassword) + "@127.0.0.1:5432/" + database +
                            "?sslmode=disable";
    return cred;
  }

  // The database's record and its credentials, both or neither.
  Status storeDatabase(const std::string& kind, const std::string& id, const Json& item,
                       const OrderedJson& cred) {
    return db().transaction([&]() -> Status {
      auto a = db().queryLocked("INSERT INTO resources(kind, id, body) VALUES(?1, ?2, ?3)",
                                {kind, id, item.dump()});
      if (!a) {
        return a.error();
      }
      auto b =
          db().queryLocked("INSERT INTO credentials(id, body) VALUES(?1, ?2)", {id, cred.dump()});
      return b ? Status() : Status(b.error());
    });
  }

  void createDatabase(const std::string& kind) {
    auto body = bodyObject();
    if (!body) {
      return;
    }
    auto named = requiredName(*body, "db");
    if (!named) {
      return;
    }
    const std::string& name = named->name;
    const std::string& slug = named->slug;
    std::string workload = body->value("workload_type", std::string("dev"));
    if (workload != "dev" && workload != "production") {
      sendError(res, 400, "workload_type must be dev or production", "invalid_field");
      return;
    }
    int64_t storage = 10;
    if (body->contains("storage_gb")) {
      auto s = asInt((*body)["storage_gb"]);
      if (!s || *s < 1 || *s > 500) {
        sendError(res, 400, "storage_gb must be a number from 1 to 500", "invalid_field");
        return;
      }
      storage = *s;
    }
    std::string id = "db_" + randomHex(8);
    Json item = *body;
    item["id"] = id;
    item["name"] = name;
    item["slug"] = slug;
    item["project_id"] = projectOf(*body);
    item["db_type"] = body->value("db_type", std::string("postgresql"));
    if (item.value("version", std::string()).empty()) {
      item["version"] = "16";
    }
    if (item.value("region", std::string()).empty()) {
      item["region"] = "local";
    }
    item["workload_type"] = workload;
    item["storage_gb"] = storage;
    item["replicas"] = body->contains("replicas") ? asInt((*body)["replicas"]).value_or(1) : 1;
    item["status"] = "available";
    item["created_at"] = rfc3339(nowMs());
    OrderedJson cred = newCredentials(slug);
    if (Status s = storeDatabase(kind, id, item, cred)) {
      internalError(*s);
      return;
    }
    sendJson(res, 201, toOrdered(item));
  }

  void credentials(const std::string& id) {
    auto rows = db().query("SELECT body FROM credentials WHERE id = ?1", {id});
    if (!ok(rows)) {
      return;
    }
    if (rows->empty()) {
      sendError(res, 404, "database " + id + " not found", "not_found");
      return;
    }
    res.status = 200;
    res.set_content((*rows)[0].text(0), "application/json");
  }

  // ---- catalogue kinds ----

  std::optional<Json> findItem(const std::string& kind, const std::string& id) {
    auto rows = db().query("SELECT body FROM resources WHERE kind = ?1 AND id = ?2", {kind, id});
    if (!rows || rows->empty()) {
      return std::nullopt;
    }
    return parseStored((*rows)[0].text(0));
  }

  void listItems(const std::string& kind, const std::string& key) {
    auto rows = db().query("SELECT body FROM resources WHERE kind = ?1 ORDER BY seq", {kind});
    if (!ok(rows)) {
      return;
    }
    OrderedJson list = OrderedJson::array();
    for (const SqlRow& r : *rows) {
      list.push_back(toOrdered(parseStored(r.text(0))));
    }
    OrderedJson out;
    out[key] = list;
    sendJson(res, 200, out);
  }

  void createItem(const std::string& kind, const std::string& prefix, bool namedById,
                  std::optional<Json> body = std::nullopt) {
    if (!body) {
      body = bodyObject();
      if (!body) {
        return;
      }
    }
    Json item = *body;
    std::string id;
    if (namedById) {
      id = item.contains("name") && item["name"].is_string() ? item["name"].get<std::string>() : "";
      if (id.empty() || id.find('/') != std::string::npos) {
        sendError(res, 400, "name is required", "invalid_field");
        return;
      }
    } else {
      id = prefix + "_" + randomHex(6);
      item["id"] = id;
    }
    if (!item.contains("status")) {
      item["status"] = "active";
    }
    item["created_at"] = rfc3339(nowMs());
    auto r = db().exec(
        "INSERT INTO resources(kind, id, body) VALUES(?1, ?2, ?3) ON CONFLICT DO "
        "NOTHING",
        {kind, id, item.dump()});
    if (!ok(r)) {
      return;
    }
    if (*r == 0) {
      sendError(res, 409, id + " already exists", "conflict");
      return;
    }
    sendJson(res, 201, toOrdered(item));
  }

  void itemRoutes(const Resource& row, const std::vector<std::string>& rest) {
    std::string kind(row.name);
    if (rest.empty()) {
      collectionRoutes(row);
      return;
    }
    const std::string& id = rest[0];
    auto item = findItem(kind, id);
    if (!item) {
      sendError(res, 404, singular(row.name) + " " + id + " not found", "not_found");
      return;
    }
    if (rest.size() == 1) {
      const std::string& m = req.method;
      if (m == "GET") {
        sendJson(res, 200, toOrdered(*item));
      } else if (m == "PATCH" || m == "PUT") {
        patchItem(kind, id, *item);
      } else if (m == "DELETE") {
        deleteItem(row, id);
      } else {
        notAllowed();
      }
      return;
    }
    std::string suffix;
    for (size_t i = 1; i < rest.size(); ++i) {
      suffix += "/" + rest[i];
    }
    subRoutes(row, id, suffix);
  }

  // /api/v1/{kind}
  void collectionRoutes(const Resource& row) {
    std::string kind(row.name);
    const std::string& m = req.method;
    if (m == "GET") {
      if (row.name == "events") {
        OrderedJson out;
        out["events"] = eventList("");
        sendJson(res, 200, out);
      } else if (row.name == "audit") {
        auditEntries("");
      } else {
        listItems(kind, std::string(row.listKey));
      }
    } else if (m == "POST") {
      if (row.name == "databases") {
        createDatabase(kind);
      } else {
        createItem(kind, row.name == "projects" ? "proj" : singular(row.name),
                   row.label() == "NAME");
      }
    } else {
      notAllowed();
    }
  }

  void patchItem(const std::string& kind, const std::string& id, Json& item) {
    auto body = bodyObject();
    if (!body) {
      return;
    }
    for (const auto& [k, v] : body->items()) {
      if (k != "id" && k != "created_at") {
        item[k] = v;
      }
    }
    if (!ok(db().exec("UPDATE resources SET body = ?3 WHERE kind = ?1 AND id = ?2",
                      {kind, id, item.dump()}))) {
      return;
    }
    sendJson(res, 200, toOrdered(item));
  }

  // The item, everything below it and, for a database, its credentials.
  void deleteItem(const Resource& row, const std::string& id) {
    std::string kind(row.name);
    std::string under = kind + "/" + id + "/";
    Status s = db().execAll({
        {"DELETE FROM resources WHERE kind = ?1 AND id = ?2", {kind, id}},
        {"DELETE FROM resources WHERE substr(kind, 1, length(?1)) = ?1", {under}},
        {"DELETE FROM credentials WHERE id = ?1", {row.name == "databases" ? id : ""}},
    });
    if (s) {
      internalError(*s);
      return;
    }
    OrderedJson out;
    out["id"] = id;
    out["deleted"] = true;
    sendJson(res, 200, out);
  }

  // /api/v1/{kind}/{id}/{suffix}: the item's actions and the lists they fill.
  void subRoutes(const Resource& row, const std::string& id, const std::string& suffix) {
    std::string kind(row.name);
    const std::string& m = req.method;
    if (row.name == "databases" && suffix == "/credentials" && m == "GET") {
      credentials(id);
      return;
    }
    const Action* act = nullptr;
    bool pathKnown = false;
    for (const Action& a : row.actions) {
      if (a.path == suffix) {
        pathKnown = true;
        if (a.method == m) {
          act = &a;
          break;
        }
      }
    }
    if (!act) {
      pathKnown ? notAllowed() : noRoute();
      return;
    }
    std::string sub = kind + "/" + id + suffix;
    if (m == "GET") {
      actionList(sub, suffix);
      return;
    }
    std::optional<Json> body = Json::object();
    if (act->takesFields) {
      body = bodyObject();
      if (!body) {
        return;
      }
    }
    if (!body->contains("status")) {
      (*body)["status"] = "completed";
    }
    (*body)[singular(row.name) + "_id"] = id;
    (*body)["action"] = std::string(act->name);
    createItem(sub, singular(act->name), false, body);
  }

  // GET of an action: the items it made, or for /metrics a quiet reading.
  void actionList(const std::string& sub, const std::string& suffix) {
    if (suffix == "/metrics") {
      OrderedJson out;
      out["cpu_percent"] = 0;
      out["memory_percent"] = 0;
      out["network_rx_bytes"] = 0;
      out["network_tx_bytes"] = 0;
      sendJson(res, 200, out);
      return;
    }
    std::string key = suffix.substr(1);
    for (char& c : key) {
      if (c == '-' || c == '/') {
        c = '_';
      }
    }
    listItems(sub, key);
  }

  void api() {
    std::vector<std::string> seg = segmentsOf(req.path);
    // seg[0] == "api"
    if (seg.size() < 3 || seg[1] != "v1") {
      noRoute();
      return;
    }
    seg.erase(seg.begin(), seg.begin() + 2);
    if (seg.size() == 3 && seg[0] == "auth" && seg[1] == "device") {
      if (req.method != "POST") {
        notAllowed();
      } else if (seg[2] == "code") {
        deviceCode();
      } else if (seg[2] == "token") {
        deviceToken();
      } else {
        noRoute();
      }
      return;
    }
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || !constantTimeEqual(auth.substr(7), d.token_)) {
      sendError(res, 401, "missing or invalid API token", "unauthorized");
      return;
    }
    if (seg.size() == 2 && seg[0] == "auth" && seg[1] == "me") {
      req.method == "GET" ? me() : notAllowed();
      return;
    }
    if (seg[0] == "apps") {
      appRoutes(seg);
      return;
    }
    // The longest catalogue path that begins the request path names the kind.
    const Resource* best = nullptr;
    size_t bestLen = 0;
    for (const Resource& row : catalogue()) {
      std::vector<std::string> rowSeg = segmentsOf(row.path);
      rowSeg.erase(rowSeg.begin(), rowSeg.begin() + 2);
      if (rowSeg.size() <= seg.size() && rowSeg.size() > bestLen &&
          std::equal(rowSeg.begin(), rowSeg.end(), seg.begin())) {
        best = &row;
        bestLen = rowSeg.size();
      }
    }
    if (!best) {
      noRoute();
      return;
    }
    itemRoutes(*best, std::vector<std::string>(seg.begin() + static_cast<std::ptrdiff_t>(bestLen),
                                               seg.end()));
  }

  // ---- ingress ----

  void accessLog(const std::string& appId, int status, size_t bytes) {
    d.record("INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
             {appId, nowMs(),
              req.remote_addr + " - - [" + rfc3339(nowMs()) + "] \"" + req.method + " " + req.path +
                  " HTTP/1.1\" " + std::to_string(status) + " " + std::to_string(bytes)});
  }

  void ingress() {
    std::vector<std::string> seg = segmentsOf(req.path);
    // seg[0] == "apps"
    if (seg.size() < 2) {
      sendHtml(res, 404, htmlPage("No such app", "<p>Nothing is deployed at this address.</p>"));
      return;
    }
    auto rows = db().query("SELECT " + kAppColumns + " FROM apps WHERE slug = ?1", {seg[1]});
    if (!rows || rows->empty()) {
      sendHtml(res, 404, htmlPage("No such app", "<p>Nothing is deployed at this address.</p>"));
      return;
    }
    const SqlRow& app = (*rows)[0];
    std::string prefix = "/apps/" + seg[1];
    if (req.path == prefix) {
      res.set_redirect(prefix + "/", 301);
      return;
    }
    auto dep = currentDeployment(app.text(0));
    if (!dep || dep->integer(4) > nowMs() || app.integer(9) == 0) {
      sendHtml(res, 503,
               htmlPage("Not running yet", "<p>" + htmlEscape(app.text(1)) +
                                               " has no ready replica at the moment.</p>"));
      accessLog(app.text(0), 503, 0);
      return;
    }
    int64_t expose = dep->integer(5);
    if (expose != 0 && expose != app.integer(8)) {
      sendHtml(res, 502, badGatewayPage());
      accessLog(app.text(0), 502, 0);
      return;
    }
    std::vector<std::string> rest(seg.begin() + 2, seg.end());
    for (const std::string& s : rest) {
      if (s == "." || s == "..") {
        sendHtml(res, 400, htmlPage("Bad request", "<p>That path is not allowed.</p>"));
        return;
      }
    }
    serveDeployment(app, *dep, rest);
  }

  // The running deployment's page: its site's file at `rest`, or a placeholder when it has none.
  void serveDeployment(const SqlRow& app, const SqlRow& dep, const std::vector<std::string>& rest) {
    bool hasSite = dep.cols.size() > 6 && !std::holds_alternative<std::nullptr_t>(dep.cols[6]);
    if (!hasSite) {
      if (!rest.empty()) {
        sendHtml(res, 404, htmlPage("Not found", "<p>This app serves no files.</p>"));
        accessLog(app.text(0), 404, 0);
        return;
      }
      std::string page =
          htmlPage(app.text(1), "<p>Build " + std::to_string(dep.integer(7)) + " of <code>" +
                                    htmlEscape(app.text(1)) + "</code> is running (<code>" +
                                    htmlEscape(dep.text(2)) + "</code>, build <code>" +
                                    htmlEscape(dep.text(1)) + "</code>).</p>");
      sendHtml(res, 200, page);
      accessLog(app.text(0), 200, page.size());
      return;
    }
    std::string site = d.opts_.dataDir + "/builds/" + dep.text(1) + "/ctx";
    if (!dep.text(6).empty()) {
      site += "/" + dep.text(6);
    }
    std::string rel;
    for (const std::string& s : rest) {
      rel += "/" + s;
    }
    auto file = resolveInside(site, rel);
    if (!file) {
      sendHtml(res, 404, htmlPage("Not found", "<p>No file at this address.</p>"));
      accessLog(app.text(0), 404, 0);
      return;
    }
    auto data = readFile(*file);
    if (!data) {
      sendHtml(res, 404, htmlPage("Not found", "<p>No file at this address.</p>"));
      accessLog(app.text(0), 404, 0);
      return;
    }
    res.status = 200;
    res.set_content(*data, contentTypeFor(*file));
    accessLog(app.text(0), 200, data->size());
  }

  // The real path of `rel` below `root` (a folder gives its index.html), or nullopt when it
  // does not exist or its real path lies outside `root`.
  static std::optional<std::string> resolveInside(const std::string& root, const std::string& rel) {
    char buf[PATH_MAX];
    if (::realpath(root.c_str(), buf) == nullptr) {
      return std::nullopt;
    }
    std::string realRoot = buf;
    std::string want = root + rel;
    if (::realpath(want.c_str(), buf) == nullptr) {
      return std::nullopt;
    }
    std::string real = buf;
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string index = real + "/index.html";
      if (::realpath(index.c_str(), buf) == nullptr) {
        return std::nullopt;
      }
      real = buf;
    }
    if (real != realRoot && !real.starts_with(realRoot + "/")) {
      return std::nullopt;
    }
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    return real;
  }

  void landing() {
    auto rows = db().query("SELECT name, slug FROM apps ORDER BY seq");
    std::string list;
    if (rows) {
      for (const SqlRow& r : *rows) {
        list += "<p><a href=\"/apps/" + htmlEscape(r.text(1)) + "/\">" + htmlEscape(r.text(0)) +
                "</a></p>";
      }
    }
    sendHtml(res, 200,
             htmlPage("vorlik devplane",
                      "<p>A local control plane for <code>vorlik</code>. Its API lives under "
                      "<code>/api/v1</code>.</p>" +
                          (list.empty() ? "<p>No apps yet.</p>" : list)));
  }
};

Devplane::Devplane(Options opts)
    : opts_(std::move(opts)), http_(std::make_unique<httplib::Server>()) {
  log_ = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
}

Devplane::~Devplane() {
  stop();
  if (builder_.joinable()) {
    builder_.join();
  }
}

Status Devplane::loadToken() {
  std::string path = opts_.dataDir + "/token";
  bool missing = false;
  auto text = readFile(path, &missing);
  if (text && !trimSpace(*text).empty()) {
    token_ = trimSpace(*text);
    ::chmod(path.c_str(), 0600);
    return std::nullopt;
  }
  if (!text && !missing) {
    return text.error();
  }
  token_ = "vdp_" + randomHex(24);
  return writeFileAtomic(path, token_ + "\n", 0600);
}

Status Devplane::seed() {
  auto seeded = db_.query("SELECT value FROM meta WHERE key = 'seeded'");
  if (!seeded) {
    return seeded.error();
  }
  if (!seeded->empty()) {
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
  return db_.transaction([&]() -> Status {
    for (const auto& [kind, body] : rows) {
      Json v = parseStored(body);
      std::string id = v.contains("id") ? v["id"].get<std::string>() : v["name"].get<std::string>();
      auto r = db_.queryLocked("INSERT OR IGNORE INTO resources(kind, id, body) VALUES(?1, ?2, ?3)",
                               {kind, id, body});
      if (!r) {
        return r.error();
      }
    }
    auto r = db_.queryLocked("INSERT INTO meta(key, value) VALUES('seeded', ?1)", {at});
    return r ? Status() : Status(r.error());
  });
}

Status Devplane::start() {
  if (auto e = makeDirs(opts_.dataDir + "/builds", 0700)) {
    return e;
  }
  ::chmod(opts_.dataDir.c_str(), 0700);
  if (auto e = loadToken()) {
    return e;
  }
  if (auto e = db_.open(opts_.dataDir + "/devplane.db", kSchema)) {
    return e;
  }
  if (auto e = seed()) {
    return e;
  }
  route();
  int port = opts_.port;
  if (port == 0) {
    port = http_->bind_to_any_port(opts_.host);
    if (port < 0) {
      return Error("listen on " + opts_.host + ": no free port");
    }
  } else if (!http_->bind_to_port(opts_.host, port)) {
    return Error("listen on " + baseURL(opts_.host, port).substr(7) +
                 ": the address is in use or not available");
  }
  base_ = baseURL(opts_.host, port);
  // Builds cut short by a stop or a crash start over from their stored archive.
  auto pending =
      db_.query("SELECT id FROM builds WHERE status IN ('queued', 'building') ORDER BY seq");
  if (!pending) {
    return pending.error();
  }
  for (const SqlRow& r : *pending) {
    record("UPDATE builds SET status = 'queued', log = '' WHERE id = ?1", {r.text(0)});
    queue_.push_back(r.text(0));
  }
  builder_ = std::thread([this] { builderLoop(); });
  return std::nullopt;
}

void Devplane::route() {
  // Uploads may reach the limit plus the form's own framing; the handler applies the exact limit.
  http_->set_payload_max_length(static_cast<size_t>(opts_.maxUpload) + 64ull * 1024);
  // A client that asks before sending learns at once that an oversized upload will be refused.
  http_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        uint64_t length = req.get_header_value<uint64_t>("Content-Length");
        if (length > opts_.maxUpload + 64ull * 1024) {
          res.status = 413;
          return 413;
        }
        return 100;
      });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", httplib::Server::Handler(handler));
  http_->Put(".*", httplib::Server::Handler(handler));
  http_->Patch(".*", httplib::Server::Handler(handler));
  http_->Delete(".*", httplib::Server::Handler(handler));
  http_->Options(".*", handler);
  http_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) {
      return;
    }
    if (res.status == 413) {
      sendError(res, 413,
                "the upload is larger than this control plane accepts (" +
                    std::to_string(opts_.maxUpload) + " bytes)",
                "too_large");
    } else if (req.path.starts_with("/api/")) {
      sendError(res, res.status, "request failed with status " + std::to_string(res.status),
                "error");
    }
  });
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
          what = "internal error";
        }
        sendError(res, 500, what, "internal");
      });
  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log_(rfc3339(nowMs()) + " " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

void Devplane::handle(const httplib::Request& req, httplib::Response& res) {
  Api api{*this, req, res};
  const std::string& p = req.path;
  if (p.starts_with("/api/")) {
    api.api();
    bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (changes && res.status < 400 && !p.starts_with("/api/v1/auth/")) {
      record("INSERT INTO audit(at, actor, action, resource) VALUES(?1, ?2, ?3, ?4)",
             {rfc3339(nowMs()), std::string(kUserEmail), req.method, p});
    }
  } else if (p == "/") {
    api.landing();
  } else if (p == "/device") {
    req.method == "POST" ? api.deviceDecide() : api.devicePage();
  } else if (p == "/cli/auth") {
    req.method == "POST" ? api.consoleDecide() : api.consolePage();
  } else if (p == "/apps" || p.starts_with("/apps/")) {
    api.ingress();
  } else {
    sendHtml(res, 404, htmlPage("Not found", "<p>Nothing lives at this address.</p>"));
  }
}

bool Devplane::serve() {
  return http_->listen_after_bind();
}

void Devplane::stop() {
  {
    std::lock_guard lock(qmu_);
    stopping_ = true;
  }
  qcv_.notify_all();
  http_->stop();
}

void Devplane::enqueueBuild(const std::string& buildId) {
  {
    std::lock_guard lock(qmu_);
    queue_.push_back(buildId);
  }
  qcv_.notify_all();
}

void Devplane::builderLoop() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      id = queue_.front();
      queue_.pop_front();
    }
    runBuild(id);
  }
}

Status Devplane::deploy(const std::string& appId, const std::string& buildId,
                        const std::string& reason) {
  auto rows = db_.query(
      "SELECT a.slug, b.number, b.expose_port, a.port, a.replicas FROM apps a JOIN builds b ON "
      "b.app_id = a.id WHERE a.id = ?1 AND b.id = ?2",
      {appId, buildId});
  if (!rows) {
    return rows.error();
  }
  if (rows->empty()) {
    return Error("build " + buildId + " of app " + appId + " not found");
  }
  const SqlRow& r = (*rows)[0];
  std::string image = "devplane.local/" + r.text(0) + ":" + std::to_string(r.integer(1));
  int64_t now = nowMs();
  int64_t ready = now + opts_.rolloutDelay.count();
  std::string id = "dep_" + randomHex(8);
  int64_t listen = r.integer(2) != 0 ? r.integer(2) : r.integer(3);
  return db_.transaction([&]() -> Status {
    std::vector<std::pair<std::string, std::vector<SqlValue>>> work = {
        {"INSERT INTO deployments(id, app_id, build_id, image_url, created_at, ready_at, reason) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         {id, appId, buildId, image, rfc3339(now), ready, reason}},
        {"UPDATE apps SET image_url = ?2 WHERE id = ?1", {appId, image}},
        {"INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Normal', "
         "'ScalingReplicaSet', ?3)",
         {appId, now,
          "Scaled up replica set " + id + " to " + std::to_string(r.integer(4)) + " (" + reason +
              ")"}},
        {"INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Normal', 'Pulled', "
         "?3)",
         {appId, now, "Container image \"" + image + "\" already present on machine"}},
        {"INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Normal', "
         "'Started', ?3)",
         {appId, ready, "Started container " + r.text(0)}},
        {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
         {appId, ready, "[" + rfc3339(ready) + "] starting " + image + " (" + reason + ")"}},
        {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
         {appId, ready, "[" + rfc3339(ready) + "] serving on 0.0.0.0:" + std::to_string(listen)}},
    };
    for (auto& [sql, params] : work) {
      auto q = db_.queryLocked(sql, params);
      if (!q) {
        return q.error();
      }
    }
    return std::nullopt;
  });
}

void Devplane::record(std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto r = db_.exec(sql, params); !r) {
    log_("database: " + r.error().text());
  }
}

Result<TarListing> Devplane::unpackContext(const std::string& dir, std::string& bytes) {
  auto read = readFile(dir + "/context.tar");
  if (!read) {
    return errorf("error: the build context is gone: " + read.error().text());
  }
  bytes = std::move(*read);
  auto listing = inspectTar(bytes);
  if (!listing) {
    return errorf("error: " + listing.error().text());
  }
  removeTree(dir + "/ctx");
  if (auto e = makeDirs(dir + "/ctx", 0700)) {
    return errorf("error: " + e->text());
  }
  if (auto e = extractTar(bytes, dir + "/ctx")) {
    return errorf("error: unpacking the build context: " + e->text());
  }
  return listing;
}

bool Devplane::playBuildLog(const std::string& buildId, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    {
      std::unique_lock lock(qmu_);
      if (qcv_.wait_for(lock, opts_.buildPace, [&] { return stopping_; })) {
        return false;  // picked up again at the next start
      }
    }
    record("UPDATE builds SET log = log || ?2 WHERE id = ?1", {buildId, line + "\n"});
  }
  return true;
}

void Devplane::runBuild(const std::string& buildId) {
  auto rows = db_.query(
      "SELECT b.app_id, b.number, a.slug FROM builds b JOIN apps a ON a.id = b.app_id WHERE b.id "
      "= ?1",
      {buildId});
  if (!rows || rows->empty()) {
    return;  // the app was deleted meanwhile
  }
  std::string appId = (*rows)[0].text(0);
  int64_t number = (*rows)[0].integer(1);
  std::string slug = (*rows)[0].text(2);
  record("UPDATE builds SET status = 'building', log = '' WHERE id = ?1", {buildId});
  record(
      "INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Normal', "
      "'BuildStarted', ?3)",
      {appId, nowMs(), "Build " + std::to_string(number) + " started"});
  std::string bytes;
  auto listing = unpackContext(opts_.dataDir + "/builds/" + buildId, bytes);
  if (!listing) {
    record("UPDATE builds SET status = 'failed', log = log || ?2 WHERE id = ?1",
           {buildId, listing.error().text() + "\n"});
    return;
  }
  BuildPlan plan = planBuild(*listing, slug + ":" + std::to_string(number), buildId, bytes.size());
  if (!playBuildLog(buildId, plan.lines)) {
    return;
  }
  if (!plan.succeeded) {
    record("UPDATE builds SET status = 'failed' WHERE id = ?1", {buildId});
    record(
        "INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Warning', "
        "'BuildFailed', ?3)",
        {appId, nowMs(), "Build " + std::to_string(number) + " failed"});
    return;
  }
  SqlValue site = plan.site ? SqlValue(*plan.site) : SqlValue(nullptr);
  record("UPDATE builds SET status = 'success', expose_port = ?2, site = ?3 WHERE id = ?1",
         {buildId, static_cast<int64_t>(plan.exposePort), site});
  record(
      "INSERT INTO events(app_id, at, type, reason, message) VALUES(?1, ?2, 'Normal', "
      "'BuildSucceeded', ?3)",
      {appId, nowMs(), "Build " + std::to_string(number) + " succeeded"});
  if (auto e = deploy(appId, buildId, "build " + std::to_string(number))) {
    log_("deploy of " + buildId + " failed: " + e->text());
  }
}

}  // namespace vorlik::devplane
