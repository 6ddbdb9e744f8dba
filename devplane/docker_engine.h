#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "devplane/docker_text.h"
#include "devplane/engine.h"
#include "devplane/local_http.h"
#include "devplane/options.h"

namespace vorlik::devplane {

// Nothing when the Docker Engine answers its ping at the Unix socket `path`; else why not.
Status pingDocker(const std::string& path);

// The engine that runs apps on the Docker Engine, over its HTTP API on the Unix socket. Builds
// send the uploaded archive as the build context; one thread reconciles the containers carrying
// the data folder's label with the rows (creating, replacing, removing) and keeps their state.
class DockerEngine final : public Engine {
 public:
  DockerEngine(Store& store, const Options& opts, const LogSink& log)
      : store_(store),
        opts_(opts),
        log_(log),
        engine_{.socketPath = opts.dockerSocket, .port = 0} {}
  ~DockerEngine() override;
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  std::string_view name() const override { return "docker"; }
  Status start() override;
  void stop(bool keepRunning) override;
  Result<BuiltImage> build(const BuildJob& job, BuildLog& log) override;
  RolloutRows rollOut(const Rollout& r) override;
  void changed() override;
  void removeApp(const AppRow& app) override;
  AppState state(const AppRow& app, const DeploymentRow& dep) override;
  std::vector<Replica> replicas(const AppRow& app, const DeploymentRow& dep) override;
  std::vector<OutputLine> output(const std::string& appId) override;
  bool runsContainers() const override { return true; }
  std::optional<int> nextReplica(const std::string& appId) override;

  // The deployment each app should be running, as the rows say.
  struct Desired {
    std::string appId;
    std::string slug;
    std::string deploymentId;
    std::string image;
    int64_t replicas = 0;
    int64_t port = 0;
    int64_t since = 0;  // when the deployment was made (ms)
    std::vector<std::string> env;
  };
  // A container with what the devplane learnt of it.
  struct Seen {
    ContainerView view;
    bool ready = false;
    // Held a connection open: the app itself listens behind the published port.
    bool serving = false;
  };

 private:
  // One call of the Engine's API with a JSON answer (null when it has none).
  Result<Json> call(const std::string& method, const std::string& target,
                    std::string_view body = {});
  void loop();
  // Ends the reconciling thread after its tick.
  void endLoop();
  void tick();
  Result<std::map<std::string, Desired>> desired();
  Result<std::vector<Seen>> look(const std::vector<std::string>& labels);
  // Starts the missing replicas of `d` and marks the containers `d` no longer wants in `drop`.
  void converge(const Desired& d, const std::vector<Seen>& seen, std::vector<Seen>& drop);
  Status createReplica(const Desired& d, const std::string& replica);
  void removeContainer(const Seen& s, bool gently);
  // Notes first crash loops as events.
  void noteCrashes(const std::vector<Seen>& seen);

  Store& store_;
  const Options& opts_;
  const LogSink& log_;
  LocalServer engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread loop_;
  // The last tick's view per app, guarded by mu_.
  std::map<std::string, std::vector<Seen>> byApp_;
  std::map<std::string, size_t> turn_;
  // Containers (id and start time) that once held a connection; guarded by mu_.
  std::set<std::string> served_;
  // Containers whose crash loop is already an event, and failures already logged; loop only.
  std::set<std::string> crashNoted_;
  std::set<std::string> failureNoted_;
};

}  // namespace vorlik::devplane
