#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devplane/sqlite.h"
#include "util/errors.h"

namespace vorlik::devplane {

// Where the devplane's log lines go.
using LogSink = std::function<void(const std::string&)>;

// One app as stored.
struct AppRow {
  std::string id;
  std::string name;
  std::string slug;
  std::string projectId;
  std::string sourceType;
  std::string imageUrl;
  std::string repoUrl;
  std::string env;  // a JSON object as text
  int64_t port = 0;
  int64_t replicas = 0;
  std::string createdAt;
};

// One build as stored.
struct BuildRow {
  std::string id;
  int64_t number = 0;
  std::string status;
  std::string log;
  int64_t exposePort = 0;
  std::optional<std::string> site;  // the folder served, when the archive has a page
  std::string createdAt;
};

// One deployment; the build's port, site and number when read with its build.
struct DeploymentRow {
  std::string id;
  std::string buildId;
  std::string imageUrl;
  std::string createdAt;
  int64_t readyAt = 0;
  std::string reason;
  int64_t exposePort = 0;
  std::optional<std::string> site;
  int64_t buildNumber = 0;
};

// One entry of an app's event list.
struct EventRow {
  int64_t at = 0;
  std::string type;
  std::string reason;
  std::string message;
  std::string appId;
};

// The devplane's state: the schema, its first rows and the queries more than one room asks.
class Store {
 public:
  explicit Store(const LogSink& log) : log_(log) {}

  // Opens (creating) the database at `path`, its tables and the rows a new state starts with.
  Status open(const std::string& path);
  // The database itself, for the queries only one room asks.
  Database& db() { return db_; }

  // The first row `sql` gives, or nullopt when it gives none.
  Result<std::optional<SqlRow>> queryOne(std::string_view sql,
                                         const std::vector<SqlValue>& params = {});
  // A write that no caller waits on: a failure goes to the log.
  void record(std::string_view sql, const std::vector<SqlValue>& params);
  // A write whose failure the caller acts on.
  Status write(std::string_view sql, const std::vector<SqlValue>& params);
  // The statement that adds one event to an app's list.
  static Database::Statement eventStatement(const std::string& appId, int64_t at,
                                            const std::string& type, const std::string& reason,
                                            const std::string& message);
  // Adds one event to an app's list, as `record` does.
  void insertEvent(const std::string& appId, int64_t at, const std::string& type,
                   const std::string& reason, const std::string& message);

  // The app whose id or slug is `key` (the id wins); nullopt when none or unreadable.
  std::optional<AppRow> findApp(const std::string& key);
  // The app served at `slug`; nullopt when none or unreadable.
  std::optional<AppRow> appBySlug(const std::string& slug);
  // Every app, oldest first.
  Result<std::vector<AppRow>> apps();
  // The app's newest build.
  std::optional<BuildRow> latestBuild(const std::string& appId);
  // The app's newest deployment with its build's port, site and number.
  std::optional<DeploymentRow> currentDeployment(const std::string& appId);
  // The app's deployments, newest first.
  Result<std::vector<DeploymentRow>> deployments(const std::string& appId);
  // Events up to `until` (ms), oldest first: the app's, or every app's for an empty id.
  Result<std::vector<EventRow>> events(const std::string& appId, int64_t until);

 private:
  Status seed();

  const LogSink& log_;
  Database db_;
};

}  // namespace vorlik::devplane
