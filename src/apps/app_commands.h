#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/env.h"
#include "core/outcome.h"
#include "util/errors.h"
#include "util/json.h"

namespace vorlik {

// One app as the app list gives it.
using ListedApp = AppListEntry;
// The apps of the project in force, in the order listed.
Result<std::vector<ListedApp>> listApps(Env& env);

// The app a command acts on: -app (an "app_" id as is, otherwise the first app of the list
// whose name or slug matches), else the folder's link.
Result<std::string> resolveApp(Env& env);
// The API path of the resolved app with `tail` ("/logs"); its id goes to `id` when given.
Result<std::string> resolvedAppPath(Env& env, std::string_view tail, std::string* id = nullptr);

// One change to an app's environment: `key` set to `value`, or removed when it has none.
struct EnvChange {
  std::string key;
  std::optional<std::string> value;
};
// The changes KEY=value and KEY- arguments ask for, in argument order; an argument of neither
// form is an error naming it.
Result<std::vector<EnvChange>> parseEnvArgs(std::span<const std::string> args);

// An environment after changes: the resulting map, the keys set and unset, each in the order
// asked with repeats kept, and the names whose value differs from before (those set or changed
// in name order, then those removed in name order).
struct EnvEdit {
  std::map<std::string, std::string> env;
  std::vector<std::string> set;
  std::vector<std::string> unset;
  std::vector<std::string> changed;
};
// `current` after `changes`.
EnvEdit applyEnvChanges(std::map<std::string, std::string> current,
                        std::span<const EnvChange> changes);
// applyEnvChanges of the changes KEY=value and KEY- arguments ask for.
Result<EnvEdit> applyEnvArgs(std::map<std::string, std::string> current,
                             std::span<const std::string> args);

// The environment of app `appID`; nullopt when its record has none.
Result<std::optional<std::map<std::string, std::string>>> fetchAppEnv(Env& env,
                                                                      const std::string& appID);
// When an environment edit is stored: always (as `vorlik env` does), or only when it changes a
// value.
enum class EnvStore { Always, WhenChanged };
// Applies `changes` to app `appID`'s environment and stores the result as `store` says. The
// control plane takes the environment only whole: concurrent edits of one app must not overlap.
Result<EnvEdit> updateAppEnv(Env& env, const std::string& appID, std::span<const EnvChange> changes,
                             EnvStore store);
// Prints an environment as `vorlik env` lists it (one JSON object under -json).
void printAppEnv(Env& env, const std::optional<std::map<std::string, std::string>>& vars);
// Prints the keys an edit set and unset, and the reminder to roll out.
void printEnvEdit(Env& env, const EnvEdit& edit);

// `vorlik env [KEY=value | KEY-]…`: lists the app's environment or changes it.
Status runEnv(Env& env, std::span<const std::string> args);
// Sets app `appID`'s replica count to `replicas` (an integer) and rolls it out: the rollout's
// answer. A refused count rolls nothing out.
Result<std::string> scaleApp(Env& env, const std::string& appID, const Json& replicas);
// `vorlik scale N`: sets the replica count and rolls the app out.
Status runScale(Env& env, std::span<const std::string> args);
// A logs answer: the document as received and its "logs" member when that decodes.
struct AppLogs {
  std::string answer;
  std::optional<std::string> logs;
};
// The container logs of app `appID`.
Result<AppLogs> fetchAppLogs(Env& env, const std::string& appID);
// The last `n` lines of app `appID`'s logs (all of them for 0), trailing line breaks dropped.
Result<std::vector<std::string>> fetchLogLines(Env& env, const std::string& appID, size_t n);
// Prints logs as `vorlik logs` does: the answer as received under -json, else painted lines.
void printAppLogs(Env& env, const AppLogs& got);

// `vorlik logs [-f|--follow]`: the app's container logs; following polls for new lines
// until Ctrl+C. Other arguments are ignored.
Status runLogs(Env& env, std::span<const std::string> args);
// `vorlik redeploy`: rolls the app out again.
Status runRedeploy(Env& env, Args args = {});
// What a redeploy came to: how it ended (its exit status, error and remedy filled in), and the
// error the command ends with.
struct Redeployed {
  RunEnd end;
  Status error;
};
// Rolls app `appID` out again and, when `watch`, watches the rollout and the URL as a deploy
// does, under `o`. Its steps go to the Env's terminal.
Redeployed redeployApp(Env& env, const std::string& appID, const OutcomeFlags& o, bool watch);
// redeployApp of the resolved app, what it came to in `end`; the error returned is the one the
// command ends with.
Status redeployWatched(Env& env, const OutcomeFlags& o, bool watch, RunEnd& end);
// Where app `appID` answers (see decodeIngressURL).
Result<IngressUrl> fetchIngressURL(Env& env, const std::string& appID);
// `vorlik open`: prints the public URL and opens it where a browser can be started.
Status runOpen(Env& env, Args args = {});

// The IPv4 address the app's public URL embeds under the wildcard-DNS suffix;
// empty when none can be derived (any failure included).
std::string ingressTarget(Env& env, const std::string& appID);
// The address a public URL embeds under `suffix` ("https://web.10-0-0-7.sslip.io/x"
// gives "10.0.0.7"); empty when it embeds none.
std::string ingressAddress(std::string_view url, std::string_view suffix);

}  // namespace vorlik
