#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devplane/sqlite.h"
#include "devplane/store.h"
#include "util/errors.h"

namespace vorlik::devplane {

// Where a build's log lines go as they come, and how a build waits; the builder keeps both.
class BuildLog {
 public:
  virtual ~BuildLog() = default;
  // Appends one line; false when the build must end (the devplane stops, or the line could not
  // be stored).
  virtual bool line(const std::string& text) = 0;
  // Waits `pause` unless the devplane stops first; false when it stopped.
  virtual bool wait(std::chrono::milliseconds pause) = 0;
  // True once the devplane is stopping.
  virtual bool stopping() = 0;
};

// One build to run: its archive lies at `dir`/context.tar.
struct BuildJob {
  std::string buildId;
  std::string appId;
  std::string slug;
  int64_t number = 0;
  std::string dir;
};

// What a build gave when it ran to its end.
struct BuiltImage {
  bool succeeded = false;
  int64_t exposePort = 0;
  // The folder of the context served as files, for an engine that serves files.
  std::optional<std::string> site;
};

// A deployment about to be stored.
struct Rollout {
  std::string deploymentId;
  std::string appId;
  std::string slug;
  std::string image;
  std::string reason;
  int64_t listenPort = 0;
  int64_t at = 0;
};

// When a new deployment counts as ready, and the rows that come with it.
struct RolloutRows {
  int64_t readyAt = 0;
  std::vector<Database::Statement> statements;
};

// One replica as `pods` reports it.
struct Replica {
  std::string name;
  std::string status;  // "Running", "ContainerCreating", "CrashLoopBackOff"
  bool ready = false;
  int64_t restarts = 0;
};

// An app's state as `status` reports it.
struct AppState {
  std::string status;
  int64_t readyReplicas = 0;
};

// One line a replica printed.
struct OutputLine {
  int64_t at = 0;
  std::string line;
};

// What runs the apps: builds an archive into an image with a log, starts and stops the
// containers of an app's deployments, reads their output and tells their state. The routes
// speak to this alone, so an engine is a choice made at start.
class Engine {
 public:
  virtual ~Engine() = default;
  // "played" or "docker", as the export line names it.
  virtual std::string_view name() const = 0;
  // Starts the engine's own work once the state is open: reconciling what runs with the rows.
  virtual Status start() = 0;
  // Ends that work; the containers started stay up when `keepRunning`.
  virtual void stop(bool keepRunning) = 0;

  // Builds the job's archive, its log lines going to `log` as they come. An error is a failure
  // of the devplane (the line to end the log with); a failed build is a result.
  virtual Result<BuiltImage> build(const BuildJob& job, BuildLog& log) = 0;
  // The readiness time and rows of a new deployment; its containers start once it is stored.
  virtual RolloutRows rollOut(const Rollout& r) = 0;
  // The app's rows changed (a deployment, a scale, a deletion): converge soon.
  virtual void changed() = 0;
  // Removes everything the engine keeps for an app that is deleted.
  virtual void removeApp(const AppRow& app) = 0;

  virtual AppState state(const AppRow& app, const DeploymentRow& dep) = 0;
  virtual std::vector<Replica> replicas(const AppRow& app, const DeploymentRow& dep) = 0;
  // The replicas' own output, oldest first (none for an engine that runs nothing).
  virtual std::vector<OutputLine> output(const std::string& appId) = 0;
  // True when requests go to running replicas; false when the engine serves the build's files.
  virtual bool runsContainers() const = 0;
  // The loopback port of the next replica to take a request, in turn; nullopt when none is ready.
  virtual std::optional<int> nextReplica(const std::string& appId) = 0;
};

}  // namespace vorlik::devplane
