#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/config.h"

namespace vorlik {

// The state of one guided run (deploy or doctor), filled in by the checks.
struct Preflight {
  // The project directory: the working directory of the command.
  std::string root;
  // The directory's link to an app: the command's own record, so a cleared
  // AppID reaches the deploy that later saves it.
  ProjectConfig& cfg;
  // The linked app as the control plane describes it; none when unlinked or not found.
  std::optional<RemoteApp> app{};
  // "next", "node", "go", "python", "static" or "dockerfile".
  std::string stack{};
  // The Dockerfile text as it will be uploaded.
  std::string dockerfile{};
  // The port the image listens on.
  int port = 8080;
  // Files the checks wrote, in the order written; under dryRun, those they would have written.
  std::vector<std::string> wrote{};
  // Nothing is written into the project: the files a run would write are only named.
  bool dryRun = false;
  // The largest entries of a context over the large-context mark, as printed; empty otherwise.
  std::string largest{};
};

}  // namespace vorlik
