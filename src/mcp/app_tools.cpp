// The tools on one app: its status, logs, URL, environment, scale and domains.
#include "apps/app_commands.h"
#include "apps/domains.h"
#include "apps/env_file.h"
#include "apps/log_query.h"
#include "apps/releases.h"
#include "core/client.h"
#include "core/config.h"
#include "core/exit_codes.h"
#include "mcp/run_progress.h"
#include "mcp/tool_kit.h"
#include "util/text.h"
#include "util/url.h"
#include "watch/status.h"

namespace vorlik {
namespace {

// What the status view shows of a snapshot, and what the tool gives unless asked for more.
constexpr int64_t kStatusEvents = 5;
// The status tool shows only this many of the newest build log lines.
constexpr size_t kStatusLogLines = 10;
// The lines and bytes of logs a call gets unless it asks for others: the newest lines are the
// ones kept, so an agent's context holds what it most likely needs.
constexpr int64_t kLogLines = 200;
// 64 KiB, that is 65536 bytes, the default max_bytes the logs tool's schema names.
constexpr int64_t kLogBytes = int64_t{64} * 1024;

// METHOD on app `id`'s path with `tail`.
Result<Json> appRequest(Env& env, std::string_view method, const std::string& id,
                        const std::string& tail, const Json* body = nullptr) {
  // appPath can fail for the id and tail given, and then no request is sent.
  auto path = appPath(id, tail);
  if (!path) {
    return std::unexpected(path.error());
  }
  return request(env, method, *path, body);
}

// Why `key` cannot name an environment variable, naming it; nullopt when it can.
std::optional<std::string> envKeyFault(const std::string& key) {
  // An empty name could not be set or unset, so it is refused before any request.
  if (key.empty()) {
    return std::string("a variable name is empty");
  }
  for (char c : key) {
    // A name such as "A=B" or one holding a tab is refused; every other byte is allowed.
    if (c == '=' || static_cast<unsigned char>(c) < 0x20) {
      return "the variable name \"" + key + "\" holds \"=\" or a control character";
    }
  }
  return std::nullopt;
}

// What the status view shows, bounded as it shows it: the last `events` events and the last ten
// lines of the build log, with how many there were.
Result<Json> statusOf(Env& env, const std::string& id, int64_t events) {
  auto link = appContext(env, id);
  if (!link) {
    return std::unexpected(link.error());
  }
  auto s = fetchStatusData(env, *link);
  if (!s) {
    return std::unexpected(s.error());
  }
  Json shown = Json::array();
  // The newest `events` events are kept: with 12 events and events 5, `from` is 7 and events 7 to
  // 11 are shown; with fewer events than asked, all are shown.
  size_t from = s->Events.size() > static_cast<size_t>(events)
                    ? s->Events.size() - static_cast<size_t>(events)
                    : 0;
  for (size_t i = from; i < s->Events.size(); ++i) {
    const StatusEvent& e = s->Events[i];
    shown.push_back(Json{{"type", e.Type},
                         {"reason", e.Reason},
                         {"message", e.Message},
                         {"timestamp", e.Timestamp}});
  }
  // Trailing empty lines are dropped first, so a log ending in a newline does not spend one of the
  // ten places on a blank.
  std::vector<std::string> log = split(s->BuildLog, '\n');
  while (!log.empty() && log.back().empty()) {
    log.pop_back();
  }
  size_t logFrom = log.size() > kStatusLogLines ? log.size() - kStatusLogLines : 0;
  Json tail = Json::array();
  for (size_t i = logFrom; i < log.size(); ++i) {
    tail.push_back(log[i]);
  }
  // events_total counts every event, so an agent can tell how many were left out of `events`.
  return Json{{"status", s->Status},
              {"ready_replicas", s->ReadyReplicas},
              {"desired_replicas", s->DesiredReplicas},
              {"deployment", {{"id", s->DepID}, {"status", s->DepStatus}}},
              {"build", {{"status", s->BuildStatus}, {"log_tail", std::move(tail)}}},
              {"events", std::move(shown)},
              {"events_total", s->Events.size()}};
}

// The query a logs call's arguments ask for, read as `vorlik logs` reads its flags; a malformed
// value is an argument error naming it.
Result<LogQuery> logQueryOf(const Json& args, LogTime now) {
  // The lines default is kLogLines, 200; the other filters are set only when the call gives them.
  ToolArgs a(args);
  LogQuery q;
  q.last = static_cast<size_t>(a.integer("lines", kLogLines));
  for (const char* name : {"since", "until", "grep"}) {
    if (!args.contains(name)) {
      continue;
    }
    // Each filter goes through the same setter as the command line's flag, and a bad value names
    // its argument, as in "argument \"since\": …".
    if (auto err = setLogQueryValue(q, name, a.text(name), now)) {
      return errorf("argument \"" + std::string(name) + "\": " + err->text());
    }
  }
  return q;
}

// The app's log lines the query keeps, the newest of them within `maxBytes`.
Result<Json> logsOf(Env& env, const std::string& id, const LogQuery& q, size_t maxBytes) {
  // 0 is passed as the line count here, where the logs resource passes 200; the query then applies
  // its own limit and filters.
  auto got = fetchLogLines(env, id, 0);
  if (!got) {
    return std::unexpected(got.error());
  }
  QueryResult kept = applyLogQuery(*got, q);
  // The byte budget trims from the oldest end, and `truncated` records whether it had to.
  LinesWithin shown = newestWithin(std::move(kept.lines), maxBytes);
  Json out{{"lines", std::move(shown.lines)}, {"truncated", shown.truncated}};
  // The note tells the agent that since and until had no effect because no line carried a time.
  if (kept.untimed) {
    out["note"] = "since and until filtered nothing: these log lines carry no time";
  }
  return out;
}

Result<Json> urlOf(Env& env, const std::string& id) {
  auto got = fetchIngressURL(env, id);
  if (!got) {
    return std::unexpected(got.error());
  }
  // An app with neither a URL nor an internal endpoint is a failure, not an empty answer.
  if (got->url.empty() && got->internalEndpoint.empty()) {
    return errorf("no public URL for this app yet");
  }
  return Json{{"url", got->url}, {"internal_endpoint", got->internalEndpoint}};
}

Result<std::map<std::string, std::string>> appEnv(Env& env, const std::string& id) {
  auto vars = fetchAppEnv(env, id);
  if (!vars) {
    return std::unexpected(vars.error());
  }
  // A fetch that succeeds without an environment gives an empty map.
  return vars->value_or(std::map<std::string, std::string>{});
}

// Applies `changes` to app `id`'s environment; the caller holds the app's lock from the read to
// the write. An edit that changes nothing sends nothing.
Result<Json> changeEnv(Env& env, const std::string& id, const std::vector<EnvChange>& changes) {
  // WhenChanged: an edit that leaves every value as it was is not sent, as the comment above
  // states.
  auto edit = updateAppEnv(env, id, changes, EnvStore::WhenChanged);
  if (!edit) {
    return std::unexpected(edit.error());
  }
  // Values come back masked, as env_get shows them.
  return Json{{"env", maskedEnv(edit->env, false)}, {"changed", edit->changed}};
}

// Sets app `id`'s environment from a dotenv `file` in one change, as `vorlik env import` does;
// the caller holds the app's lock from the read to the write. The result names variables only.
Result<Json> importEnv(Env& env, const std::string& id, const DotenvFile& file, bool prune) {
  auto current = appEnv(env, id);
  if (!current) {
    return std::unexpected(current.error());
  }
  // The diff sorts names into added, changed, unchanged and only-on-app, which decides both the
  // request and the answer.
  EnvDiff d = diffEnv(*current, file.vars);
  // Pruning counts only when asked for and when the app holds names the file lacks.
  bool pruning = prune && !d.missing.empty();
  // A file equal to the app's environment with prune false sends no PATCH, and the answer says
  // sent: false.
  bool changes = !d.added.empty() || !d.changed.empty() || pruning;
  if (changes) {
    // The PATCH replaces the environment with importedEnv's merge of the current values and the
    // file's.
    Json body = {{"env", importedEnv(*current, file.vars, prune)}};
    // A refused PATCH returns its failure as is, so no diff is reported for it.
    if (auto r = appRequest(env, "PATCH", id, "", &body); !r) {
      return r;
    }
  }
  Json doc = envDiffJson(d, file);
  doc["pruned"] = pruning;
  doc["sent"] = changes;
  return doc;
}

// Sets the replica count and rolls the app out with it: the rollout's answer.
Result<Json> scaleTo(Env& env, const std::string& id, int64_t n) {
  // The replica count goes as a JSON number; scaleApp both sets it and starts the rollout.
  auto answer = scaleApp(env, id, Json(n));
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return decodedBody(*answer);
}

// Lists the app's host names in the records domainRecords makes of the answer.
Result<Json> domainsOf(Env& env, const std::string& id) {
  auto answer = listDomains(env, id);
  if (!answer) {
    return std::unexpected(answer.error());
  }
  return Json{{"domains", domainRecords(*answer)}};
}

Result<Json> domainAdded(Env& env, const std::string& id, const std::string& domain) {
  auto added = addDomain(env, id, domain);
  if (!added) {
    return std::unexpected(added.error());
  }
  Json out{{"domain", added->domain}};
  // The A record is given only when the control plane reported an ingress address; otherwise dns
  // is null so the agent knows no record can be named yet.
  if (!added->ingressAddress.empty()) {
    out["dns"] = Json{{"type", "A"}, {"name", added->domain}, {"value", added->ingressAddress}};
  } else {
    out["dns"] = nullptr;
  }
  return out;
}

Result<Json> domainRemoved(Env& env, const std::string& id, const std::string& domain) {
  // removeDomain reports failure as an optional error, so success answers with the name removed.
  if (auto err = removeDomain(env, id, domain)) {
    return std::unexpected(*err);
  }
  return Json{{"removed", domain}};
}

// What a redeploy came to, in the shape of a deploy's result: `end` and the step report the
// record heard.
Json redeployDoc(RunEnd end, const RunRecord& record, const std::string& name) {
  // The end goes through failUnconfirmed and then inAgentWords before the document is built from
  // it.
  failUnconfirmed(end.outcome, end.why, end.exitCode, end.error, end.next);
  inAgentWords(end.exitCode, end.error, end.next);
  // ok is true only when the outcome is Live and the run itself succeeded; log_tail is always
  // empty for a redeploy.
  return Json{{"ok", end.outcome == Outcome::Live && end.ok},
              {"outcome", std::string(outcomeName(end.outcome))},
              {"cause", end.cause},
              {"exit_code", end.exitCode},
              {"app_id", end.appID},
              {"name", name},
              {"url", end.url},
              {"error", end.error},
              {"next", end.next},
              {"findings", record.findings()},
              {"log_tail", Json::array()},
              {"folder", record.folder()}};
}

// Points app `id` at `image` before a rollout (a rollback); a refusal is what the run came to.
bool pointedAt(Env& env, const std::string& id, const std::string& image, RunEnd& end) {
  // Only image_url is patched; the app's other settings stay as they are.
  Json patch = {{"image_url", image}};
  auto r = appRequest(env, "PATCH", id, "", &patch);
  if (!r) {
    // A refused patch becomes the run's exit code and error, and the false result keeps redeployIn
    // from rolling out.
    end.exitCode = exitCodeFor(r.error());
    end.error = r.error().text();
  }
  return r.has_value();
}

// Redeploys app `id` in `env` (the app resolved, its lock held) as the call's `args` ask, and
// watches it to its outcome; with an `image`, the app is first pointed at it.
Json redeployIn(Env& env, RunRecord& record, const std::string& id, const Json& args,
                const std::string& image) {
  std::string name;
  // A failed name lookup is not fatal: the run goes on with an empty name.
  if (auto app = fetchApp(env, id)) {
    name = app->Name;
    record.setName(name);
  }
  RunEnd end;
  // With no image the redeploy runs at once; with one it runs only if the app was pointed at it.
  if (image.empty() || pointedAt(env, id, image, end)) {
    // The wait is bounded by the call's timeout argument.
    end = redeployApp(env, id, OutcomeFlags{.timeout = watchTimeout(args)}, true).end;
  }
  // The app id is set after the run, so it appears even when pointing at the image failed.
  end.appID = id;
  Json doc = redeployDoc(end, record, name);
  // The record is finished with the same document the caller returns, so a later status query sees
  // the same result.
  record.finish(end.outcome, doc);
  return doc;
}

// Redeploys app `id` (to `image` when given) and waits for the outcome, the rollout's steps
// reported as progress.
Result<Json> redeployWaiting(Env& env, ToolCall& call, const std::string& id,
                             const std::string& image) {
  // FollowedRun is marked finished only after an ok run.
  FollowedRun followed(env, call);
  RunRecord record(RunKind::Redeploy, env.workingDirectory().value_or(""), env.observer);
  const RunObserver* outer = env.observer;
  // The record's observer stands in for the call's during the run, so steps reach the record; the
  // outer one is put back afterwards.
  env.observer = record.observer();
  Json doc = redeployIn(env, record, id, call.arguments, image);
  env.observer = outer;
  if (doc["ok"] == Json(true)) {
    followed.finished();
  }
  return doc;
}

// The redeploy (to `image` when given) goes on in a thread of the server's; the call answers
// once the rollout is accepted.
Result<Json> redeployDetached(const ToolHost& host, Env& env, ToolCall& call, const std::string& id,
                              const std::string& image) {
  // The folder is read now, while this call's Env is at hand, for the run to record.
  std::string folder = env.workingDirectory().value_or("");
  // The run resolves nothing again: the app is the one this call resolved.
  Json args = call.arguments;
  // The arguments passed on name the resolved id, so the run on its own thread does not resolve
  // the app again.
  args["app"] = id;
  ToolCall resolved{.arguments = std::move(args), .cancel = call.cancel};
  return startedRun(host, resolved, folder, RunKind::Redeploy, "app " + id,
                    [id, image, args = resolved.arguments](Env& runEnv, RunRecord& record) {
                      redeployIn(runEnv, record, id, args, image);
                    });
}

// Rolls app `id` back to the release the call's `id` names (or the one before the current) and
// rolls it out, waited for as `wait` says; the result tells from which image to which release.
Result<Json> rollbackOf(const ToolHost& host, Env& env, ToolCall& call, const std::string& id) {
  ToolArgs a(call.arguments);
  auto releases = fetchReleases(env, id);
  if (!releases) {
    return std::unexpected(releases.error());
  }
  // rollbackTarget chooses the release from the call's id and force, and its refusal ends the call
  // before anything is sent.
  auto target = rollbackTarget(*releases, a.text("id"), a.flag("force"));
  if (!target) {
    return std::unexpected(target.error());
  }
  auto doc = waits(call.arguments) ? redeployWaiting(env, call, id, target->image)
                                   : redeployDetached(host, env, call, id, target->image);
  // Only an object result gets the extra fields: from_image is the newest release's image, the one
  // releasesOf marks current.
  if (doc && doc->is_object()) {
    (*doc)["from_image"] = releases->front().image;
    (*doc)["to"] = Json{{"id", target->id},
                        {"status", target->status},
                        {"image", target->image},
                        {"created", target->created}};
  }
  return doc;
}

// App `id`'s deployments, newest first, the one in force marked current.
Result<Json> releasesOf(Env& env, const std::string& id) {
  auto releases = fetchReleases(env, id);
  if (!releases) {
    return std::unexpected(releases.error());
  }
  Json out = Json::array();
  // Releases come newest first, so only index 0 is current.
  for (size_t i = 0; i < releases->size(); ++i) {
    const Release& r = (*releases)[i];
    out.push_back(Json{{"id", r.id},
                       {"status", r.status},
                       {"image", r.image},
                       {"created", r.created},
                       {"current", i == 0}});
  }
  return Json{{"releases", std::move(out)}};
}

// Joins names with ", ": {"A", "B"} gives "A, B", and no names give an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += (out.empty() ? "" : ", ") + n;
  }
  return out;
}

}  // namespace

// A table of tools, one entry each: long by nature.
// NOLINTNEXTLINE(readability-function-size)
void addAppTools(std::vector<ToolDef>& t, const ToolHost& host) {
  // Each tool's handler copies this pointer; the host must outlive the tool table.
  const ToolHost* h = &host;
  auto add = [&t](ToolDef d, std::function<Json(ToolCall&)> run) {
    addTool(t, std::move(d), std::move(run));
  };
  // AppCallRules with writes set mark calls that hold the app's lock while they run; reads do not
  // take it.
  const AppCallRules reads{};
  const AppCallRules writes{.writes = true};

  add(tool("status", "App status",
           "One snapshot of an app: replicas, latest deployment, the last lines of its build log "
           "and its last events (5 unless `events` asks for more).",
           objectSchema(
               Json{{"app", appProp()},
                    {"path", pathProp()},
                    {"events", intProp("How many of the latest events (default 5)", 1, 1000)}}),
           appOutput(Json{{"status", {{"type", "string"}}},
                          {"ready_replicas", {{"type", "integer"}}},
                          {"desired_replicas", {{"type", "integer"}}},
                          {"deployment", {{"type", "object"}}},
                          {"build", {{"type", "object"}}},
                          {"events", {{"type", "array"}}},
                          {"events_total", {{"type", "integer"}}}},
                     {"status", "ready_replicas", "desired_replicas"}),
           true, false, true),
      [h, reads](ToolCall& c) {
        // events defaults to 5, matching what the status view shows.
        int64_t events = ToolArgs(c.arguments).integer("events", kStatusEvents);
        return onApp(*h, c, reads, [events](Env& env, const std::string& id) {
          return statusOf(env, id, events);
        });
      });

  add(tool("logs", "App logs",
           "The last lines of an app's container logs, optionally only those in a time window "
           "(`since`, `until`) or matching `grep`; the newest lines within `max_bytes` are kept, "
           "and `truncated` says when older ones were left out.",
           objectSchema(Json{
               {"app", appProp()},
               {"path", pathProp()},
               {"lines", intProp("How many lines, from the end (default 200)", 1, 10000)},
               {"since", stringProp("Only lines from this time on: RFC 3339, or a duration back "
                                    "from now such as \"10m\"")},
               {"until", stringProp("Only lines up to this time: RFC 3339, or a duration back "
                                    "from now")},
               {"grep", stringProp("Only lines matching this RE2 pattern, e.g. \"(?i)error\"")},
               {"max_bytes", intProp("Most bytes of lines to return (default 65536)", 1024,
                                     int64_t{16} << 20)}}),
           appOutput(Json{{"lines", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                          {"truncated", boolProp("Older lines were left out to fit max_bytes")},
                          {"note", stringProp("Why a filter did nothing, when one did")}},
                     {"lines", "truncated"}),
           true, false, true),
      [h, reads](ToolCall& c) {
        // The time is floored to seconds and read once, so relative values like "10m" in since and
        // until are measured from the same moment.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        auto q = logQueryOf(c.arguments, now);
        if (!q) {
          // A malformed filter is an argument error reported before any app is resolved or
          // requested.
          return toolArgumentError(q.error().text());
        }
        // max_bytes defaults to kLogBytes.
        auto budget = static_cast<size_t>(ToolArgs(c.arguments).integer("max_bytes", kLogBytes));
        return onApp(*h, c, reads, [&q, budget](Env& env, const std::string& id) {
          return logsOf(env, id, *q, budget);
        });
      });

  add(tool("app_url", "App URL", "The public URL of an app, or its internal endpoint.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           appOutput(
               Json{{"url", {{"type", "string"}}}, {"internal_endpoint", {{"type", "string"}}}},
               {"url", "internal_endpoint"}),
           true, false, true),
      [h, reads](ToolCall& c) { return onApp(*h, c, reads, urlOf); });

  add(tool("env_get", "Read environment",
           "An app's environment variable names, values shown as \"***\" (the api tool with "
           "reveal: true shows them).",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           appOutput(Json{{"env", stringMap()}}, {"env"}), true, false, true),
      [h, reads](ToolCall& c) {
        // Values are masked before they leave; only names are shown in the clear.
        return onApp(*h, c, reads, [](Env& env, const std::string& id) -> Result<Json> {
          auto e = appEnv(env, id);
          if (!e) {
            return std::unexpected(e.error());
          }
          return Json{{"env", maskedEnv(*e, false)}};
        });
      });

  // env_set and env_unset share this output schema: the masked environment after the edit and the
  // names whose value changed.
  Json envChange =
      appOutput(Json{{"env", stringMap()},
                     {"changed",
                      {{"type", "array"},
                       {"description", "Names whose value changed; none: nothing sent"},
                       {"items", {{"type", "string"}}}}}},
                {"env", "changed"});

  add(tool("env_set", "Set environment",
           "Sets environment variables of an app, replacing the values of names already set; "
           "they apply at the next deploy or redeploy.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"set",
                              {{"type", "object"},
                               {"description", "Variables to set, name to value"},
                               {"additionalProperties", {{"type", "string"}}}}}},
                        {"set"}),
           envChange, false, true, true),
      [h, writes](ToolCall& c) {
        // A missing set argument reads as an empty object, which yields no changes.
        Json set = ToolArgs(c.arguments).value("set", Json::object());
        // Every name is checked before any change is built, so one bad name sends nothing.
        for (const auto& [k, v] : set.items()) {
          if (auto bad = envKeyFault(k)) {
            return toolArgumentError("argument \"set\": " + *bad);
          }
        }
        std::vector<EnvChange> changes;
        for (const auto& [k, v] : set.items()) {
          changes.push_back(EnvChange{.key = k, .value = v.get<std::string>()});
        }
        return onApp(*h, c, writes, [changes](Env& env, const std::string& id) {
          return changeEnv(env, id, changes);
        });
      });

  add(tool("env_unset", "Unset environment", "Removes environment variables from an app.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"keys",
                              {{"type", "array"},
                               {"description", "Names of the variables to remove"},
                               {"items", {{"type", "string"}}}}},
                             {"confirm", confirmProp()}},
                        {"keys"}),
           envChange, false, true, true),
      [h](ToolCall& c) {
        // Keys are checked in full before the confirmation is worded or any request is made.
        auto keys = ToolArgs(c.arguments).strings("keys");
        for (const std::string& k : keys) {
          if (auto bad = envKeyFault(k)) {
            return toolArgumentError("argument \"keys\": " + *bad);
          }
        }
        // The confirmation names the keys, as in "would remove the environment variables A, B".
        AppCallRules rules{.writes = true,
                           .confirm = "would remove the environment variables " + joined(keys)};
        std::vector<EnvChange> changes;
        for (const std::string& k : keys) {
          // A change with no value removes the variable.
          changes.push_back(EnvChange{.key = k, .value = std::nullopt});
        }
        return onApp(*h, c, rules, [changes](Env& env, const std::string& id) {
          return changeEnv(env, id, changes);
        });
      });

  Json names = Json{{"type", "array"}, {"items", {{"type", "string"}}}};
  add(tool("env_import", "Import environment",
           "Sets an app's environment from the text of a dotenv file (KEY=value, export, "
           "comments, quotes) in one change; with prune: true (and confirm: true) it also removes "
           "the names the file does not hold. The result names variables only, never values; "
           "they apply at the next deploy or redeploy. A line it cannot read sends nothing.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"text", stringProp("The dotenv file's content")},
                             {"prune", boolProp("Also remove the app's variables the file does "
                                                "not hold (needs confirm: true)")},
                             {"confirm", confirmProp()}},
                        {"text"}),
           appOutput(Json{{"added", names},
                          {"changed", names},
                          {"unchanged", names},
                          {"only_on_app", names},
                          {"repeated", names},
                          {"pruned", boolProp("Variables only on the app were removed")},
                          {"sent", boolProp("A change was sent; false: nothing differed")}},
                     {"added", "changed", "unchanged", "only_on_app", "pruned", "sent"}),
           false, true, true),
      [h](ToolCall& c) {
        ToolArgs a(c.arguments);
        // A dotenv text that fails to parse is reported with its reason, and nothing is sent.
        auto file = parseDotenvFile(a.text("text"));
        if (!file) {
          return toolArgumentError("argument \"text\": " + file.error().text() +
                                   "; nothing was sent");
        }
        bool prune = a.flag("prune");
        AppCallRules rules{.writes = true};
        // Confirmation is needed only with prune, since only pruning removes variables.
        if (prune) {
          rules.confirm =
              "prune would remove the variables the file does not hold from the environment";
        }
        return onApp(*h, c, rules, [&file, prune](Env& env, const std::string& id) {
          return importEnv(env, id, *file, prune);
        });
      });

  add(tool("scale", "Scale app", "Sets an app's replica count and rolls it out.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"replicas", intProp("Replica count (0 stops the app)", 0, 1000)},
                             {"confirm", confirmProp()}},
                        {"replicas"}),
           Json(nullptr), false, true, true),
      [h](ToolCall& c) {
        // replicas is required by the schema; 0 stops the app and so needs confirmation.
        int64_t n = ToolArgs(c.arguments).integer("replicas", 0);
        AppCallRules rules{.writes = true};
        if (n == 0) {
          rules.confirm = "scaling to 0 would stop every replica";
        }
        return onApp(*h, c, rules,
                     [n](Env& env, const std::string& id) { return scaleTo(env, id, n); });
      });

  add(tool("redeploy", "Redeploy",
           "Rolls an app out again with its current settings and waits until it is confirmed "
           "live, as deploy does; with wait: false it answers once the rollout is accepted, with "
           "a `run` handle for deploy_status.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"wait", waitProp()},
                             {"timeout", timeoutProp()}}),
           runResultSchema(Json{{"app", stringProp("The app acted on (its id)")},
                                {"folder", stringProp("The folder the call acted in")}}),
           false, false, false),
      [h, reads, writes](ToolCall& c) {
        // A waiting redeploy holds the app's lock for the whole run, hence the writes rules.
        if (waits(c.arguments)) {
          return markedByOutcome(onApp(*h, c, writes, [&c](Env& env, const std::string& id) {
            return redeployWaiting(env, c, id, "");
          }));
        }
        // The run takes the app's lock on its own thread, for as long as it goes on.
        return markedByOutcome(onApp(*h, c, reads, [h, &c](Env& env, const std::string& id) {
          // The detached run is given the id this call resolved.
          return redeployDetached(*h, env, c, id, "");
        }));
      });

  add(tool("releases", "List releases",
           "An app's deployments, newest first: id, status, image and creation time; the one in "
           "force has current: true. rollback goes back to one of them.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           appOutput(
               Json{{"releases",
                     {{"type", "array"},
                      {"items", objectSchema(Json{{"id", {{"type", "string"}}},
                                                  {"status", {{"type", "string"}}},
                                                  {"image", {{"type", "string"}}},
                                                  {"created", {{"type", "string"}}},
                                                  {"current", {{"type", "boolean"}}}},
                                             {"id", "status", "image", "created", "current"})}}}},
               {"releases"}),
           true, false, true),
      [h, reads](ToolCall& c) { return onApp(*h, c, reads, releasesOf); });

  add(tool("rollback", "Roll back",
           "Rolls an app back to an earlier deployment's image: the one `id` names (see "
           "releases), else the newest before the current one that did not fail; then rolls it "
           "out and waits as redeploy does (wait: false answers with a `run` handle). A failed "
           "deployment is rolled back to only with force: true. Needs confirm: true.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"id", stringProp("The deployment to go back to (default: the newest "
                                               "before the current one that did not fail)")},
                             {"force", boolProp("Roll back to a deployment that failed, named by "
                                                "`id`")},
                             {"confirm", confirmProp()},
                             {"wait", waitProp()},
                             {"timeout", timeoutProp()}}),
           runResultSchema(Json{
               {"app", stringProp("The app acted on (its id)")},
               {"folder", stringProp("The folder the call acted in")},
               {"from_image", stringProp("The image in force before")},
               {"to", {{"type", "object"}, {"description", "The deployment rolled back to"}}}}),
           false, true, false),
      [h](ToolCall& c) {
        // The confirmation names the deployment asked for, or says the current one is rolled back
        // when no id is given.
        std::string wanted = ToolArgs(c.arguments).text("id");
        // A waiting call holds the app's lock; a run without waiting takes it on its own thread.
        AppCallRules rules{.writes = waits(c.arguments),
                           .confirm = wanted.empty() ? "would roll back the current deployment"
                                                     : "would roll back to deployment " + wanted};
        // rollbackOf decides between waiting and a detached run by the same wait argument that set
        // the rules above.
        return markedByOutcome(onApp(*h, c, rules, [h, &c](Env& env, const std::string& id) {
          return rollbackOf(*h, env, c, id);
        }));
      });

  add(tool("domains", "List domains", "The host names an app answers on.",
           objectSchema(Json{{"app", appProp()}, {"path", pathProp()}}),
           appOutput(Json{{"domains", {{"type", "array"}}}}, {"domains"}), true, false, true),
      [h, reads](ToolCall& c) { return onApp(*h, c, reads, domainsOf); });

  add(tool(
          "domain_add", "Add domain",
          "Adds a host name to an app and says which DNS record to create.",
          objectSchema(Json{{"app", appProp()},
                            {"path", pathProp()},
                            {"domain", stringProp("Host name, e.g. www.example.com")}},
                       {"domain"}),
          appOutput(Json{{"domain", {{"type", "string"}}}, {"dns", {{"type", {"object", "null"}}}}},
                    {"domain"}),
          false, false, false),
      [h, writes](ToolCall& c) {
        // The domain is captured by value for the handler.
        std::string d = ToolArgs(c.arguments).text("domain");
        return onApp(*h, c, writes,
                     [d](Env& env, const std::string& id) { return domainAdded(env, id, d); });
      });

  add(tool("domain_remove", "Remove domain", "Removes a host name from an app.",
           objectSchema(Json{{"app", appProp()},
                             {"path", pathProp()},
                             {"domain", stringProp("Host name to remove")},
                             {"confirm", confirmProp()}},
                        {"domain"}),
           appOutput(Json{{"removed", {{"type", "string"}}}}, {"removed"}), false, true, true),
      [h](ToolCall& c) {
        std::string d = ToolArgs(c.arguments).text("domain");
        // The confirmation names the domain to be removed.
        AppCallRules rules{.writes = true, .confirm = "would remove the domain " + d};
        return onApp(*h, c, rules,
                     [d](Env& env, const std::string& id) { return domainRemoved(env, id, d); });
      });
}

}  // namespace vorlik
