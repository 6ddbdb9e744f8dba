/*
 * Runs builds one at a time on a single worker thread. start requeues builds a stop or crash left
 * queued or building, rolls out each app's newest successful build that has no deployment, and
 * only then starts the worker; enqueue and stop signal that worker through mu_ and cv_. For each
 * queued id the worker runs the build: it marks the row building, has the engine build while
 * StoredLog appends every line to the row, then finish or fail records the outcome. A success goes
 * to deploy, which writes the deployment, the app's image, an event and the engine's own
 * statements together and then wakes the engine. deploy uses the engine set by start, so start
 * must come first.
 */
#include "devplane/builder.h"

#include "devplane/upkeep.h"
#include "devplane/util.h"

namespace vorlik::devplane {

Builder::~Builder() {
  // stop lets the worker finish the build it is in; joining afterwards keeps the thread from
  // outliving the members it uses.
  stop();
  if (worker_.joinable()) {
    worker_.join();
  }
}

Status Builder::start(Engine& engine) {
  engine_ = &engine;
  // Ordered by seq so resumed builds keep their upload order.
  auto pending = store_.db().query(
      "SELECT id FROM builds WHERE status IN ('queued', 'building') ORDER BY seq");
  if (!pending) {
    return pending.error();
  }
  for (const SqlRow& r : *pending) {
    // The log is cleared because a resumed build runs again from the start.
    store_.record("UPDATE builds SET status = 'queued', log = '' WHERE id = ?1", {r.text("id")});
    queue_.push_back(r.text("id"));
  }
  // A build that succeeded just before a crash, with no deployment yet: its rollout is the
  // step the crash cut off. Only an app's newest build counts; an older one was replaced.
  auto undeployed = store_.db().query(
      "SELECT b.id, b.app_id, b.number FROM builds b WHERE b.status = 'success' AND "
      "b.seq = (SELECT MAX(seq) FROM builds WHERE app_id = b.app_id) AND NOT EXISTS "
      "(SELECT 1 FROM deployments d WHERE d.build_id = b.id)");
  if (!undeployed) {
    return undeployed.error();
  }
  for (const SqlRow& r : *undeployed) {
    // A failed rollout aborts start before the worker exists.
    if (auto e = deploy(r.text("app_id"), r.text("id"),
                        "build " + std::to_string(r.integer("number")))) {
      return e;
    }
  }
  worker_ = std::thread([this] { loop(); });
  return std::nullopt;
}

void Builder::enqueue(const std::string& buildId) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(buildId);
  }
  cv_.notify_all();
}

void Builder::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Builder::loop() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mu_);
      // A stop wins over queued work; ids left in the queue keep their `queued` row, which the
      // next start finds.
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      id = queue_.front();
      queue_.pop_front();
    }
    // Runs outside the lock, so enqueue and stop are never blocked by a build.
    run(id);
  }
}

Status Builder::deploy(const std::string& appId, const std::string& buildId,
                       const std::string& reason) {
  // The join checks that the build belongs to the app; a mismatch counts as not found.
  auto row = store_.queryOne(
      "SELECT a.slug AS slug, b.number AS number, b.expose_port AS expose_port, a.port AS port, "
      "a.replicas AS replicas FROM apps a JOIN builds b ON b.app_id = a.id WHERE a.id = ?1 AND "
      "b.id = ?2",
      {appId, buildId});
  if (!row) {
    return row.error();
  }
  if (!*row) {
    return Error("build " + buildId + " of app " + appId + " not found");
  }
  const SqlRow& r = **row;
  std::string slug = r.text("slug");
  // Example: slug shop and build 4 give devplane.local/shop:4, the same form redeploy matches an
  // app's image against.
  std::string image = "devplane.local/" + slug + ":" + std::to_string(r.integer("number"));
  int64_t now = nowMs();
  std::string id = "dep_" + randomHex(8);
  // The port the built image exposes wins over the app's configured one: expose 8080 with app port
  // 3000 listens on 8080; expose 0 falls back to 3000.
  int64_t listen = r.integer("expose_port") != 0 ? r.integer("expose_port") : r.integer("port");
  RolloutRows rows = engine_->rollOut({.deploymentId = id,
                                       .appId = appId,
                                       .slug = slug,
                                       .image = image,
                                       .reason = reason,
                                       .listenPort = listen,
                                       .at = now});
  std::vector<Database::Statement> all = {
      {"INSERT INTO deployments(id, app_id, build_id, image_url, created_at, ready_at, reason) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
       {id, appId, buildId, image, rfc3339(now), rows.readyAt, reason}},
      {"UPDATE apps SET image_url = ?2 WHERE id = ?1", {appId, image}},
      Store::eventStatement(appId, now, "Normal", "ScalingReplicaSet",
                            "Scaled up replica set " + id + " to " +
                                std::to_string(r.integer("replicas")) + " (" + reason + ")"),
  };
  // The engine's statements and the log pruning join the same batch as the deployment row.
  all.insert(all.end(), rows.statements.begin(), rows.statements.end());
  all.push_back(pruneLogStatement(appId));
  if (auto e = store_.db().execAll(all)) {
    return e;
  }
  // Called only after the rows are written, so the engine's next look sees the new deployment.
  engine_->changed();
  return std::nullopt;
}

// The build's log in its row, written line by line as the engine gives it.
class Builder::StoredLog final : public BuildLog {
 public:
  StoredLog(Builder& b, std::string buildId) : b_(b), buildId_(std::move(buildId)) {}

  // Returning false tells the engine to stop; `failure` tells a failed write apart from a stop.
  bool line(const std::string& text) override {
    if (stopping()) {
      return false;
    }
    if (auto e = b_.store_.write("UPDATE builds SET log = log || ?2 WHERE id = ?1",
                                 {buildId_, text + "\n"})) {
      failure = "error: storing the build log: " + e->text();
      return false;
    }
    return true;
  }
  bool wait(std::chrono::milliseconds pause) override {
    std::unique_lock lock(b_.mu_);
    // True when the whole pause passed; false as soon as a stop arrives, which also cuts the pause
    // short.
    return !b_.cv_.wait_for(lock, pause, [&] { return b_.stopping_; });
  }
  bool stopping() override {
    std::lock_guard lock(b_.mu_);
    return b_.stopping_;
  }

  // Why the log could not be stored; empty while it could.
  std::string failure;

 private:
  Builder& b_;
  std::string buildId_;
};

void Builder::fail(const std::string& buildId, const std::string& appId, const std::string& number,
                   const std::string& line) {
  // The unpacked context goes first: on a full disk, its room is what lets the failure be stored.
  removeTree(opts_.dataDir + "/builds/" + buildId + "/ctx");
  // If even this write fails, the row keeps its old status and the log sink is the only trace.
  if (auto e = store_.write("UPDATE builds SET status = 'failed', log = log || ?2 WHERE id = ?1",
                            {buildId, line + "\n"})) {
    log_("build " + buildId + " failed and could not be marked so: " + e->text());
    return;
  }
  store_.insertEvent(appId, nowMs(), "Warning", "BuildFailed", "Build " + number + " failed");
}

void Builder::finish(const BuildJob& job, const BuiltImage& image) {
  std::string number = std::to_string(job.number);
  if (!image.succeeded) {
    // The engine has already written its reason into the log, so only the status changes here.
    store_.record("UPDATE builds SET status = 'failed' WHERE id = ?1", {job.buildId});
    store_.insertEvent(job.appId, nowMs(), "Warning", "BuildFailed", "Build " + number + " failed");
    return;
  }
  SqlValue site = image.site ? SqlValue(*image.site) : SqlValue(nullptr);
  if (auto e = store_.write(
          "UPDATE builds SET status = 'success', expose_port = ?2, site = ?3 WHERE id = ?1",
          {job.buildId, image.exposePort, site})) {
    // A result that cannot be stored turns the build into a failed one rather than a success
    // without its port.
    fail(job.buildId, job.appId, number, "error: storing the build's result: " + e->text());
    return;
  }
  store_.insertEvent(job.appId, nowMs(), "Normal", "BuildSucceeded",
                     "Build " + number + " succeeded");
  // The build stays `success`; as its app's newest build with no deployment, the next start rolls
  // it out.
  if (auto e = deploy(job.appId, job.buildId, "build " + number)) {
    log_("deploy of " + job.buildId + " failed: " + e->text());
  }
}

void Builder::run(const std::string& buildId) {
  auto row = store_.queryOne(
      "SELECT b.app_id AS app_id, b.number AS number, a.slug AS slug FROM builds b JOIN apps a ON "
      "a.id = b.app_id WHERE b.id = ?1",
      {buildId});
  // A query error also drops the build silently; its row stays `queued`, so the next start queues
  // it again.
  if (!row || !*row) {
    return;  // the app was deleted meanwhile
  }
  BuildJob job{.buildId = buildId,
               .appId = (*row)->text("app_id"),
               .slug = (*row)->text("slug"),
               .number = (*row)->integer("number"),
               .dir = opts_.dataDir + "/builds/" + buildId};
  std::string number = std::to_string(job.number);
  if (auto e = store_.write("UPDATE builds SET status = 'building', log = '' WHERE id = ?1",
                            {buildId})) {
    fail(buildId, job.appId, number, "error: starting the build: " + e->text());
    return;
  }
  store_.insertEvent(job.appId, nowMs(), "Normal", "BuildStarted", "Build " + number + " started");
  StoredLog log(*this, buildId);
  auto image = engine_->build(job, log);
  // The order matters: a log that could not be stored makes the result unusable, and a stop must
  // not mark the build failed; its row stays `building` for start to requeue.
  if (!log.failure.empty()) {
    fail(buildId, job.appId, number, log.failure);
  } else if (log.stopping()) {
    return;  // picked up again at the next start
  } else if (!image) {
    fail(buildId, job.appId, number, image.error().text());
  } else {
    finish(job, *image);
  }
}

}  // namespace vorlik::devplane
