/*
 * Runs the app commands env, scale, logs and open against one app, and also provides the fetching,
 * editing and printing steps they are built from. Every command first turns the -app option or the
 * directory's link into an app id with resolveApp, then builds paths with appPath and sends
 * requests through call; a failure at any step is returned at once and nothing more is sent.
 * Environment edits read the app's whole map, change it locally and PATCH the whole map back. Logs
 * are fetched once, optionally filtered by a query, and with -f polled again until interrupted.
 */
#include "apps/app_commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>

#include "apps/env_file_commands.h"
#include "apps/log_lines.h"
#include "apps/log_query.h"
#include "core/client.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "resources/runner.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {
namespace {

// The "env" member of an app record; nullopt when the record has none.
Result<std::optional<std::map<std::string, std::string>>> decodeAppEnv(std::string_view body) {
  auto doc = decodeJsonObject(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  return decodeEnvMember(*doc);
}

// Puts ", " only between words, so {"web", "db"} gives "web, db" and an empty list gives "".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) {
      out += ", ";
    }
    out += w;
  }
  return out;
}

}  // namespace

Result<std::vector<ListedApp>> listApps(Env& env) {
  // A request error is passed on as is; only a successful body reaches the list decoder.
  auto r = call(env, "GET", "/api/v1/apps");
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodeAppList(r.body);
}

// Order of lookup: an -app value starting with "app_" is taken as an id without any request; any
// other value is matched against each listed app's name or slug, and the first match wins; with no
// -app the directory's link decides.
Result<std::string> resolveApp(Env& env) {
  const std::string& wanted = env.options.appOverride;
  if (!wanted.empty()) {
    if (wanted.starts_with("app_")) {
      return wanted;
    }
    auto apps = listApps(env);
    if (!apps) {
      return std::unexpected(apps.error());
    }
    for (const ListedApp& a : *apps) {
      if (a.name == wanted || a.slug == wanted) {
        return a.id;
      }
    }
    return errorf("no app named " + quote(wanted) + " in this project");
  }
  if (const ProjectContext& ctx = runContext(env); ctx.link && !ctx.link->AppID.empty()) {
    return ctx.link->AppID;
  }
  return errorf("no app in this directory — pass -app NAME_OR_ID, or run from a deployed project");
}

Result<std::string> resolvedAppPath(Env& env, std::string_view tail, std::string* id) {
  auto app = resolveApp(env);
  if (!app) {
    return std::unexpected(app.error());
  }
  // The id is stored before the path is built, so the caller gets it even when appPath fails.
  if (id != nullptr) {
    *id = *app;
  }
  return appPath(*app, tail);
}

// Stops at the first malformed argument, so one typo rejects the whole list. The key ends at the
// first '=', so "A=b=c" sets A to "b=c"; "A=x-" is a set, because an '=' is present.
Result<std::vector<EnvChange>> parseEnvArgs(std::span<const std::string> args) {
  std::vector<EnvChange> out;
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    if (arg.ends_with("-") && eq == std::string::npos) {
      out.push_back(EnvChange{.key = arg.substr(0, arg.size() - 1), .value = std::nullopt});
      continue;
    }
    // Rejects both a bare word and an empty key such as "=x".
    if (eq == std::string::npos || eq == 0) {
      return errorf("expected KEY=value or KEY- to unset, got " + quote(arg));
    }
    out.push_back(EnvChange{.key = arg.substr(0, eq), .value = arg.substr(eq + 1)});
  }
  return out;
}

// `current` is taken by value and kept untouched, so it can be compared with the result. Changes
// apply in order, so a later change to the same key wins. `set` and `unset` list every requested
// change, no-ops and repeats included, while `changed` compares the final map with `current`: with
// current {A=1} and changes A=1, B-, set is [A], unset is [B] and changed is empty.
EnvEdit applyEnvChanges(std::map<std::string, std::string> current,
                        std::span<const EnvChange> changes) {
  EnvEdit edit;
  edit.env = current;
  for (const EnvChange& c : changes) {
    if (c.value) {
      edit.env[c.key] = *c.value;
      edit.set.push_back(c.key);
    } else {
      edit.env.erase(c.key);
      edit.unset.push_back(c.key);
    }
  }
  for (const auto& [k, v] : edit.env) {
    if (auto was = current.find(k); was == current.end() || was->second != v) {
      edit.changed.push_back(k);
    }
  }
  // Keys that were dropped come after the keys that were added or altered.
  for (const auto& [k, v] : current) {
    if (!edit.env.contains(k)) {
      edit.changed.push_back(k);
    }
  }
  return edit;
}

Result<EnvEdit> applyEnvArgs(std::map<std::string, std::string> current,
                             std::span<const std::string> args) {
  auto changes = parseEnvArgs(args);
  if (!changes) {
    return std::unexpected(changes.error());
  }
  return applyEnvChanges(std::move(current), *changes);
}

Result<std::optional<std::map<std::string, std::string>>> fetchAppEnv(Env& env,
                                                                      const std::string& appID) {
  auto path = appPath(appID);
  if (!path) {
    return std::unexpected(path.error());
  }
  auto r = call(env, "GET", *path);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodeAppEnv(r.body);
}

Result<EnvEdit> updateAppEnv(Env& env, const std::string& appID, std::span<const EnvChange> changes,
                             EnvStore store) {
  auto current = fetchAppEnv(env, appID);
  if (!current) {
    return std::unexpected(current.error());
  }
  // An app record without an env member counts as an empty map.
  EnvEdit edit = applyEnvChanges(current->value_or(std::map<std::string, std::string>{}), changes);
  // With WhenChanged and no effective change, no PATCH is sent and the edit is returned as
  // computed.
  if (store == EnvStore::WhenChanged && edit.changed.empty()) {
    return edit;
  }
  auto path = appPath(appID);
  if (!path) {
    return std::unexpected(path.error());
  }
  // The whole resulting map is sent, not only the changed keys, so keys set elsewhere between the
  // GET and this PATCH are overwritten.
  Json body = {{"env", edit.env}};
  if (auto patched = call(env, "PATCH", *path, &body); patched.error) {
    return std::unexpected(*patched.error);
  }
  return edit;
}

void printAppEnv(Env& env, const std::optional<std::map<std::string, std::string>>& vars) {
  if (env.options.jsonOutput) {
    // Under -json, a record without env prints null, unlike an empty object.
    Json value = vars ? Json(*vars) : Json(nullptr);
    env.term.out << shownOut(env, encodeJson(value, true), true) << "\n";
  } else if (!vars || vars->empty()) {
    env.term.out << "(no environment set)\n";
  } else {
    // Printed in key order, because the map is ordered; keys and values both go through shownOut.
    for (const auto& [key, value] : *vars) {
      env.term.out << shownOut(env, key) << "=" << shownOut(env, value) << "\n";
    }
  }
}

void printEnvEdit(Env& env, const EnvEdit& edit) {
  if (!edit.set.empty()) {
    env.term.out << "Set " << joined(edit.set) << "\n";
  }
  if (!edit.unset.empty()) {
    env.term.out << "Unset " << joined(edit.unset) << "\n";
  }
  // Printed after every edit, even one that changed nothing.
  env.term.out << "Run `vorlik redeploy` to roll the change out.\n";
}

Status runEnv(Env& env, std::span<const std::string> args) {
  // An env-file subcommand, when runEnvFileWord recognises one, handles the command and ends it
  // here.
  if (auto done = runEnvFileWord(env, args)) {
    return *done;
  }
  // Arguments are checked first so that a mistyped one sends nothing at all.
  auto changes = parseEnvArgs(args);
  if (!changes) {
    return changes.error();
  }
  auto app = resolveApp(env);
  if (!app) {
    return app.error();
  }
  // No arguments means show, not edit.
  if (args.empty()) {
    auto vars = fetchAppEnv(env, *app);
    if (!vars) {
      return vars.error();
    }
    printAppEnv(env, *vars);
    return std::nullopt;
  }
  // Always sends the PATCH even when every change was a no-op.
  auto edit = updateAppEnv(env, *app, *changes, EnvStore::Always);
  if (!edit) {
    return edit.error();
  }
  printEnvEdit(env, *edit);
  return std::nullopt;
}

Result<std::string> scaleApp(Env& env, const std::string& appID, const Json& replicas) {
  auto path = appPath(appID);
  if (!path) {
    return std::unexpected(path.error());
  }
  Json body = {{"replicas", replicas}};
  // The replica count is stored before the deploy is asked for, so a failing deploy leaves the new
  // count in place.
  if (auto patched = call(env, "PATCH", *path, &body); patched.error) {
    return std::unexpected(*patched.error);
  }
  auto deployed = call(env, "POST", *path + "/deploy");
  if (deployed.error) {
    return std::unexpected(*deployed.error);
  }
  return std::move(deployed.body);
}

Status runScale(Env& env, std::span<const std::string> args) {
  if (args.empty()) {
    return Error("usage: vorlik scale N [-app NAME]");
  }
  std::string id;
  // Only the id is used; the path call serves to resolve the app and report its errors before the
  // number is checked.
  if (auto path = resolvedAppPath(env, "", &id); !path) {
    return path.error();
  }
  Json replicas = coerce(args[0]);
  // Only an integer passes; arguments after the first are not read.
  if (!replicas.is_number_integer()) {
    return Error("replicas must be a number, got " + quote(args[0]));
  }
  if (auto scaled = scaleApp(env, id, replicas); !scaled) {
    return scaled.error();
  }
  env.term.out << "Scaled " << shownOut(env, id) << " to " << encodeJson(replicas)
               << " replicas.\n";
  return std::nullopt;
}

namespace {

// The "logs" member of a logs answer; none when the body does not decode.
std::optional<std::string> logsMember(std::string_view body) {
  std::string logs;
  auto doc = decodeJsonObject(body);
  if (!doc || readStringField(*doc, "logs", logs)) {
    return std::nullopt;
  }
  return logs;
}

// Matches the flag anywhere among the arguments.
bool wantsFollow(std::span<const std::string> args) {
  return std::ranges::any_of(args,
                             [](const std::string& a) { return a == "-f" || a == "--follow"; });
}

// Log lines as `logs` prints them: painted for a person, one JSON object each under -json when a
// query was given (the document as received stays the plain -json answer).
void printLogLines(Env& env, const std::vector<std::string>& lines, const LogQuery& query) {
  for (const std::string& line : lines) {
    if (!env.options.jsonOutput) {
      env.term.out << paintLogLine(env, line) << "\n";
    } else if (query.filters()) {
      env.term.out << logLineJson(line) << "\n";
    } else {
      env.term.out << shownLogLine(env, line) << "\n";
    }
  }
}

// Polls the logs until Ctrl+C, printing what each poll adds; `shown` lines are on screen.
// The caller catches the interrupt.
Status followLogs(Env& env, const std::string& path, size_t shown, const LogQuery& query) {
  constexpr auto kFollowInterval = std::chrono::seconds(2);
  auto& out = env.term.out;
  const Colours& c = env.colours();
  for (;;) {
    // An interrupt or a sleep that did not complete ends the follow without an error.
    if (env.cancel.take() || !env.clock.sleep(scaledWait(env, kFollowInterval))) {
      return std::nullopt;
    }
    auto r = call(env, "GET", path);
    if (r.error) {
      return r.error;
    }
    auto logs = logsMember(r.body);
    // An answer that does not decode is skipped and `shown` is kept, so its lines are counted
    // again on the next poll.
    if (!logs) {
      continue;
    }
    std::vector<std::string> lines = logLines(*logs);
    NewLines fresh = newLines(lines.size(), shown);
    if (fresh.shrank) {
      // A restarted container starts a new log: show it whole, once.
      fresh.from = 0;
      if (!env.options.jsonOutput) {
        out << c.dim << "— log restarted —" << c.reset << "\n";
      }
    }
    // Counted before the erase: `shown` must track every line of this answer, not just the ones
    // printed or kept by the filter.
    size_t total = lines.size();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(fresh.from));
    printLogLines(env, query.filters() ? applyLogQuery(lines, query).lines : lines, query);
    // Flushed on each poll so the new lines appear while the loop sleeps.
    out << std::flush;
    shown = total;
  }
}

}  // namespace

Result<AppLogs> fetchAppLogs(Env& env, const std::string& appID) {
  auto path = appPath(appID, "/logs");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto r = call(env, "GET", *path);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  AppLogs out;
  // `logs` is none when the body lacks a readable member; the raw body is kept for -json and for
  // the fallback print.
  out.logs = logsMember(r.body);
  out.answer = std::move(r.body);
  return out;
}

Result<std::vector<std::string>> fetchLogLines(Env& env, const std::string& appID, size_t n) {
  auto got = fetchAppLogs(env, appID);
  if (!got) {
    return std::unexpected(got.error());
  }
  std::vector<std::string> lines = got->logs ? logLines(*got->logs) : std::vector<std::string>{};
  if (n > 0 && lines.size() > n) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  }
  return lines;
}

void printAppLogs(Env& env, const AppLogs& got) {
  if (env.options.jsonOutput) {
    env.term.out << shownOut(env, got.answer, true) << "\n";
  } else if (got.logs && !got.logs->empty()) {
    std::string_view text = *got.logs;
    // Trailing line feeds are dropped first so that the split yields no empty last lines:
    // "a\nb\n\n" prints a and b.
    while (!text.empty() && text.back() == '\n') {
      text.remove_suffix(1);
    }
    for (const std::string& line : split(text, '\n')) {
      env.term.out << paintLogLine(env, line) << "\n";
    }
  } else {
    // Without a logs text, the trimmed raw answer is shown instead.
    env.term.out << shownOut(env, trimSpace(got.answer), true) << "\n";
  }
}

Status runLogs(Env& env, std::span<const std::string> args) {
  bool follow = wantsFollow(args);
  // The query's notion of now is cut to whole seconds before -since and -until are read.
  auto query = parseLogQuery(args, std::chrono::floor<std::chrono::seconds>(env.clock.now()));
  if (!query) {
    return query.error();
  }
  // Caught from the start, so Ctrl+C during the first request also ends a follow cleanly.
  std::optional<InterruptScope> catchInterrupt;
  if (follow) {
    catchInterrupt.emplace();
  }
  auto app = resolveApp(env);
  if (!app) {
    return app.error();
  }
  auto got = fetchAppLogs(env, *app);
  if (!got) {
    return got.error();
  }
  std::vector<std::string> lines = got->logs ? logLines(*got->logs) : std::vector<std::string>{};
  if (query->filters()) {
    QueryResult kept = applyLogQuery(lines, *query);
    if (kept.untimed) {
      // A warning only, on the error stream; the lines are still printed.
      env.term.err << "-since and -until filter nothing here: these log lines carry no time.\n";
    }
    printLogLines(env, kept.lines, *query);
  } else {
    printAppLogs(env, *got);
  }
  if (!follow) {
    return std::nullopt;
  }
  env.term.out << std::flush;
  auto path = appPath(*app, "/logs");
  if (!path) {
    return path.error();
  }
  // Later lines are filtered alike; -n counts only the first answer.
  LogQuery later = *query;
  later.last.reset();
  return followLogs(env, *path, lines.size(), later);
}

Result<IngressUrl> fetchIngressURL(Env& env, const std::string& appID) {
  auto path = appPath(appID, "/ingress-url");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto r = call(env, "GET", *path);
  if (r.error) {
    return std::unexpected(*r.error);
  }
  return decodeIngressURL(r.body);
}

Status runOpen(Env& env, Args) {
  std::string id;
  if (auto path = resolvedAppPath(env, "/ingress-url", &id); !path) {
    return path.error();
  }
  auto got = fetchIngressURL(env, id);
  if (!got) {
    return got.error();
  }
  const IngressUrl& answer = *got;
  // An empty url means there is no public address, so the internal endpoint is tried next.
  if (!answer.url.empty()) {
    env.term.out << paintURL(env, answer.url) << "\n";
    env.term.out.flush();
    // Printed first: the URL is the result whether or not an opener can start. The opener would
    // also run files, other schemes and options: only a web address goes to it.
    if (!isHTTPURL(answer.url)) {
      env.term.err << "Not opened: only http:// and https:// addresses are opened.\n";
      // Refusing to open still ends successfully, since the URL was already printed.
      return std::nullopt;
    }
    env.browser.open(answer.url);
    return std::nullopt;
  }
  if (!answer.internalEndpoint.empty()) {
    env.term.out << "Internal only: " << shownOut(env, answer.internalEndpoint) << "\n";
    return std::nullopt;
  }
  // Reached only when the answer carries neither a public URL nor an internal endpoint.
  return Error("no public URL for this app yet");
}

std::string ingressAddress(std::string_view url, std::string_view suffix) {
  for (std::string_view scheme : {"https://", "http://"}) {
    // The scheme is removed only when something follows it.
    if (url.size() > scheme.size() && url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
    }
  }
  std::string_view host = url.substr(0, url.find('/'));
  if (!host.ends_with(suffix)) {
    return "";
  }
  host.remove_suffix(suffix.size());
  std::string_view label =
      host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (std::count(label.begin(), label.end(), '-') != 3) {
    return "";
  }
  std::string address(label);
  std::replace(address.begin(), address.end(), '-', '.');
  return address;
}

std::string ingressTarget(Env& env, const std::string& appID) {
  auto got = fetchIngressURL(env, appID);
  // Fetch errors and a missing URL both give "", so the caller cannot tell them apart.
  if (!got || got->url.empty()) {
    return "";
  }
  return ingressAddress(got->url, wildcardDNSSuffix(env));
}

}  // namespace vorlik
