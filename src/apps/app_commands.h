#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// The app a command acts on: `name`, else -app (an "app_" id as is, otherwise
// the first app of the list whose name or slug matches), else the folder's link.
Result<std::string> resolveApp(Env& env, std::string_view name);

// `vorlik env [KEY=value | KEY-]…`: lists the app's environment or changes it.
Status runEnv(Env& env, std::span<const std::string> args);
// `vorlik scale N`: sets the replica count and rolls the app out.
Status runScale(Env& env, std::span<const std::string> args);
// `vorlik logs [-f|--follow]`: the app's container logs; following polls for new lines
// until Ctrl+C. Other arguments are ignored.
Status runLogs(Env& env, std::span<const std::string> args);
// `vorlik redeploy`: rolls the app out again.
Status runRedeploy(Env& env);
// `vorlik open`: prints the public URL and opens it where a browser can be started.
Status runOpen(Env& env);

// The IPv4 address the app's public URL embeds under the wildcard-DNS suffix;
// empty when none can be derived (any failure included).
std::string ingressTarget(Env& env, const std::string& appID);
// The address a public URL embeds under `suffix` ("https://web.10-0-0-7.sslip.io/x"
// gives "10.0.0.7"); empty when it embeds none.
std::string ingressAddress(std::string_view url, std::string_view suffix);

// An environment after `vorlik env` arguments: the resulting map and the keys
// set and unset, each in argument order with repeats kept.
struct EnvEdit {
  std::map<std::string, std::string> env;
  std::vector<std::string> set;
  std::vector<std::string> unset;
};
// Applies KEY=value and KEY- arguments to `current`; an argument of neither
// form is an error naming it.
Result<EnvEdit> applyEnvArgs(std::map<std::string, std::string> current,
                             std::span<const std::string> args);

// "/api/v1/apps/ID" followed by `tail`, the id encoded as one path segment.
Result<std::string> appPath(std::string_view appID, std::string_view tail = {});

}  // namespace vorlik
