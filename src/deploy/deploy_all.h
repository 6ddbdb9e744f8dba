#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// The app paths listed in `dir`: ".vorlik-apps" (one per line, blank lines and "#" comments
// skipped) when it lists any, else the "apps" array of "vorlik-apps.json".
Result<std::vector<std::string>> loadVorlikApps(const std::string& dir);

// The name an app listed as `path` gets: its last element, or for "." and ".." the last element
// of `target`, the folder it names.
std::string appNameFor(std::string_view path, std::string_view target);

// The folder of each listed path in `dir`, links resolved; an entry that leads outside `dir`
// (by "..", or a link) is an error naming it. Paths that do not exist are returned as joined.
Result<std::vector<std::string>> physicalAppFolders(const std::string& dir,
                                                    const std::vector<std::string>& paths);

// "deploy all": finds the nearest list above the working directory and deploys every listed
// folder in turn without checks or watching, stopping at the first failure; each deploy is
// given its folder, the Env's working directory is left alone.
Status runDeployAll(Env& env, std::string_view project);

struct DeployOptions;
// "deploy all" with the options of the command line. Under -strict every app is deployed and
// watched even after one fails, and the command ends with the worst exit status among them; an
// observer hears each app (onApp) and its result, then the result of the whole run.
Status runDeployAll(Env& env, const DeployOptions& opts);

}  // namespace vorlik
