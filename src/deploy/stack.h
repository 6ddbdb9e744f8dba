#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deploy/preflight_state.h"
#include "util/errors.h"

namespace vorlik {

// The stack of the project in `root`, from marker files at its top:
// "next", "node", "go", "python", else "static". Never fails.
std::string detectStack(const std::string& root);

// A ready-made Dockerfile and the port it listens on.
struct DockerfileTemplate {
  std::string text;
  int port = 0;
};
// The template of `stack`; any name it does not know gets the static (nginx) one.
DockerfileTemplate dockerfileFor(std::string_view stack);

// The port of the first EXPOSE line (2 to 5 digits, no range check); none without one.
std::optional<int> exposedPort(std::string_view dockerfile);

// How the "Build context" step settled the Dockerfile.
enum class BuildContextOutcome {
  Wrote,          // none could be read: one was written for p.stack, listening on p.port
  FoundExpose,    // the project's own, with an EXPOSE line (p.port)
  FoundNoExpose,  // the project's own, without one (p.port unchanged)
};
// The work of the "Build context" step: reads root/Dockerfile into p, or
// detects the stack and writes its template (0644), appending "Dockerfile" to
// p.wrote. Fails only with "write Dockerfile: …", when p.stack and p.port are
// already set (so the report can name the detected stack before the error).
Result<BuildContextOutcome> settleBuildContext(Preflight& p);

}  // namespace vorlik
