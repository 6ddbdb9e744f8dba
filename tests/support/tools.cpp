#include "support/tools.h"

#include <unistd.h>

#include "core/system.h"

namespace vorlik::test {

std::string toolPath(const std::string& tool) {
  return lookPath(tool, processEnv("PATH"));
}

std::optional<std::string> missingTool(const std::string& tool, const std::string& package) {
  bool found = tool.find('/') != std::string::npos ? ::access(tool.c_str(), R_OK) == 0
                                                   : !toolPath(tool).empty();
  if (found) {
    return std::nullopt;
  }
  return tool + " is not installed; install the " + package + " package to run this test";
}

}  // namespace vorlik::test
