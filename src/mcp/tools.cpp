#include "mcp/tools.h"

#include <algorithm>
#include <utility>

#include "mcp/tool_kit.h"

namespace vorlik {

std::string serverInstructions() {
  return "Deploys and runs apps on the vorlik platform as the signed-in account. Read tools "
         "(whoami, doctor, status, logs, app_url, env_get, domains, db_env, resource_get) change "
         "nothing; "
         "deploy builds the project folder and waits until the app is up. Tools that remove or "
         "scale to zero need confirm: true and send nothing without it. Secret values are shown "
         "as \"***\" unless reveal: true.";
}

std::vector<ToolDef> vorlikTools(const ToolHost& host) {
  std::vector<ToolDef> tools;
  addRunTools(tools, host);
  addAppTools(tools, host);
  addResourceTools(tools, host);
  return tools;
}

Result<std::vector<ToolDef>> selectTools(std::vector<ToolDef> tools, bool readOnly,
                                         std::span<const std::string> names) {
  for (const std::string& n : names) {
    if (std::none_of(tools.begin(), tools.end(), [&](const ToolDef& d) { return d.name == n; })) {
      std::string known;
      for (const ToolDef& d : tools) {
        known += (known.empty() ? "" : ", ") + d.name;
      }
      return errorf("unknown tool " + n + " (tools: " + known + ")");
    }
  }
  std::erase_if(tools, [&](const ToolDef& d) {
    bool named = names.empty() || std::find(names.begin(), names.end(), d.name) != names.end();
    return !named || (readOnly && !d.readOnly);
  });
  return tools;
}

}  // namespace vorlik
