/*
 * Serves the generic catalogue kinds, each item kept as a JSON body in the resources table under
 * its kind and id. resourceRoutes picks the catalogue entry with the longest matching path.
 * itemRoutes then sends the rest of the path to the collection, to one item, or to the item's
 * action paths. An action's results are stored as items whose kind is kind/id/suffix, which lets
 * actionList list them and deleteItem remove them by that prefix.
 */
#include "devplane/routes.h"
#include "devplane/util.h"

namespace vorlik::devplane {
namespace {

std::optional<Json> findItem(Exchange& x, const std::string& kind, const std::string& id) {
  auto row =
      x.store().queryOne("SELECT body FROM resources WHERE kind = ?1 AND id = ?2", {kind, id});
  // A failed query and a missing row both give nullopt, so the caller answers 404 either way.
  if (!row || !*row) {
    return std::nullopt;
  }
  return parseStored((*row)->text("body"));
}

void listItems(Exchange& x, const std::string& kind, const std::string& key) {
  auto rows = x.db().query("SELECT body FROM resources WHERE kind = ?1 ORDER BY seq", {kind});
  if (!x.ok(rows)) {
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const SqlRow& r : *rows) {
    list.push_back(toOrdered(parseStored(r.text("body"))));
  }
  OrderedJson out;
  out[key] = list;
  sendJson(x.res, 200, out);
}

// Stores `body` (the request's when none) as a new item of `kind`: named by its "name" when
// `namedById`, else given an id made of `prefix` and random digits.
void createItem(Exchange& x, const std::string& kind, const std::string& prefix, bool namedById,
                std::optional<Json> body = std::nullopt) {
  if (!body) {
    body = x.bodyObject();
    if (!body) {
      return;
    }
  }
  Json item = *body;
  std::string id;
  if (namedById) {
    // The id must be a non-empty string name without a slash, since a slash would blur the
    // kind/id/suffix kinds under which sub-items are stored.
    id = item.contains("name") && item["name"].is_string() ? item["name"].get<std::string>() : "";
    if (id.empty() || id.find('/') != std::string::npos) {
      sendError(x.res, 400, "name is required", "invalid_field");
      return;
    }
  } else {
    // The generated id is the prefix, an underscore and randomHex(6), and it is also written into
    // the body as id.
    id = prefix + "_" + randomHex(6);
    item["id"] = id;
  }
  if (!item.contains("status")) {
    item["status"] = "active";
  }
  item["created_at"] = rfc3339(nowMs());
  auto r = x.db().exec(
      "INSERT INTO resources(kind, id, body) VALUES(?1, ?2, ?3) ON CONFLICT DO "
      "NOTHING",
      {kind, id, item.dump()});
  if (!x.ok(r)) {
    return;
  }
  // The insert skips a row whose kind and id already exist, so zero rows changed means a
  // duplicate: posting the name prod twice answers 409 prod already exists.
  if (*r == 0) {
    sendError(x.res, 409, id + " already exists", "conflict");
    return;
  }
  sendJson(x.res, 201, toOrdered(item));
}

// /api/v1/{kind}
void collectionRoutes(Exchange& x, const Resource& row) {
  std::string kind(row.name);
  const std::string& m = x.req.method;
  if (m == "GET") {
    // Events and audit entries come from their own listings, not from the resources table.
    if (row.name == "events") {
      OrderedJson out;
      out["events"] = eventList(x.store(), "");
      sendJson(x.res, 200, out);
    } else if (row.name == "audit") {
      auditEntries(x, "");
    } else {
      listItems(x, kind, std::string(row.listKey));
    }
  } else if (m == "POST") {
    if (row.name == "databases") {
      createDatabase(x, kind);
    } else {
      createItem(x, kind, row.name == "projects" ? "proj" : singular(row.name),
                 row.label() == "NAME");
    }
  } else {
    x.notAllowed();
  }
}

void patchItem(Exchange& x, const std::string& kind, const std::string& id, Json& item) {
  auto body = x.bodyObject();
  if (!body) {
    return;
  }
  for (const auto& [k, v] : body->items()) {
    // The update is shallow: each top-level key replaces the stored one, but id and created_at are
    // never taken from the body.
    if (k != "id" && k != "created_at") {
      item[k] = v;
    }
  }
  if (!x.ok(x.db().exec("UPDATE resources SET body = ?3 WHERE kind = ?1 AND id = ?2",
                        {kind, id, item.dump()}))) {
    return;
  }
  sendJson(x.res, 200, toOrdered(item));
}

// The item, everything below it and, for a database, its credentials.
void deleteItem(Exchange& x, const Resource& row, const std::string& id) {
  std::string kind(row.name);
  std::string under = kind + "/" + id + "/";
  // All three deletes run together. The second removes every sub-item kind starting with kind/id/,
  // such as databases/db_1/backups. The third matches a credential only for databases and uses an
  // empty id otherwise.
  Status s = x.db().execAll({
      {"DELETE FROM resources WHERE kind = ?1 AND id = ?2", {kind, id}},
      {"DELETE FROM resources WHERE substr(kind, 1, length(?1)) = ?1", {under}},
      {"DELETE FROM credentials WHERE id = ?1", {row.name == "databases" ? id : ""}},
  });
  if (s) {
    x.internalError(*s);
    return;
  }
  OrderedJson out;
  out["id"] = id;
  out["deleted"] = true;
  sendJson(x.res, 200, out);
}

// GET of an action: the items it made, or for /metrics a quiet reading.
void actionList(Exchange& x, const std::string& sub, const std::string& suffix) {
  if (suffix == "/metrics") {
    OrderedJson out;
    out["cpu_percent"] = 0;
    out["memory_percent"] = 0;
    out["network_rx_bytes"] = 0;
    out["network_tx_bytes"] = 0;
    sendJson(x.res, 200, out);
    return;
  }
  // The list's key comes from the suffix with dashes and slashes turned to underscores: /a-b/c
  // gives a_b_c.
  std::string key = suffix.substr(1);
  for (char& c : key) {
    if (c == '-' || c == '/') {
      c = '_';
    }
  }
  listItems(x, sub, key);
}

// /api/v1/{kind}/{id}/{suffix}: the item's actions and the lists they fill.
void subRoutes(Exchange& x, const Resource& row, const std::string& id, const std::string& suffix) {
  std::string kind(row.name);
  const std::string& m = x.req.method;
  if (row.name == "databases" && suffix == "/credentials" && m == "GET") {
    credentials(x, id);
    return;
  }
  const Action* act = nullptr;
  bool pathKnown = false;
  // A path that matches under another method answers 405; a path no action has answers 404.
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
    pathKnown ? x.notAllowed() : x.noRoute();
    return;
  }
  std::string sub = kind + "/" + id + suffix;
  if (m == "GET") {
    actionList(x, sub, suffix);
    return;
  }
  std::optional<Json> body = Json::object();
  if (act->takesFields) {
    body = x.bodyObject();
    if (!body) {
      return;
    }
  }
  // The stored result links back to its item under singular(row.name) plus _id, and names the
  // action that made it.
  if (!body->contains("status")) {
    (*body)["status"] = "completed";
  }
  (*body)[singular(row.name) + "_id"] = id;
  (*body)["action"] = std::string(act->name);
  createItem(x, sub, singular(act->name), false, body);
}

void itemRoutes(Exchange& x, const Resource& row, const std::vector<std::string>& rest) {
  std::string kind(row.name);
  if (rest.empty()) {
    collectionRoutes(x, row);
    return;
  }
  const std::string& id = rest[0];
  auto item = findItem(x, kind, id);
  if (!item) {
    sendError(x.res, 404, singular(row.name) + " " + id + " not found", "not_found");
    return;
  }
  if (rest.size() == 1) {
    const std::string& m = x.req.method;
    if (m == "GET") {
      sendJson(x.res, 200, toOrdered(*item));
    } else if (m == "PATCH" || m == "PUT") {
      patchItem(x, kind, id, *item);
    } else if (m == "DELETE") {
      deleteItem(x, row, id);
    } else {
      x.notAllowed();
    }
    return;
  }
  std::string suffix;
  // The segments after the id are joined back: [db_1, backups, x] gives /backups/x.
  for (size_t i = 1; i < rest.size(); ++i) {
    suffix += "/" + rest[i];
  }
  subRoutes(x, row, id, suffix);
}

}  // namespace

void resourceRoutes(Exchange& x, const std::vector<std::string>& seg) {
  // The longest catalogue path that begins the request path names the kind.
  const Resource* best = nullptr;
  size_t bestLen = 0;
  for (const Resource& row : catalogue()) {
    std::vector<std::string> rowSeg = segmentsOf(row.path);
    // Catalogue paths begin with api/v1, which the request segments have already lost, so those
    // two are dropped before comparing.
    rowSeg.erase(rowSeg.begin(), rowSeg.begin() + 2);
    // Only a longer match replaces the best one. For a request [projects, p1], an entry whose path
    // segments are [projects] wins with length 1, and itemRoutes gets [p1].
    if (rowSeg.size() <= seg.size() && rowSeg.size() > bestLen &&
        std::equal(rowSeg.begin(), rowSeg.end(), seg.begin())) {
      best = &row;
      bestLen = rowSeg.size();
    }
  }
  if (!best) {
    x.noRoute();
    return;
  }
  itemRoutes(
      x, *best,
      std::vector<std::string>(seg.begin() + static_cast<std::ptrdiff_t>(bestLen), seg.end()));
}

}  // namespace vorlik::devplane
