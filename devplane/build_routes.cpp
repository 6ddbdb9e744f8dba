/*
 * Serves an app's build and deployment requests. upload checks a multipart archive, writes it to
 * its own folder under the data dir, inserts a numbered `queued` build row and then hands the
 * build id to the builder's queue. buildLog, appStatus, deploymentList, ingressURL and pods only
 * read the store, and the engine's live view of replicas, to answer. redeploy chooses a successful
 * build and has the builder roll it out. Each handler ends by writing one JSON answer or one error
 * with a machine-readable code.
 */
#include "devplane/ingress.h"
#include "devplane/routes.h"
#include "devplane/tarball.h"
#include "devplane/util.h"
#include "util/fs.h"

namespace vorlik::devplane {
namespace {

// A queued build row numbered after the app's last one; its number.
Result<int64_t> queueBuild(Database& db, const std::string& appId, const std::string& id) {
  int64_t number = 0;
  Status s = db.transaction([&]() -> Status {
    // The count and the insert share one transaction, so the number comes from the count it was
    // computed with: an app with 3 build rows gets build 4.
    auto n = db.queryLocked("SELECT COUNT(*) AS n FROM builds WHERE app_id = ?1", {appId});
    if (!n) {
      return n.error();
    }
    number = (*n)[0].integer("n") + 1;
    auto r = db.queryLocked(
        "INSERT INTO builds(id, app_id, number, status, created_at) VALUES(?1, ?2, ?3, "
        "'queued', ?4)",
        {id, appId, number, rfc3339(nowMs())});
    return r ? Status() : Status(r.error());
  });
  // A set Status means the transaction failed, and no row was inserted through it.
  if (s) {
    return std::unexpected(*s);
  }
  return number;
}

}  // namespace

void upload(Exchange& x, const AppRow& app) {
  const httplib::Request& req = x.req;
  if (!req.is_multipart_form_data() || !req.has_file("file")) {
    sendError(x.res, 400, "expected a multipart form with the archive in the part \"file\"",
              "bad_request");
    return;
  }
  // The part as read, not a copy: an upload is held in memory once.
  const httplib::MultipartFormData& file = req.files.find("file")->second;
  uint64_t limit = x.plane.opts.maxUpload;
  // The size is checked before the archive is parsed, so an oversized upload costs no tar
  // inspection.
  if (file.content.size() > limit) {
    sendError(x.res, 413,
              "the upload is " + std::to_string(file.content.size()) +
                  " bytes; this control plane accepts at most " + std::to_string(limit),
              "too_large");
    return;
  }
  // A malformed archive is refused before anything is written to disk.
  auto listing = inspectTar(file.content);
  if (!listing) {
    sendError(x.res, 400, listing.error().text(), "bad_archive");
    return;
  }
  std::string id = "bld_" + randomHex(8);
  std::string dir = x.plane.opts.dataDir + "/builds/" + id;
  if (auto e = makeDirs(dir, 0700)) {
    x.internalError(*e);
    return;
  }
  // The archive is on disk before the build row exists, so a build is never without it.
  if (auto e = writeFileAtomic(dir + "/context.tar", file.content, 0600)) {
    // The folder was made just above; removing it keeps a failed upload from leaving a
    // half-written context behind.
    removeTree(dir);
    x.internalError(*e);
    return;
  }
  auto number = queueBuild(x.db(), app.id, id);
  if (!number) {
    // The archive is already on disk, so a failed insert must take its folder with it.
    removeTree(dir);
    x.internalError(number.error());
    return;
  }
  x.store().insertEvent(app.id, nowMs(), "Normal", "BuildQueued",
                        "Build " + std::to_string(*number) + " queued (" +
                            std::to_string(file.content.size()) + " bytes)");
  // Queued last: the worker looks the build up by its row and reads the stored archive, and both
  // exist by now.
  x.plane.builder.enqueue(id);
  OrderedJson out;
  out["id"] = id;
  out["app_id"] = app.id;
  out["number"] = *number;
  out["status"] = "queued";
  sendJson(x.res, 200, out);
}

void buildLog(Exchange& x, const AppRow& app) {
  auto build = x.store().latestBuild(app.id);
  if (!build) {
    sendError(x.res, 404, "app " + app.id + " has no build yet", "not_found");
    return;
  }
  OrderedJson out;
  out["id"] = build->id;
  out["number"] = build->number;
  out["status"] = build->status;
  out["log"] = build->log;
  sendJson(x.res, 200, out);
}

void appStatus(Exchange& x, const AppRow& app) {
  auto dep = x.store().currentDeployment(app.id);
  OrderedJson out;
  if (!dep) {
    auto build = x.store().latestBuild(app.id);
    // With no deployment yet, a queued, building or successful latest build reads as "building";
    // only a failed one, or no build at all, reads as "not deployed".
    out["status"] = build && build->status != "failed" ? "building" : "not deployed";
    out["ready_replicas"] = 0;
  } else {
    AppState state = x.plane.engine->state(app, *dep);
    out["status"] = state.status;
    out["ready_replicas"] = state.readyReplicas;
  }
  out["desired_replicas"] = app.replicas;
  sendJson(x.res, 200, out);
}

void deploymentList(Exchange& x, const AppRow& app) {
  auto rows = x.store().deployments(app.id);
  if (!x.ok(rows)) {
    return;
  }
  OrderedJson list = OrderedJson::array();
  bool first = true;
  for (const DeploymentRow& r : *rows) {
    OrderedJson dep;
    dep["id"] = r.id;
    // Only the first row listed can be deploying or running, and every later row is reported as
    // superseded; the first is "deploying" while its readyAt is still in the future.
    dep["status"] = !first ? "superseded" : r.readyAt > nowMs() ? "deploying" : "running";
    dep["image_url"] = r.imageUrl;
    dep["created_at"] = r.createdAt;
    dep["build_id"] = r.buildId;
    dep["reason"] = r.reason;
    list.push_back(dep);
    first = false;
  }
  OrderedJson out;
  out["deployments"] = list;
  sendJson(x.res, 200, out);
}

void ingressURL(Exchange& x, const AppRow& app) {
  OrderedJson out;
  bool deployed = x.store().currentDeployment(app.id).has_value();
  // Both fields are empty strings until the app has a deployment.
  out["url"] = deployed ? appOrigin(x.plane, app.slug) + "/" : "";
  out["internal_endpoint"] =
      deployed ? app.slug + ".devplane.internal:" + std::to_string(app.port) : "";
  sendJson(x.res, 200, out);
}

void redeploy(Exchange& x, const AppRow& app, const std::string& reason) {
  // The app's image names the build in force (a rollback points it at an earlier one); an app
  // whose image is none of its builds' rolls out the latest.
  auto row = x.store().queryOne(
      "SELECT id FROM builds WHERE app_id = ?1 AND status = 'success' ORDER BY "
      "('devplane.local/' || ?3 || ':' || number) = ?2 DESC, seq DESC LIMIT 1",
      {app.id, app.imageUrl, app.slug});
  if (!x.ok(row)) {
    return;
  }
  // The query succeeded but found no row: no successful build exists.
  if (!*row) {
    sendError(x.res, 409, "app " + app.id + " has no successful build to deploy", "no_build");
    return;
  }
  if (auto e = x.plane.builder.deploy(app.id, (*row)->text("id"), reason)) {
    x.internalError(*e);
    return;
  }
  // Reads back the deployment deploy just inserted; the id is empty if it cannot be found.
  auto dep = x.store().currentDeployment(app.id);
  OrderedJson out;
  out["id"] = dep ? dep->id : "";
  out["app_id"] = app.id;
  out["status"] = "deploying";
  sendJson(x.res, 200, out);
}

void pods(Exchange& x, const AppRow& app) {
  OrderedJson list = OrderedJson::array();
  if (auto dep = x.store().currentDeployment(app.id)) {
    for (const Replica& r : x.plane.engine->replicas(app, *dep)) {
      OrderedJson p;
      p["name"] = r.name;
      p["status"] = r.status;
      p["ready"] = r.ready;
      p["restarts"] = r.restarts;
      p["node"] = "devplane";
      list.push_back(p);
    }
  }
  OrderedJson out;
  out["pods"] = list;
  sendJson(x.res, 200, out);
}

}  // namespace vorlik::devplane
