#include "deploy/deploy.h"

#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>

#include "core/client.h"
#include "core/exit_codes.h"
#include "core/run_events.h"
#include "core/terminal.h"
#include "deploy/ignore.h"
#include "deploy/preflight.h"
#include "deploy/preflight_state.h"
#include "deploy/upload_error.h"
#include "util/http.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"
#include "watch/build_watch.h"
#include "watch/rollout.h"

namespace vorlik {
namespace {

constexpr std::chrono::milliseconds kProgressDelay{500};
constexpr std::chrono::milliseconds kProgressRedraw{100};
constexpr int kProgressBarWidth = 20;

// The create request: keys in byte order, project left out when empty.
std::string createBody(const ProjectConfig& link, int port) {
  Json body = {{"name", link.Name}, {"port", port}, {"replicas", 1}, {"source_type", "upload"}};
  if (!link.ProjectID.empty()) {
    body["project_id"] = link.ProjectID;
  }
  return encodeJson(body);
}

// POST /api/v1/apps; the new app's id.
Result<std::string> createApp(Env& env, const ProjectConfig& link, int port) {
  auto resp = apiRequest(env, link, "POST", "/api/v1/apps", createBody(link, port));
  if (!resp) {
    return std::unexpected(resp.error());
  }
  if (resp->status != 200 && resp->status != 201) {
    return errorf("create app failed: " + oneLine(trimSpace(resp->body)));
  }
  auto obj = decodeJsonObject(resp->body);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  std::string id;
  if (auto err = readStringField(*obj, "id", id)) {
    return std::unexpected(*err);
  }
  if (id.empty()) {
    return errorf("API did not return app id");
  }
  return id;
}

std::string wholeSeconds(double secs) {
  return formatDuration(std::chrono::seconds(std::llround(secs)));
}

}  // namespace

MultipartFrame multipartFrame(std::string_view boundary) {
  std::string b(boundary);
  return {
      .head = "--" + b +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"context.tar\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n",
      .tail = "\r\n--" + b + "--\r\n",
      .contentType = "multipart/form-data; boundary=" + b,
  };
}

Result<std::string> newBoundary(const Env& env) {
  unsigned char bytes[30];
  if (auto err = env.randomBytes(bytes)) {
    return std::unexpected(*err);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string b;
  for (unsigned char v : bytes) {
    b += hex[v >> 4];
    b += hex[v & 0xf];
  }
  return b;
}

std::string renderUploadProgress(uint64_t sent, uint64_t total, std::chrono::milliseconds elapsed) {
  if (sent > total) {
    sent = total;
  }
  int filled = total == 0 ? kProgressBarWidth
                          : static_cast<int>(static_cast<double>(sent) /
                                             static_cast<double>(total) * kProgressBarWidth);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(kProgressBarWidth - filled), '-') + "]";
  std::string line = "      " + bar + " " + humanSize(sent) + " of " + humanSize(total);
  double secs = std::chrono::duration<double>(elapsed).count();
  if (secs > 0 && sent > 0) {
    double rate = static_cast<double>(sent) / secs;
    line += "  " + humanSize(static_cast<uint64_t>(rate)) + "/s  " +
            wholeSeconds(static_cast<double>(total - sent) / rate) + " left";
  }
  return line;
}

UploadProgress::UploadProgress(Env& env) : env_(env), start_(env.clock.now()) {}

void UploadProgress::update(uint64_t sent, uint64_t total) {
  auto now = env_.clock.now();
  if (now - start_ < kProgressDelay || (drawn_ && now - lastDraw_ < kProgressRedraw)) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  env_.term.out << "\r" << renderUploadProgress(sent, total, elapsed) << "\x1b[K" << std::flush;
}

void UploadProgress::finish() {
  if (drawn_) {
    env_.term.out << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }
}

Status uploadBuild(Env& env, const ProjectConfig& link, const Tarball& archive,
                   UploadProgress* progress, std::string_view largest, std::string* answer) {
  auto path = appPath(link.AppID, "/build");
  if (!path) {
    return path.error();
  }
  auto boundary = newBoundary(env);
  if (!boundary) {
    return boundary.error();
  }
  MultipartFrame frame = multipartFrame(*boundary);
  auto req = buildApiRequest(env, link, "POST", *path, std::nullopt, frame.contentType);
  if (!req) {
    return req.error();
  }
  // The archive goes out from its own memory, between the form's head and tail.
  req->bodyPieces = {frame.head, archive.bytes(), frame.tail};
  const RunObserver* observer = env.observer;
  bool observed = observer != nullptr && observer->onUpload;
  if (progress != nullptr || observed) {
    req->onUploadProgress = [progress, observer, observed](uint64_t sent, uint64_t total) {
      if (progress != nullptr) {
        progress->update(sent, total);
      }
      if (observed) {
        observer->onUpload(sent, total);
      }
    };
  }
  env.term.out << std::flush;
  auto resp = env.http.send(*req);
  if (progress != nullptr) {
    progress->finish();
  }
  if (!resp) {
    return resp.error();
  }
  if (resp->status != 200) {
    return uploadError(resp->status, resp->body, archive.size(), largest);
  }
  if (answer != nullptr) {
    *answer = std::move(resp->body);
  }
  return std::nullopt;
}

namespace {

// The project's link, with the app name and project of this run in force.
Result<ProjectConfig> linkForRun(const std::string& root, std::string_view name,
                                 std::string_view project) {
  auto loaded = loadProjectConfig(root);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  ProjectConfig& link = *loaded;
  std::string appName = trimSpace(name);
  if (appName.empty()) {
    appName = link.Name.empty() ? baseName(root) : link.Name;
  }
  std::string projectID = trimSpace(project);
  if (projectID.empty()) {
    projectID = link.ProjectID;
  }
  link.Name = appName;
  link.ProjectID = projectID;
  return loaded;
}

// The link just written to `root` is the run's from now on, when the run acts there.
void keepLink(Env& env, const std::string& root, const ProjectConfig& link) {
  if (env.project && env.project->root == root) {
    env.project->link = link;
  }
}

// The build's reference in the upload's answer: its "id", else its "number"; empty without.
std::string buildReference(std::string_view answer) {
  auto doc = parseJson(answer);
  if (!doc || !doc->is_object()) {
    return "";
  }
  if (auto id = doc->find("id"); id != doc->end() && id->is_string()) {
    return id->get<std::string>();
  }
  if (auto number = doc->find("number"); number != doc->end() && number->is_number_integer()) {
    return number->dump();
  }
  return "";
}

// How far one deploy got, filled as it goes.
struct DeployRun {
  WatchEnd end;
  std::string build;
  // The linked app's own name, as the checks found it; empty when they did not look it up.
  std::string appName;
};

// Tells the run's observer that the build of link's app is on its way.
void tellAccepted(const Env& env, const ProjectConfig& link, const DeployRun& run) {
  if (env.observer != nullptr && env.observer->onAccepted) {
    env.observer->onAccepted(link.AppID, run.appName.empty() ? link.Name : run.appName, run.build);
  }
}

// After the upload was accepted: -detach prints the app and the build and returns, a guided run
// (and an unguided one asked to) watches the build, any other run returns at once.
Status afterUpload(Env& env, const ProjectConfig& link, std::optional<Stepper>& steps,
                   const DeployOptions& opts, DeployRun& run) {
  if (opts.detach || (!steps && !opts.watch)) {
    run.end.outcome = Outcome::Detached;
    run.end.why.clear();
    if (opts.detach) {
      env.term.out << shownOut(env, link.AppID) << "\n" << shownOut(env, run.build) << "\n";
    }
    return std::nullopt;
  }
  WatchPlan plan{.timeout = opts.timeout, .healthPath = opts.healthPath};
  if (steps) {
    return watchBuild(env, *steps, link, plan, run.end);
  }
  // Build, rollout and URL under the app's line, numbered on their own.
  Stepper watching(env, 3);
  return watchBuild(env, watching, link, plan, run.end);
}

// Sends the archive to the linked app, creating and linking the app first when there is none,
// then goes on as afterUpload says.
Status submitBuild(Env& env, const std::string& root, ProjectConfig& link, const Tarball& archive,
                   const Preflight& p, std::optional<Stepper>& steps, UploadProgress* bar,
                   const DeployOptions& opts, DeployRun& run) {
  bool guided = steps.has_value();
  std::string answer;
  if (!link.AppID.empty()) {
    if (auto err = uploadBuild(env, link, archive, bar, p.largest, &answer)) {
      return err;
    }
    run.build = buildReference(answer);
    tellAccepted(env, link, run);
    // The build is on its way; a link that cannot be written only costs the next run a lookup.
    if (!saveProjectConfig(root, link)) {
      keepLink(env, root, link);
    }
    if (!guided) {
      env.term.out << "Build submitted.\n";
    }
    return afterUpload(env, link, steps, opts, run);
  }

  auto id = createApp(env, link, p.port);
  if (!id) {
    return id.error();
  }
  link.AppID = *id;
  // Linked before the upload: a refused upload must not leave the new app unknown to the next
  // run, which would create a second one.
  if (auto err = saveProjectConfig(root, link)) {
    return err;
  }
  keepLink(env, root, link);
  if (auto err = uploadBuild(env, link, archive, bar, p.largest, &answer)) {
    return err;
  }
  run.build = buildReference(answer);
  tellAccepted(env, link, run);
  if (guided) {
    steps->ok("created app " + link.AppID);
  } else {
    env.term.out << "Created app " << shownOut(env, link.AppID) << "\nBuild submitted.\n";
  }
  return afterUpload(env, link, steps, opts, run);
}

}  // namespace

namespace {

// The deploy of `root` itself; `link` and `steps` are the caller's, so what they hold is known
// whatever way it ends.
Status deploySteps(Env& env, const std::string& root, ProjectConfig& link,
                   const DeployOptions& opts, std::optional<Stepper>& steps, DeployRun& run) {
  const bool guided = opts.guided;
  std::string appName = link.Name;
  Preflight p{.root = root, .cfg = link};
  if (guided) {
    steps.emplace(newPreflightStepper(env, p));
    if (auto err = runPreflight(env, *steps, p, appName)) {
      return err;
    }
    // The platform does not rename an app: a linked one keeps its own name, whatever this run
    // was given.
    if (p.app && !p.app->Name.empty()) {
      run.appName = p.app->Name;
    }
  }
  auto archive = createTarball(root);
  if (!archive) {
    return Error::withCause("create tarball: " + archive.error().text(), archive.error());
  }
  std::optional<UploadProgress> progress;
  if (guided) {
    steps->step("Upload");
    steps->ok("sending a " + humanSize(archive->size()) + " tarball");
    if (env.term.stdoutIsTerminal && !env.options.jsonOutput) {
      progress.emplace(env);
    }
  }
  UploadProgress* bar = progress ? &*progress : nullptr;
  return submitBuild(env, root, link, *archive, p, steps, bar, opts, run);
}

// Puts the context of `root` in force for a deploy there and the earlier one back on leaving, so
// requests without a link of their own act in the folder deployed (`deploy all` deploys several
// with one Env).
class ContextScope {
 public:
  ContextScope(Env& env, const std::string& root) : env_(env) {
    if (!env.project || env.project->root != root) {
      saved_ = std::move(env.project);
      env.project = projectContextIn(root);
      swapped_ = true;
    }
  }
  ~ContextScope() {
    if (swapped_) {
      env_.project = std::move(saved_);
    }
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Env& env_;
  std::optional<ProjectContext> saved_;
  bool swapped_ = false;
};

// Puts `observer` in force for the run and the earlier one back on leaving.
class ObserverScope {
 public:
  ObserverScope(Env& env, const RunObserver* observer) : env_(env), saved_(env.observer) {
    env.observer = observer;
  }
  ~ObserverScope() { env_.observer = saved_; }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  Env& env_;
  const RunObserver* saved_;
};

// Names the run's one outcome from how its watch ended and the error the run returned.
void settleOutcome(DeployOutcome& out, const DeployRun& run, const DeployOptions& opts,
                   Status err) {
  // An error the watch did not end with (a refused upload, a failed request) is a failure.
  bool watchEnded =
      run.end.outcome != Outcome::Failed &&
      (!err || run.end.outcome == Outcome::BuildFailed || run.end.outcome == Outcome::Crashed);
  out.outcome = watchEnded ? run.end.outcome : Outcome::Failed;
  out.why = watchEnded ? run.end.why : "";
  out.cause = run.end.cause;
  out.build = run.build;
  if (opts.strict) {
    err = strictStatus(out.outcome, out.why, std::move(err));
  }
  out.ok = !err;
  out.exitCode = exitCodeFor(err);
  if (err) {
    out.error = err->text();
    out.next = remedyFor(out.exitCode);
  }
  out.status = std::move(err);
}

}  // namespace

DeployOutcome deployFolder(Env& env, const std::string& root, const DeployOptions& opts) {
  DeployOutcome out;
  // The URL and the build log's last lines are taken from the run as it goes; the observer
  // already in force still hears everything.
  const RunObserver* outer = env.observer;
  RunObserver capture;
  if (outer != nullptr) {
    capture.onStep = outer->onStep;
    capture.onUpload = outer->onUpload;
    capture.onAppLog = outer->onAppLog;
    capture.onStepStart = outer->onStepStart;
    capture.onCheck = outer->onCheck;
    capture.onAccepted = outer->onAccepted;
  }
  capture.onBuildLog = [&](std::string_view line) {
    out.logTail.emplace_back(line);
    if (out.logTail.size() > kBuildTailLines) {
      out.logTail.erase(out.logTail.begin());
    }
    if (outer != nullptr && outer->onBuildLog) {
      outer->onBuildLog(line);
    }
  };
  capture.onLiveURL = [&](std::string_view url) {
    out.url = std::string(url);
    if (outer != nullptr && outer->onLiveURL) {
      outer->onLiveURL(url);
    }
  };
  ObserverScope scope(env, &capture);
  ContextScope context(env, root);

  Status err;
  std::optional<Stepper> steps;
  DeployRun run;
  auto loaded = linkForRun(root, opts.name, opts.project);
  if (!loaded) {
    err = loaded.error();
  } else {
    out.name = loaded->Name;
    err = deploySteps(env, root, *loaded, opts, steps, run);
    out.appID = loaded->AppID;
    if (!run.appName.empty()) {
      out.name = run.appName;
    }
  }
  if (steps) {
    out.findings = steps->entries;
  }
  settleOutcome(out, run, opts, std::move(err));
  if (outer != nullptr && outer->onEnd) {
    outer->onEnd(runEndOf(out));
  }
  return out;
}

RunEnd runEndOf(const DeployOutcome& o) {
  return RunEnd{.outcome = o.outcome,
                .ok = outcomeConfirmed(o.outcome),
                .exitCode = o.exitCode,
                .appID = o.appID,
                .name = o.name,
                .url = o.url,
                .error = o.error,
                .next = o.next,
                .cause = o.cause,
                .why = o.why};
}

Status runDeployIn(Env& env, const std::string& root, std::string_view name,
                   std::string_view project, bool guided) {
  DeployOptions opts{.name = std::string(name), .project = std::string(project), .guided = guided};
  return deployFolder(env, root, opts).status;
}

Status runDeployWithWatch(Env& env, std::string_view name, std::string_view project, bool guided) {
  auto root = env.workingDirectory();
  if (!root) {
    return root.error();
  }
  return runDeployIn(env, *root, name, project, guided);
}

}  // namespace vorlik
