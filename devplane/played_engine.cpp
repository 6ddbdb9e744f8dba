/*
 * Stands in for a container engine without running anything. build unpacks the job folder's
 * context.tar into a fresh ctx folder. It then passes the tar listing, the string slug:number, the
 * build id and the archive's size to planBuild, and replays the plan's lines into the log at the
 * configured pace. rollOut returns the event and log rows to store, stamped with a ready time one
 * rollout delay later; state and replicas compare that ready time with the clock.
 */
#include "devplane/played_engine.h"

#include "devplane/build_plan.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"

namespace vorlik::devplane {

Result<TarListing> PlayedEngine::unpackContext(const std::string& dir, std::string& bytes) {
  auto read = readFile(dir + "/context.tar");
  if (!read) {
    return errorf("error: the build context is gone: " + read.error().text());
  }
  bytes = std::move(*read);
  auto listing = inspectTar(bytes);
  if (!listing) {
    return errorf("error: " + listing.error().text());
  }
  // Any earlier ctx folder is removed first, so files from a previous unpack never mix with this
  // archive's.
  removeTree(dir + "/ctx");
  if (auto e = makeDirs(dir + "/ctx", 0700)) {
    return errorf("error: " + e->text());
  }
  if (auto e = extractTar(bytes, dir + "/ctx")) {
    return errorf("error: unpacking the build context: " + e->text());
  }
  return listing;
}

Result<BuiltImage> PlayedEngine::build(const BuildJob& job, BuildLog& log) {
  std::string bytes;
  auto listing = unpackContext(job.dir, bytes);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  BuildPlan plan =
      planBuild(*listing, job.slug + ":" + std::to_string(job.number), job.buildId, bytes.size());
  for (const std::string& line : plan.lines) {
    // When waiting or writing a line fails, the build stops and returns a default BuiltImage
    // instead of an error.
    if (!log.wait(opts_.buildPace) || !log.line(line)) {
      return BuiltImage{};
    }
  }
  return BuiltImage{.succeeded = plan.succeeded, .exposePort = plan.exposePort, .site = plan.site};
}

RolloutRows PlayedEngine::rollOut(const Rollout& r) {
  // With at = 1000 and a delay count of 2000, Pulled is stamped 1000, and Started and both log
  // lines are stamped 3000.
  int64_t ready = r.at + opts_.rolloutDelay.count();
  return {
      .readyAt = ready,
      .statements =
          {
              Store::eventStatement(
                  r.appId, r.at, "Normal", "Pulled",
                  "Container image \"" + r.image + "\" already present on machine"),
              Store::eventStatement(r.appId, ready, "Normal", "Started",
                                    "Started container " + r.slug),
              {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
               {r.appId, ready, "starting " + r.image + " (" + r.reason + ")"}},
              {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
               {r.appId, ready, "serving on 0.0.0.0:" + std::to_string(r.listenPort)}},
          },
  };
}

AppState PlayedEngine::state(const AppRow& app, const DeploymentRow& dep) {
  // The ready time is checked first, so an app scaled to zero still reads deploying until that
  // time passes.
  if (dep.readyAt > nowMs()) {
    return {.status = "deploying", .readyReplicas = 0};
  }
  if (app.replicas == 0) {
    return {.status = "stopped", .readyReplicas = 0};
  }
  return {.status = "running", .readyReplicas = app.replicas};
}

std::vector<Replica> PlayedEngine::replicas(const AppRow& app, const DeploymentRow& dep) {
  std::vector<Replica> out;
  bool ready = dep.readyAt <= nowMs();
  for (int64_t i = 0; i < app.replicas; ++i) {
    out.push_back({.name = app.slug + "-" + dep.id.substr(4, 6) + "-" + std::to_string(i),
                   .status = ready ? "Running" : "ContainerCreating",
                   .ready = ready,
                   .restarts = 0});
  }
  return out;
}

}  // namespace vorlik::devplane
