/*
 * Handles HTTP requests for an app's custom domains and for creating managed-database records with
 * generated credentials. domainRoutes dispatches on method and path remainder to list, add or
 * remove rows of the domains table. Each handler reports storage failures through Exchange::ok and
 * answers with JSON. createDatabase validates the request and stores the resource together with
 * its credentials; credentials returns that stored body unchanged. Domains always report status
 * pending_dns, and no DNS check is made here.
 */
#include "devplane/routes.h"
#include "devplane/util.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {
namespace {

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

void listDomains(Exchange& x, const std::string& appId) {
  auto rows = x.db().query(
      "SELECT domain, app_id, created_at FROM domains WHERE app_id = ?1 ORDER BY seq", {appId});
  if (!x.ok(rows)) {
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const SqlRow& r : *rows) {
    OrderedJson dm;
    dm["domain"] = r.text("domain");
    dm["app_id"] = r.text("app_id");
    dm["created_at"] = r.text("created_at");
    // The status is fixed in the answer, not stored.
    dm["status"] = "pending_dns";
    list.push_back(dm);
  }
  OrderedJson out;
  out["domains"] = list;
  sendJson(x.res, 200, out);
}

void addDomain(Exchange& x, const std::string& appId) {
  auto body = x.bodyObject();
  if (!body) {
    return;
  }
  std::string domain = body->contains("domain") && (*body)["domain"].is_string()
                           ? toLower(trimSpace((*body)["domain"].get<std::string>()))
                           : "";
  if (!validDomain(domain)) {
    sendError(x.res, 400, "domain must be a host name such as www.example.com", "invalid_field");
    return;
  }
  // Uniqueness spans all apps: a domain already attached anywhere, this app included, gives 409.
  auto taken = x.store().queryOne("SELECT app_id FROM domains WHERE domain = ?1", {domain});
  if (!x.ok(taken)) {
    return;
  }
  if (*taken) {
    sendError(x.res, 409, "domain " + domain + " is already attached to an app", "conflict");
    return;
  }
  std::string at = rfc3339(nowMs());
  if (!x.ok(x.db().exec("INSERT INTO domains(domain, app_id, created_at) VALUES(?1, ?2, ?3)",
                        {domain, appId, at}))) {
    return;
  }
  OrderedJson out;
  out["domain"] = domain;
  out["app_id"] = appId;
  out["created_at"] = at;
  out["status"] = "pending_dns";
  sendJson(x.res, 201, out);
}

void removeDomain(Exchange& x, const std::string& appId, const std::string& name) {
  auto gone =
      x.db().exec("DELETE FROM domains WHERE domain = ?1 AND app_id = ?2", {toLower(name), appId});
  if (!x.ok(gone)) {
    return;
  }
  // Zero means no such domain is attached to this app.
  if (*gone == 0) {
    sendError(x.res, 404, "domain " + name + " is not attached to this app", "not_found");
    return;
  }
  OrderedJson out;
  out["domain"] = toLower(name);
  out["deleted"] = true;
  sendJson(x.res, 200, out);
}

// A connection URI for made-up credentials.
std::string postgresURI(const std::string& user, const std::string& password,
                        const std::string& database) {
  // User and password are escaped for the userinfo part; the database name goes in as is.
  return "postgresql://" + escapeUserinfo(user) + ":" + escapeUserinfo(password) +
         "@127.0.0.1:5432/" + database + "?sslmode=disable";
}

// Fresh credentials for a database named after `slug`.
OrderedJson newCredentials(const std::string& slug) {
  // The password always holds characters that a connection URI has to escape.
  std::string password =
      randomFrom("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", 18);
  // Inserting @ and / at fixed places and appending one of #%:? guarantees characters that
  // escapeUserinfo must encode; the password ends at 21 characters.
  password.insert(5, "@");
  password.insert(11, "/");
  password += randomFrom("#%:?", 1);
  std::string user = "u_" + randomHex(4);
  std::string database;
  // Hyphens in the slug become underscores: "my-app" gives database "my_app".
  for (char c : slug) {
    database += c == '-' ? '_' : c;
  }
  std::string readUser = user + "_ro";
  // The read-only password also holds @ and /, and only the read-only URI carries it; no separate
  // field stores it.
  std::string readPassword = randomFrom("abcdefghijkmnopqrstuvwxyz23456789", 10) + "@/" +
                             randomFrom("ABCDEFGHJKLMNPQRSTUVWXYZ", 6);
  OrderedJson cred;
  cred["host"] = "127.0.0.1";
  cred["port"] = 5432;
  cred["user"] = user;
  cred["password"] = password;
  cred["database"] = database;
  cred["uri"] = postgresURI(user, password, database);
  cred["uri_read_only"] = postgresURI(readUser, readPassword, database);
  return cred;
}

}  // namespace

void domainRoutes(Exchange& x, const AppRow& app, const std::vector<std::string>& rest) {
  const std::string& m = x.req.method;
  if (rest.empty() && m == "GET") {
    listDomains(x, app.id);
  } else if (rest.empty() && m == "POST") {
    addDomain(x, app.id);
  } else if (rest.size() == 1 && m == "DELETE") {
    removeDomain(x, app.id, rest[0]);
  } else {
    x.notAllowed();
  }
}

void createDatabase(Exchange& x, const std::string& kind) {
  auto body = x.bodyObject();
  if (!body) {
    return;
  }
  // requiredName sends its own error on a missing or bad name, so a null result simply returns.
  auto named = x.requiredName(*body, "db");
  if (!named) {
    return;
  }
  std::string workload = body->value("workload_type", std::string("dev"));
  if (workload != "dev" && workload != "production") {
    sendError(x.res, 400, "workload_type must be dev or production", "invalid_field");
    return;
  }
  int64_t storage = 10;
  if (body->contains("storage_gb")) {
    auto s = asInt((*body)["storage_gb"]);
    if (!s || *s < 1 || *s > 500) {
      sendError(x.res, 400, "storage_gb must be a number from 1 to 500", "invalid_field");
      return;
    }
    storage = *s;
  }
  std::string id = "db_" + randomHex(8);
  // The stored record starts from the whole request body, so unknown fields are kept; the fields
  // set below override any values the client sent.
  Json item = *body;
  item["id"] = id;
  item["name"] = named->name;
  item["slug"] = named->slug;
  item["project_id"] = x.projectOf(*body);
  item["db_type"] = body->value("db_type", std::string("postgresql"));
  if (item.value("version", std::string()).empty()) {
    item["version"] = "16";
  }
  if (item.value("region", std::string()).empty()) {
    item["region"] = "local";
  }
  item["workload_type"] = workload;
  item["storage_gb"] = storage;
  // A replicas value that asInt cannot read falls back to 1 instead of failing the request.
  item["replicas"] = body->contains("replicas") ? asInt((*body)["replicas"]).value_or(1) : 1;
  item["status"] = "available";
  item["created_at"] = rfc3339(nowMs());
  OrderedJson cred = newCredentials(named->slug);
  // The record and its credentials, both or neither.
  Status s = x.db().execAll({
      {"INSERT INTO resources(kind, id, body) VALUES(?1, ?2, ?3)", {kind, id, item.dump()}},
      {"INSERT INTO credentials(id, body) VALUES(?1, ?2)", {id, cred.dump()}},
  });
  if (s) {
    x.internalError(*s);
    return;
  }
  sendJson(x.res, 201, toOrdered(item));
}

void credentials(Exchange& x, const std::string& id) {
  auto row = x.store().queryOne("SELECT body FROM credentials WHERE id = ?1", {id});
  if (!x.ok(row)) {
    return;
  }
  if (!*row) {
    sendError(x.res, 404, "database " + id + " not found", "not_found");
    return;
  }
  x.res.status = 200;
  // The stored JSON text is sent without parsing or re-encoding.
  x.res.set_content((*row)->text("body"), "application/json");
}

}  // namespace vorlik::devplane
