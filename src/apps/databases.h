#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "util/errors.h"
#include "util/flags.h"
#include "util/json.h"

namespace vorlik {

// The connection settings of one database.
struct DatabaseCredentials {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string uri;
  std::string uriReadOnly;
};

// The options of `db add`.
struct DbAddOptions {
  std::string workload = "dev";
  std::string storage = "10";
  // The id of the app the database is for; empty: the app linked to the folder.
  std::string appID{};
};
// Reads the words after `db add`.
Result<ParsedArgs<DbAddOptions>> parseDbAddArgs(Args args);
// `db add|env` and the generic database verbs.
Status runDb(Env& env, Args args);

// A database just created for the folder's app, and the link its requests act in.
struct CreatedDatabase {
  std::string id;
  std::string name;
  ProjectConfig link;
};
// A created database with its connection settings.
struct AddedDatabase {
  std::string id;
  std::string name;
  DatabaseCredentials credentials;
};
// Creates a Postgres database for the folder's app, or for app `opts.appID` in the project in
// force, named after the app (databaseName).
Result<CreatedDatabase> createDatabase(Env& env, const DbAddOptions& opts);
// createDatabase, then, after `onCreated` (when set) and a short pause for the new
// database, its credentials.
Result<AddedDatabase> addDatabase(
    Env& env, const DbAddOptions& opts,
    const std::function<void(const CreatedDatabase&)>& onCreated = {});
// The credentials of database `id`, asked in link's project.
Result<DatabaseCredentials> fetchDatabaseCredentials(Env& env, const ProjectConfig& link,
                                                     const std::string& id);
// The credentials of the folder's database, found by its slug.
Result<DatabaseCredentials> fetchFolderDatabaseCredentials(Env& env);
// Prints credentials as .env lines (renderDatabaseEnv).
void printDatabaseEnv(Env& env, const DatabaseCredentials& creds);

// `vorlik db add`: provisions a Postgres database for the folder's app and
// prints its settings as .env lines.
Status runDbAdd(Env& env, const std::string& workload, const std::string& storage);
// `vorlik db env`: finds the folder's database by its slug and prints its settings.
Status runDbEnv(Env& env);

// The database name of a folder's app: the slug of `linkName` (or of the
// folder's last path element when that is empty), "app" for an empty slug, then "-db".
std::string databaseName(std::string_view linkName, std::string_view dir);

// The storage size asked for: 1 to 500 GB, 10 for anything else.
int64_t storageGB(std::string_view text);

// The create request for a database of `workload` ("dev" or "production").
Json createDatabaseBody(const std::string& projectID, const std::string& name,
                        const std::string& workload, int64_t storage);

// The connection URI: "uri", else one built from the parts when all are present
// (user, password and host percent-encoded, a bracketed IP literal host kept), else empty.
std::string connectionURI(const DatabaseCredentials& c);

// Refuses credentials of which a value holds CR, LF or NUL, naming the field: printed, such a value
// would add lines of its own to the .env block.
Status refuseBrokenLines(const DatabaseCredentials& c);

// The .env block printed for `c`, blank lines around it.
std::string renderDatabaseEnv(const DatabaseCredentials& c);
// The .env settings of a database, name and value, in the order they are printed.
std::vector<std::pair<std::string, std::string>> databaseEnvVars(const DatabaseCredentials& c);

}  // namespace vorlik
