#pragma once

// Tests that need a program of the machine say so and skip without it:
//
//   if (auto why = missingTool("zsh", "zsh")) {
//     GTEST_SKIP() << *why;
//   }

#include <optional>
#include <string>

namespace vorlik::test {

// Why a test cannot run without `tool` (a program looked up on PATH, or a file when it holds a
// "/"), naming the Debian `package` that brings it; nullopt when it is there.
std::optional<std::string> missingTool(const std::string& tool, const std::string& package);

// Where `tool` is on PATH; empty when it is not.
std::string toolPath(const std::string& tool);

}  // namespace vorlik::test
