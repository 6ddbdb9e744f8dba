/*
 * Holds the fixed table of resource kinds that the generic commands work on, and the lookups over
 * it. Each row ties a kind's name and aliases to its API path, the JSON key its list answer sits
 * under, the columns to print, a string of verb letters, its extra actions and its identifier
 * label. All of these point into constexpr arrays in this file, so the rows and their spans live
 * for the whole program. has() reads the letters through verbLetters, and findResource scans the
 * rows in order with matches().
 */
#include "resources/catalogue.h"

namespace vorlik {
namespace {

using Sv = std::string_view;

constexpr Sv appsAliases[] = {"app"};
constexpr Sv appsColumns[] = {"id", "name", "slug", "source_type", "image_url", "replicas", "port"};
// Each action gives its name, HTTP method, the suffix after the item path, whether it sends
// fields, and help text; among the app actions only secrets sends fields, as KEY=value.
constexpr Action appsActions[] = {
    {"deploy", "POST", "/deploy", false, "Roll out the current spec"},
    {"restart", "POST", "/restart", false, "Restart the pods"},
    {"status", "GET", "/status", false, "Replica readiness"},
    {"logs", "GET", "/logs", false, "Container logs"},
    {"build-log", "GET", "/build-log", false, "Build output"},
    {"pods", "GET", "/pods", false, "Pods backing this app"},
    {"events", "GET", "/events", false, "Kubernetes events"},
    {"metrics", "GET", "/metrics", false, "CPU / memory / network"},
    {"deployments", "GET", "/deployments", false, "Deployment history"},
    {"url", "GET", "/ingress-url", false, "Public URL and internal endpoint"},
    {"audit", "GET", "/audit", false, "Who changed what"},
    {"secrets", "POST", "/secrets", true, "Set a secret (KEY=value)"},
};

constexpr Sv databasesAliases[] = {"database"};
constexpr Sv databasesColumns[] = {"id",     "name",       "db_type",  "version",
                                   "status", "storage_gb", "replicas", "region"};
constexpr Action databasesActions[] = {
    {"credentials", "GET", "/credentials", false, "Host, user, password, URI"},
};

constexpr Sv dropletsAliases[] = {"droplet", "vms", "vm"};
constexpr Sv dropletsColumns[] = {"id",     "name",     "status",    "plan_id",
                                  "region", "image_id", "ip_address"};
// Two actions can share a path and differ only in method: snapshots is GET /snapshots and snapshot
// is POST /snapshots on the same droplet.
constexpr Action dropletsActions[] = {
    {"actions", "POST", "/actions", true, "power on/off, reboot (type=reboot)"},
    {"console", "POST", "/console", false, "Open a console session"},
    {"metrics", "GET", "/metrics", false, "Resource usage"},
    {"events", "GET", "/events", false, "Lifecycle events"},
    {"snapshots", "GET", "/snapshots", false, "List snapshots"},
    {"snapshot", "POST", "/snapshots", true, "Take a snapshot"},
};

constexpr Sv volumesAliases[] = {"volume"};
constexpr Sv volumesColumns[] = {"id", "name", "size_gb", "status", "region"};

// Buckets are keyed by name rather than an id, so their row sets the label NAME, and its letters
// "lcd" give them no get or update.
constexpr Sv bucketsAliases[] = {"bucket"};
constexpr Sv bucketsColumns[] = {"name", "region", "size", "objects", "created_at"};
constexpr Action bucketsActions[] = {
    {"objects", "GET", "/objects", false, "List objects in the bucket"},
};

constexpr Sv clustersAliases[] = {"cluster"};
constexpr Sv clustersColumns[] = {"id",     "name",       "provider_type", "region",
                                  "status", "node_count", "total_cpu",     "total_ram_gb"};
constexpr Action clustersActions[] = {
    {"nodes", "GET", "/nodes", false, "Nodes in the cluster"},
};

constexpr Sv pipelinesAliases[] = {"pipeline"};
constexpr Sv pipelinesColumns[] = {"id", "name", "repo_url", "branch", "status"};
// The same pattern: runs reads the history with GET and trigger starts a run with POST, both on
// /runs, with fields only for trigger.
constexpr Action pipelinesActions[] = {
    {"runs", "GET", "/runs", false, "Run history"},
    {"trigger", "POST", "/runs", true, "Start a run"},
};

constexpr Sv backupsAliases[] = {"backup"};
constexpr Sv backupsColumns[] = {"id", "name", "schedule", "retention_days", "target"};
constexpr Action backupsActions[] = {
    {"run", "POST", "/run", false, "Trigger this policy now"},
};

constexpr Sv webhooksAliases[] = {"webhook"};
constexpr Sv webhooksColumns[] = {"id", "url", "events", "active"};

constexpr Sv tokensAliases[] = {"api-tokens", "token"};
constexpr Sv tokensColumns[] = {"id", "name", "created_at", "last_used_at"};

constexpr Sv sshKeysAliases[] = {"keys", "ssh"};
constexpr Sv sshKeysColumns[] = {"id", "name", "fingerprint", "created_at"};

constexpr Sv projectsAliases[] = {"project"};
constexpr Sv projectsColumns[] = {"id", "name", "created_at"};

constexpr Sv usersAliases[] = {"iam-users"};
constexpr Sv usersColumns[] = {"id", "email", "name", "role"};

constexpr Sv rolesAliases[] = {"iam-roles"};
constexpr Sv rolesColumns[] = {"id", "name", "description"};

constexpr Sv groupsAliases[] = {"iam-groups"};
constexpr Sv groupsColumns[] = {"id", "name", "description"};

// The cronjobs row carries only the letter c, so through the generic verbs cronjobs can be created
// but not listed, read or removed.
constexpr Sv cronjobsAliases[] = {"cron"};
constexpr Sv cronjobsColumns[] = {"id", "name", "schedule", "image_url"};

constexpr Sv templatesAliases[] = {"launch-templates"};
constexpr Sv templatesColumns[] = {"id", "name", "image_url", "port"};

constexpr Sv loadbalancersAliases[] = {"lb"};
constexpr Sv loadbalancersColumns[] = {"id", "name", "status", "ip"};

constexpr Sv securityGroupsAliases[] = {"sg"};
constexpr Sv securityGroupsColumns[] = {"id", "name", "rules"};

// These six kinds get no alias array; their rows pass {} and are found by name alone, and each one
// only lists, or lists and creates.
constexpr Sv plansColumns[] = {"id", "name", "vcpu", "ram", "ssd", "price"};
constexpr Sv regionsColumns[] = {"id", "name", "slug"};
constexpr Sv imagesColumns[] = {"id", "name", "distribution", "type"};
constexpr Sv nodesColumns[] = {"name", "status", "cpu", "memory", "role"};
constexpr Sv eventsColumns[] = {"timestamp", "type", "reason", "message"};
constexpr Sv auditColumns[] = {"timestamp", "actor", "action", "resource"};

// The fields are, in order: name, aliases, path, list key, columns, verb letters, actions and
// identifier label. "lgcdu" allows all five verbs and "lc" allows only list and create. The list
// key can differ from the name, as with backups under "policies" and ssh-keys under "keys"; an
// empty label prints as ID.
const Resource rows[] = {
    {"apps", appsAliases, "/api/v1/apps", "apps", appsColumns, "lgcdu", appsActions, ""},
    {"databases", databasesAliases, "/api/v1/databases", "databases", databasesColumns, "lgcd",
     databasesActions, ""},
    {"droplets", dropletsAliases, "/api/v1/droplets", "droplets", dropletsColumns, "lgcdu",
     dropletsActions, ""},
    {"volumes", volumesAliases, "/api/v1/volumes", "volumes", volumesColumns, "lgcd", {}, ""},
    {"buckets", bucketsAliases, "/api/v1/storage/buckets", "buckets", bucketsColumns, "lcd",
     bucketsActions, "NAME"},
    {"clusters", clustersAliases, "/api/v1/clusters", "clusters", clustersColumns, "lgcd",
     clustersActions, ""},
    {"pipelines", pipelinesAliases, "/api/v1/pipelines", "pipelines", pipelinesColumns, "lcd",
     pipelinesActions, ""},
    {"backups", backupsAliases, "/api/v1/backup/policies", "policies", backupsColumns, "lgcdu",
     backupsActions, ""},
    {"webhooks", webhooksAliases, "/api/v1/webhooks", "webhooks", webhooksColumns, "lcdu", {}, ""},
    {"tokens", tokensAliases, "/api/v1/api-tokens", "tokens", tokensColumns, "lcd", {}, ""},
    {"ssh-keys", sshKeysAliases, "/api/v1/ssh-keys", "keys", sshKeysColumns, "lcd", {}, ""},
    {"projects", projectsAliases, "/api/v1/projects", "projects", projectsColumns, "lc", {}, ""},
    {"users", usersAliases, "/api/v1/iam/users", "users", usersColumns, "lcd", {}, ""},
    {"roles", rolesAliases, "/api/v1/iam/roles", "roles", rolesColumns, "lcd", {}, ""},
    {"groups", groupsAliases, "/api/v1/iam/groups", "groups", groupsColumns, "lcd", {}, ""},
    {"cronjobs", cronjobsAliases, "/api/v1/cronjobs", "cronjobs", cronjobsColumns, "c", {}, ""},
    {"templates",
     templatesAliases,
     "/api/v1/launch-templates",
     "templates",
     templatesColumns,
     "lgcdu",
     {},
     ""},
    {"loadbalancers",
     loadbalancersAliases,
     "/api/v1/loadbalancers",
     "loadbalancers",
     loadbalancersColumns,
     "lc",
     {},
     ""},
    {"security-groups",
     securityGroupsAliases,
     "/api/v1/security-groups",
     "security_groups",
     securityGroupsColumns,
     "lc",
     {},
     ""},
    {"plans", {}, "/api/v1/plans", "plans", plansColumns, "lc", {}, ""},
    {"regions", {}, "/api/v1/regions", "regions", regionsColumns, "l", {}, ""},
    {"images", {}, "/api/v1/images", "images", imagesColumns, "lc", {}, ""},
    {"nodes", {}, "/api/v1/nodes", "nodes", nodesColumns, "l", {}, ""},
    {"events", {}, "/api/v1/events", "events", eventsColumns, "l", {}, ""},
    {"audit", {}, "/api/v1/audit", "entries", auditColumns, "l", {}, ""},
};

}  // namespace

// Maps each verb to its letter in Resource::verbs and to the word it is typed as; has() goes
// through this table, so a letter not listed here never counts as a verb.
const std::array<VerbLetter, 5> verbLetters{{
    {Verb::List, 'l', "list"},
    {Verb::Get, 'g', "get"},
    {Verb::Create, 'c', "create"},
    {Verb::Update, 'u', "update"},
    {Verb::Delete, 'd', "delete"},
}};

// Looks up v's letter, then searches the row's verb string: for cronjobs ("c") only Create is
// true. The final return is reached only for a Verb missing from verbLetters.
bool Resource::has(Verb v) const {
  for (const VerbLetter& l : verbLetters) {
    if (l.verb == v) {
      return verbs.find(l.letter) != std::string_view::npos;
    }
  }
  return false;
}

// An exact, case-sensitive comparison against the name and then each alias: "vm" matches droplets,
// but "VM" matches nothing.
bool Resource::matches(std::string_view word) const {
  if (word == name) {
    return true;
  }
  for (Sv a : aliases) {
    if (a == word) {
      return true;
    }
  }
  return false;
}

// The rows array converts to a span over all 25 rows, and the span stays valid because the array
// has static storage.
std::span<const Resource> catalogue() {
  return rows;
}

// Returns the first match in table order, so a word added to two rows would resolve to the earlier
// one; the pointer is into the static table and is never owned by the caller.
const Resource* findResource(std::string_view word) {
  for (const Resource& r : rows) {
    if (r.matches(word)) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace vorlik
