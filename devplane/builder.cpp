#include "devplane/builder.h"

#include "devplane/build_plan.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"

namespace vorlik::devplane {

Builder::~Builder() {
  stop();
  if (worker_.joinable()) {
    worker_.join();
  }
}

Status Builder::start() {
  auto pending = store_.db().query(
      "SELECT id FROM builds WHERE status IN ('queued', 'building') ORDER BY seq");
  if (!pending) {
    return pending.error();
  }
  for (const SqlRow& r : *pending) {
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
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      id = queue_.front();
      queue_.pop_front();
    }
    run(id);
  }
}

Status Builder::deploy(const std::string& appId, const std::string& buildId,
                       const std::string& reason) {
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
  std::string image = "devplane.local/" + slug + ":" + std::to_string(r.integer("number"));
  int64_t now = nowMs();
  int64_t ready = now + opts_.rolloutDelay.count();
  std::string id = "dep_" + randomHex(8);
  int64_t listen = r.integer("expose_port") != 0 ? r.integer("expose_port") : r.integer("port");
  return store_.db().execAll({
      {"INSERT INTO deployments(id, app_id, build_id, image_url, created_at, ready_at, reason) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
       {id, appId, buildId, image, rfc3339(now), ready, reason}},
      {"UPDATE apps SET image_url = ?2 WHERE id = ?1", {appId, image}},
      Store::eventStatement(appId, now, "Normal", "ScalingReplicaSet",
                            "Scaled up replica set " + id + " to " +
                                std::to_string(r.integer("replicas")) + " (" + reason + ")"),
      Store::eventStatement(appId, now, "Normal", "Pulled",
                            "Container image \"" + image + "\" already present on machine"),
      Store::eventStatement(appId, ready, "Normal", "Started", "Started container " + slug),
      {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
       {appId, ready, "starting " + image + " (" + reason + ")"}},
      {"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)",
       {appId, ready, "serving on 0.0.0.0:" + std::to_string(listen)}},
      pruneLogStatement(appId),
  });
}

Result<TarListing> Builder::unpackContext(const std::string& dir, std::string& bytes) {
  auto read = readFile(dir + "/context.tar");
  if (!read) {
    return errorf("error: the build context is gone: " + read.error().text());
  }
  bytes = std::move(*read);
  auto listing = inspectTar(bytes);
  if (!listing) {
    return errorf("error: " + listing.error().text());
  }
  removeTree(dir + "/ctx");
  if (auto e = makeDirs(dir + "/ctx", 0700)) {
    return errorf("error: " + e->text());
  }
  if (auto e = extractTar(bytes, dir + "/ctx")) {
    return errorf("error: unpacking the build context: " + e->text());
  }
  return listing;
}

bool Builder::playLog(const std::string& buildId, const std::vector<std::string>& lines,
                      std::string& failure) {
  for (const std::string& line : lines) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, opts_.buildPace, [&] { return stopping_; })) {
        return false;  // picked up again at the next start
      }
    }
    if (auto e = store_.write("UPDATE builds SET log = log || ?2 WHERE id = ?1",
                              {buildId, line + "\n"})) {
      failure = "error: storing the build log: " + e->text();
      return false;
    }
  }
  return true;
}

void Builder::fail(const std::string& buildId, const std::string& appId, const std::string& number,
                   const std::string& line) {
  // The unpacked context goes first: on a full disk, its room is what lets the failure be stored.
  removeTree(opts_.dataDir + "/builds/" + buildId + "/ctx");
  if (auto e = store_.write("UPDATE builds SET status = 'failed', log = log || ?2 WHERE id = ?1",
                            {buildId, line + "\n"})) {
    log_("build " + buildId + " failed and could not be marked so: " + e->text());
    return;
  }
  store_.insertEvent(appId, nowMs(), "Warning", "BuildFailed", "Build " + number + " failed");
}

void Builder::run(const std::string& buildId) {
  auto row = store_.queryOne(
      "SELECT b.app_id AS app_id, b.number AS number, a.slug AS slug FROM builds b JOIN apps a ON "
      "a.id = b.app_id WHERE b.id = ?1",
      {buildId});
  if (!row || !*row) {
    return;  // the app was deleted meanwhile
  }
  std::string appId = (*row)->text("app_id");
  std::string number = std::to_string((*row)->integer("number"));
  std::string slug = (*row)->text("slug");
  if (auto e = store_.write("UPDATE builds SET status = 'building', log = '' WHERE id = ?1",
                            {buildId})) {
    fail(buildId, appId, number, "error: starting the build: " + e->text());
    return;
  }
  store_.insertEvent(appId, nowMs(), "Normal", "BuildStarted", "Build " + number + " started");
  std::string bytes;
  auto listing = unpackContext(opts_.dataDir + "/builds/" + buildId, bytes);
  if (!listing) {
    fail(buildId, appId, number, listing.error().text());
    return;
  }
  BuildPlan plan = planBuild(*listing, slug + ":" + number, buildId, bytes.size());
  std::string failure;
  if (!playLog(buildId, plan.lines, failure)) {
    if (!failure.empty()) {
      fail(buildId, appId, number, failure);
    }
    return;
  }
  if (!plan.succeeded) {
    store_.record("UPDATE builds SET status = 'failed' WHERE id = ?1", {buildId});
    store_.insertEvent(appId, nowMs(), "Warning", "BuildFailed", "Build " + number + " failed");
    return;
  }
  SqlValue site = plan.site ? SqlValue(*plan.site) : SqlValue(nullptr);
  if (auto e = store_.write(
          "UPDATE builds SET status = 'success', expose_port = ?2, site = ?3 WHERE id = ?1",
          {buildId, static_cast<int64_t>(plan.exposePort), site})) {
    fail(buildId, appId, number, "error: storing the build's result: " + e->text());
    return;
  }
  store_.insertEvent(appId, nowMs(), "Normal", "BuildSucceeded", "Build " + number + " succeeded");
  if (auto e = deploy(appId, buildId, "build " + number)) {
    log_("deploy of " + buildId + " failed: " + e->text());
  }
}

}  // namespace vorlik::devplane
