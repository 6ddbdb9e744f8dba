#pragma once

#include "devplane/engine.h"
#include "devplane/options.h"
#include "devplane/tarball.h"

namespace vorlik::devplane {

// The engine that runs nothing: a build is played from the archive (one step per Dockerfile
// instruction, the known mistakes failing it), a deployment turns ready after the rollout time,
// and the app is served from the archive's files. It needs nothing but the devplane itself.
class PlayedEngine final : public Engine {
 public:
  explicit PlayedEngine(const Options& opts) : opts_(opts) {}

  std::string_view name() const override { return "played"; }
  Status start() override { return std::nullopt; }
  void stop(bool) override {}
  Result<BuiltImage> build(const BuildJob& job, BuildLog& log) override;
  RolloutRows rollOut(const Rollout& r) override;
  void changed() override {}
  void removeApp(const AppRow&) override {}
  AppState state(const AppRow& app, const DeploymentRow& dep) override;
  std::vector<Replica> replicas(const AppRow& app, const DeploymentRow& dep) override;
  std::vector<OutputLine> output(const std::string&) override { return {}; }
  bool runsContainers() const override { return false; }
  std::optional<int> nextReplica(const std::string&) override { return std::nullopt; }

 private:
  // The build's context unpacked into its ctx folder; the listing, or the failure's log line.
  static Result<TarListing> unpackContext(const std::string& dir, std::string& bytes);

  const Options& opts_;
};

}  // namespace vorlik::devplane
