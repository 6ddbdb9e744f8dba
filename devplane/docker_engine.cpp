/*
 * Runs app replicas as containers through the Docker Engine API over a local socket. A background
 * loop ticks every kTick, or at once after changed: it reads the wanted state from the database
 * (each app's newest deployment), lists this data dir's replica containers with readiness judged
 * by probing their host ports, and converges each app by creating missing replicas and choosing
 * extra or outdated ones to drop. It then publishes the result as byApp_ under mu_ before removing
 * the dropped containers. state, replicas, output and nextReplica answer other threads from that
 * snapshot. build sends a stored archive to the Engine's build endpoint and passes its streamed
 * output to the build log line by line.
 */
#include "devplane/docker_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"
#include "util/unique_fd.h"
#include "util/url.h"

namespace vorlik::devplane {
namespace {

// How often the containers are looked at when nothing asks sooner.
constexpr std::chrono::milliseconds kTick{500};
// A replica up this long whose port accepts counts as ready even when the app behind it does
// not answer, as a proxy in front of it would find; a crashing one never stays up this long.
constexpr int64_t kSteadyMs = 1000;
// A new deployment that never serves replaces the old one after this long.
constexpr int64_t kSwitchLimitMs = 60000;
// Restarts after which a replica that is not ready is in a crash loop.
constexpr int64_t kCrashRestarts = 2;
// The largest answer of a replica relayed, and of a container's log read.
constexpr size_t kMaxAnswer = size_t{64} << 20;

enum class PortProbe { Refused, Closed, Held };

// Connects to 127.0.0.1:`port`: refused, accepted and closed at once (a proxy with nothing
// behind it), or held open (the app listens).
PortProbe probePort(int port) {
  // Non-blocking, so the connect starts here and EINPROGRESS is the normal answer.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
              errno != EINPROGRESS)) {
    return PortProbe::Refused;
  }
  pollfd out{fd.get(), POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // Waits up to 300 ms for the connect to finish; SO_ERROR tells whether it was accepted.
  if (::poll(&out, 1, 300) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    return PortProbe::Refused;
  }
  pollfd in{fd.get(), POLLIN, 0};
  // Nothing to read and no close within 150 ms means the other side holds the connection open.
  if (::poll(&in, 1, 150) == 0) {
    return PortProbe::Held;
  }
  char c = 0;
  // Data waiting also means a live app; an immediate end of stream or an error is a close.
  return ::recv(fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? PortProbe::Held : PortProbe::Closed;
}

std::string dataLabel(const Options& opts) {
  // Only containers carrying this data dir's label are looked at or removed.
  return std::string(kLabelData) + "=" + opts.dataDir;
}

std::string replicaName(const std::string& slug, const std::string& deploymentId, int64_t i) {
  // Skips the four-character prefix of the deployment id and keeps six characters: slug shop,
  // replica 1 gives shop-, those six characters, then -1.
  return slug + "-" + deploymentId.substr(4, 6) + "-" + std::to_string(i);
}

bool crashing(const DockerEngine::Seen& s) {
  return s.view.restarts >= kCrashRestarts && !s.ready;
}

}  // namespace

Status pingDocker(const std::string& path) {
  auto res = exchangeLocal({.socketPath = path, .port = 0},
                           {.target = "/_ping", .timeout = std::chrono::seconds(3)});
  if (!res) {
    return res.error();
  }
  if (res->status != 200) {
    return Error("its ping answered " + std::to_string(res->status));
  }
  return std::nullopt;
}

DockerEngine::~DockerEngine() {
  endLoop();
}

void DockerEngine::endLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
  }
}

Result<Json> DockerEngine::call(const std::string& method, const std::string& target,
                                std::string_view body) {
  LocalRequest req{
      .method = method, .target = target, .body = body, .timeout = std::chrono::seconds(60)};
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = exchangeLocal(engine_, req);
  if (!res) {
    return errorf("the Docker Engine: " + res.error().text());
  }
  auto parsed = parseJson(res->body);
  // A body that is not JSON becomes null, and an error then quotes the raw body instead of its
  // message.
  Json answer = parsed ? *parsed : Json(nullptr);
  if (res->status >= 400) {
    std::string message = answer.is_object() ? answer.value("message", "") : res->body;
    return errorf("the Docker Engine answered " + std::to_string(res->status) + ": " + message);
  }
  return answer;
}

Status DockerEngine::start() {
  loop_ = std::thread([this] { loop(); });
  return std::nullopt;
}

void DockerEngine::stop(bool keepRunning) {
  endLoop();
  // Leaving containers running lets them keep serving across a restart of the control plane.
  if (keepRunning) {
    return;
  }
  if (auto mine = look({dataLabel(opts_)})) {
    for (const Seen& s : *mine) {
      removeContainer(s, false);
    }
  }
}

void DockerEngine::changed() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void DockerEngine::loop() {
  for (;;) {
    tick();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kTick, [&] { return stopping_ || woken_; });
    // Cleared after the wait, so a changed call made during a tick causes one more tick right
    // away.
    woken_ = false;
    if (stopping_) {
      return;
    }
  }
}

Result<std::map<std::string, DockerEngine::Desired>> DockerEngine::desired() {
  // Only each app's newest deployment, by seq, is wanted; older ones live on only until converge
  // drops them.
  auto rows = store_.db().query(
      "SELECT a.id AS app_id, a.slug AS slug, a.port AS port, a.replicas AS replicas, a.env AS "
      "env, a.secrets AS secrets, d.id AS dep, d.ready_at AS since, b.number AS number FROM apps a "
      "JOIN deployments d ON d.app_id = a.id JOIN builds b ON b.id = d.build_id WHERE d.seq = "
      "(SELECT MAX(seq) FROM deployments WHERE app_id = a.id)");
  if (!rows) {
    return std::unexpected(rows.error());
  }
  std::map<std::string, Desired> out;
  for (const SqlRow& r : *rows) {
    Desired d{.appId = r.text("app_id"),
              .slug = r.text("slug"),
              .deploymentId = r.text("dep"),
              .image = dockerTag(opts_.dataDir, r.text("slug"), r.integer("number")),
              .replicas = r.integer("replicas"),
              .port = r.integer("port"),
              .since = r.integer("since"),
              .env = envEntries(r.text("env"), r.text("secrets"))};
    out.emplace(d.appId, std::move(d));
  }
  return out;
}

Result<std::vector<DockerEngine::Seen>> DockerEngine::look(const std::vector<std::string>& labels) {
  // Replicas only: a build's passing containers may carry the other labels of their image.
  std::vector<std::string> replicas = labels;
  replicas.emplace_back(kLabelReplica);
  auto list = call("GET", "/containers/json?all=1&filters=" + labelFilter(replicas));
  if (!list) {
    return std::unexpected(list.error());
  }
  std::vector<Seen> out;
  for (const Json& c : list->is_array() ? *list : Json::array()) {
    auto inspected = call("GET", "/containers/" + c.value("Id", "") + "/json");
    if (!inspected) {
      continue;  // removed meanwhile
    }
    Seen s{.view = containerViewOf(*inspected)};
    // The key includes the start time, so a restarted container must show again that it serves.
    std::string key = s.view.id + "@" + std::to_string(s.view.startedAt);
    bool up = s.view.state == "running" && s.view.hostPort != 0;
    PortProbe probe = up ? probePort(s.view.hostPort) : PortProbe::Refused;
    // The probe has already run without the lock; only served_ and the clock reading need it.
    std::lock_guard lock(mu_);
    if (probe == PortProbe::Held) {
      served_.insert(key);
    }
    s.serving = up && served_.contains(key);
    // Example: a container up 400 ms whose port accepts but closes is not ready; at 1200 ms it is,
    // and one whose port is refused never is.
    s.ready =
        up && probe != PortProbe::Refused && (s.serving || nowMs() - s.view.startedAt >= kSteadyMs);
    out.push_back(std::move(s));
  }
  return out;
}

Status DockerEngine::createReplica(const Desired& d, const std::string& replica) {
  ContainerPlan plan{.image = d.image,
                     .dataDir = opts_.dataDir,
                     .appId = d.appId,
                     .deploymentId = d.deploymentId,
                     .replica = replica,
                     .port = d.port,
                     .env = d.env,
                     .memory = opts_.memoryLimit,
                     .cpus = opts_.cpus};
  auto created = call("POST", "/containers/create", containerCreateBody(plan));
  if (!created) {
    return created.error();
  }
  std::string id = created->value("Id", "");
  if (auto started = call("POST", "/containers/" + id + "/start"); !started) {
    (void)call("DELETE", "/containers/" + id + "?force=1");
    return started.error();
  }
  store_.insertEvent(d.appId, nowMs(), "Normal", "Started", "Started container " + replica);
  return std::nullopt;
}

void DockerEngine::removeContainer(const Seen& s, bool gently) {
  // A failure leaves the container listed: the next tick tries again.
  if (gently && s.view.state == "running") {
    (void)call("POST", "/containers/" + s.view.id + "/stop?t=5");
  }
  (void)call("DELETE", "/containers/" + s.view.id + "?force=1");
}

void DockerEngine::converge(const Desired& d, const std::vector<Seen>& seen,
                            std::vector<Seen>& drop) {
  std::set<std::string> wanted;
  for (int64_t i = 0; i < d.replicas; ++i) {
    wanted.insert(replicaName(d.slug, d.deploymentId, i));
  }
  int64_t serving = 0;
  for (const Seen& s : seen) {
    // erase finds nothing for a name not wanted, or for one already claimed by another container.
    if (s.view.deploymentId == d.deploymentId && !wanted.erase(s.view.replica)) {
      drop.push_back(s);  // scaled down, or a second of one name
    } else if (s.view.deploymentId == d.deploymentId) {
      serving += s.serving ? 1 : 0;
    }
  }
  // Older deployments serve until the new one does, or until it has had its chance.
  bool switched = serving >= d.replicas || nowMs() - d.since >= kSwitchLimitMs;
  for (const Seen& s : seen) {
    if (s.view.deploymentId != d.deploymentId && switched) {
      drop.push_back(s);
    }
  }
  for (const std::string& replica : wanted) {
    // Every tick retries the missing replicas, but a failure is logged and stored once per
    // deployment.
    if (auto e = createReplica(d, replica); e && failureNoted_.insert(d.deploymentId).second) {
      log_("starting " + replica + " failed: " + e->text());
      store_.insertEvent(d.appId, nowMs(), "Warning", "Failed",
                         "Error: starting container " + replica + ": " + e->text());
    }
  }
}

void DockerEngine::noteCrashes(const std::vector<Seen>& seen) {
  for (const Seen& s : seen) {
    // One BackOff event per container id, however many ticks see it crashing.
    if (crashing(s) && crashNoted_.insert(s.view.id).second) {
      store_.insertEvent(s.view.appId, nowMs(), "Warning", "BackOff",
                         "Back-off restarting failed container " + s.view.replica);
    }
  }
}

void DockerEngine::tick() {
  auto want = desired();
  auto seen = look({dataLabel(opts_)});
  if (!want || !seen) {
    return;  // the Engine or the state is away for a moment; the next tick tries again
  }
  std::map<std::string, std::vector<Seen>> byApp;
  std::vector<Seen> drop;
  for (Seen& s : *seen) {
    // Containers of an app with no deployment, or unknown to this database, are all dropped.
    if (!want->contains(s.view.appId)) {
      drop.push_back(s);  // its app is gone, or it was never one of this state's
    } else {
      byApp[s.view.appId].push_back(s);
    }
  }
  for (const auto& [appId, d] : *want) {
    converge(d, byApp[appId], drop);
  }
  noteCrashes(*seen);
  // What is about to go takes no more requests.
  for (const Seen& s : drop) {
    auto& list = byApp[s.view.appId];
    std::erase_if(list, [&](const Seen& x) { return x.view.id == s.view.id; });
  }
  {
    // Published before the slow removals, so readers already skip the dropped containers.
    std::lock_guard lock(mu_);
    byApp_ = byApp;
  }
  for (const Seen& s : drop) {
    if (want->contains(s.view.appId)) {
      store_.insertEvent(s.view.appId, nowMs(), "Normal", "Killing",
                         "Stopping container " + s.view.replica);
    }
    // Replicas of a live app get a 5-second stop first; those of a deleted app are force-removed
    // at once.
    removeContainer(s, want->contains(s.view.appId));
  }
}

Result<BuiltImage> DockerEngine::build(const BuildJob& job, BuildLog& log) {
  auto context = readFile(job.dir + "/context.tar");
  if (!context) {
    return errorf("error: the build context is gone: " + context.error().text());
  }
  std::string tag = dockerTag(opts_.dataDir, job.slug, job.number);
  BuildStream stream;
  bool stored = true;
  std::string head;  // the answer's first bytes, for a refusal that is no stream
  LocalRequest req{.method = "POST",
                   .target = "/build?rm=1&forcerm=1&t=" + queryEscape(tag),
                   .headers = {{"Content-Type", "application/x-tar"}},
                   .body = *context};
  req.onData = [&](std::string_view bytes) {
    // The first 4096 bytes are kept, because a refusal arrives as one JSON message rather than a
    // stream.
    if (head.size() < 4096) {
      head.append(bytes.substr(0, 4096 - head.size()));
    }
    for (const std::string& line : stream.feed(bytes)) {
      // After the first line that cannot be stored, `stored` stays false and no later line is
      // written.
      stored = stored && log.line(line);
    }
    return stored;
  };
  req.abandoned = [&] { return log.stopping(); };
  auto res = exchangeLocal(engine_, req);
  // An empty BuiltImage is returned here; run tells a log failure or a stop apart by itself.
  if (!stored || log.stopping()) {
    return BuiltImage{};
  }
  if (!res) {
    return errorf("error: the Docker Engine: " + res.error().text());
  }
  // Flushes the last line when the stream did not end in a newline.
  for (const std::string& line : stream.finish()) {
    log.line(line);
  }
  if (res->status != 200) {
    auto parsed = parseJson(head);
    log.line(parsed && parsed->is_object() ? parsed->value("message", head) : head);
    return BuiltImage{};
  }
  // The error is already in the log through the stream's lines.
  if (stream.error()) {
    return BuiltImage{};
  }
  auto image = call("GET", "/images/" + queryEscape(tag) + "/json");
  if (!image) {
    return errorf("error: reading the built image: " + image.error().text());
  }
  // The port comes from the built image's metadata; this engine never reports a site folder.
  return BuiltImage{.succeeded = true, .exposePort = exposedPortOf(*image), .site = std::nullopt};
}

RolloutRows DockerEngine::rollOut(const Rollout& r) {
  // Readiness is the replicas' own; the row keeps when the deployment was made.
  return {.readyAt = r.at, .statements = {}};
}

void DockerEngine::removeApp(const AppRow& app) {
  if (auto mine = look({dataLabel(opts_), std::string(kLabelApp) + "=" + app.id})) {
    for (const Seen& s : *mine) {
      removeContainer(s, false);
    }
  }
  // The app's images are its tags' repository; the numbers start again for a new app.
  std::string repository = dockerTag(opts_.dataDir, app.slug, 0);
  // Cutting the tag at its last colon leaves the repository shared by all of the app's build
  // numbers.
  repository.resize(repository.rfind(':'));
  Json filter;
  filter["reference"] = Json::array({repository});
  auto images = call("GET", "/images/json?filters=" + queryEscape(filter.dump()));
  for (const Json& i : images && images->is_array() ? *images : Json::array()) {
    // A failed removal is logged and the other images are still tried.
    if (auto e = call("DELETE", "/images/" + i.value("Id", "") + "?force=1"); !e) {
      log_("removing an image of " + app.id + ": " + e.error().text());
    }
  }
  changed();
}

AppState DockerEngine::state(const AppRow& app, const DeploymentRow& dep) {
  // An app scaled to 0 is stopped no matter what containers remain.
  if (app.replicas == 0) {
    return {.status = "stopped", .readyReplicas = 0};
  }
  std::lock_guard lock(mu_);
  int64_t ready = 0;
  bool crash = false;
  for (const Seen& s : byApp_[app.id]) {
    if (s.view.deploymentId == dep.id) {
      ready += s.ready ? 1 : 0;
      crash = crash || crashing(s);
    }
  }
  // Any ready replica of this deployment makes it running; only this deployment's ready replicas
  // are counted.
  if (ready > 0) {
    return {.status = "running", .readyReplicas = ready};
  }
  return {.status = crash ? "crashloopbackoff" : "deploying", .readyReplicas = 0};
}

std::vector<Replica> DockerEngine::replicas(const AppRow& app, const DeploymentRow& dep) {
  std::lock_guard lock(mu_);
  std::vector<Replica> out;
  for (const Seen& s : byApp_[app.id]) {
    if (s.view.deploymentId != dep.id) {
      continue;
    }
    out.push_back({.name = s.view.replica,
                   .status = s.ready       ? "Running"
                             : crashing(s) ? "CrashLoopBackOff"
                                           : "ContainerCreating",
                   .ready = s.ready,
                   .restarts = s.view.restarts});
  }
  // Sorted by name so the list keeps one order between calls.
  std::sort(out.begin(), out.end(),
            [](const Replica& a, const Replica& b) { return a.name < b.name; });
  return out;
}

std::vector<OutputLine> DockerEngine::output(const std::string& appId) {
  std::vector<Seen> mine;
  {
    std::lock_guard lock(mu_);
    // A copy, so the slow log requests run without holding mu_.
    mine = byApp_[appId];
  }
  std::vector<OutputLine> out;
  for (const Seen& s : mine) {
    auto res = exchangeLocal(engine_, {.target = "/containers/" + s.view.id +
                                                 "/logs?stdout=1&stderr=1&timestamps=1&tail=200",
                                       .timeout = std::chrono::seconds(10)});
    if (res && res->status == 200 && res->body.size() <= kMaxAnswer) {
      // Each replica adds at most its last 200 lines, merged by time with 200 passed as the limit.
      out = mergeByTime(std::move(out), logLines(res->body, s.view.replica), 200);
    }
  }
  return out;
}

std::optional<int> DockerEngine::nextReplica(const std::string& appId) {
  auto dep = store_.currentDeployment(appId);
  std::lock_guard lock(mu_);
  const std::vector<Seen>& all = byApp_[appId];
  // The newest deployment's serving replicas, else the older ones still serving during a
  // switch, else any ready one (whose app may not listen where it should).
  std::vector<int> ports;
  // Each pass runs only while the earlier passes found nothing: first the current deployment's
  // serving replicas, then older serving ones, then current ready ones.
  for (int pass = 0; pass < 3 && ports.empty(); ++pass) {
    for (const Seen& s : all) {
      bool current = dep && s.view.deploymentId == dep->id;
      bool fits = pass == 0   ? current && s.serving
                  : pass == 1 ? !current && s.serving
                              : current && s.ready;
      if (fits) {
        ports.push_back(s.view.hostPort);
      }
    }
  }
  if (ports.empty()) {
    return std::nullopt;
  }
  // The per-app counter rotates through whatever list this call found: ports 31001 and 31002 with
  // counter 5 give 31002.
  return ports[turn_[appId]++ % ports.size()];
}

}  // namespace vorlik::devplane
