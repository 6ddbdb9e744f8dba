#pragma once

// What the devplane says to the Docker Engine and reads from it, as pure functions: image tags,
// labels, a container's settings, the build's and the logs' streams, and container states.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devplane/engine.h"
#include "util/json.h"

namespace vorlik::devplane {

// The labels every container and image of a devplane carries.
inline constexpr char kLabelData[] = "vorlik.devplane.data";
inline constexpr char kLabelApp[] = "vorlik.devplane.app";
inline constexpr char kLabelDeployment[] = "vorlik.devplane.deployment";
inline constexpr char kLabelReplica[] = "vorlik.devplane.replica";

// The Engine's tag of build `number` of app `slug`, unique to the data folder, so devplanes
// sharing one Engine never replace each other's images: "vdp-<hash>/<slug>:<number>".
std::string dockerTag(std::string_view dataDir, std::string_view slug, int64_t number);

// The query value that filters the Engine's lists to the labels given as "key=value".
std::string labelFilter(const std::vector<std::string>& labels);

// A replica to create, as the Engine's create call takes it.
struct ContainerPlan {
  std::string image;
  std::string dataDir;
  std::string appId;
  std::string deploymentId;
  std::string replica;
  int64_t port = 0;
  // "NAME=value" entries; PORT is added.
  std::vector<std::string> env;
  uint64_t memory = 0;
  double cpus = 1;
};

// The create call's body: the app's port published on 127.0.0.1 only at a port the Engine picks,
// the labels, the limits, a restart with backoff, no privileges gained and nothing of the host
// mounted.
std::string containerCreateBody(const ContainerPlan& plan);

// The app's environment and secrets (JSON objects as stored) as "NAME=value" entries, the
// secrets winning; a value that is not a string keeps its JSON text.
std::vector<std::string> envEntries(const std::string& env, const std::string& secrets);

// Reads the Engine's build answer, a stream of JSON objects, into log lines as they complete.
class BuildStream {
 public:
  // The lines that `bytes` completes.
  std::vector<std::string> feed(std::string_view bytes);
  // The lines left once the stream ended.
  std::vector<std::string> finish();
  // The Engine's error, when it reported one: the build failed.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void take(const Json& message, std::vector<std::string>& out);

  std::string pending_;  // bytes of an object not yet complete
  std::string text_;     // stream text of a line not yet complete
  std::optional<std::string> error_;
};

// The first TCP port an image's inspection lists under Config.ExposedPorts, or 0.
int64_t exposedPortOf(const Json& image);

// A time as the Engine writes it ("2026-01-02T03:04:05.123456789Z") in milliseconds.
std::optional<int64_t> parseEngineTime(std::string_view text);

// The lines of a container's log answer (frames of stdout and stderr, each line led by its
// time), each named after the replica: "[replica] line".
std::vector<OutputLine> logLines(std::string_view frames, const std::string& replica);

// One container of the devplane as the Engine's inspection shows it.
struct ContainerView {
  std::string id;
  std::string appId;
  std::string deploymentId;
  std::string replica;
  std::string state;  // "created", "running", "restarting", "exited", …
  int64_t restarts = 0;
  int64_t startedAt = 0;
  // The loopback port the app's port is published on; 0 when none (yet).
  int hostPort = 0;
};

// The container an inspection answer describes.
ContainerView containerViewOf(const Json& inspected);

// `a` and `b`, each oldest first, as one list oldest first, keeping the newest `keep`.
std::vector<OutputLine> mergeByTime(std::vector<OutputLine> a, std::vector<OutputLine> b,
                                    size_t keep);

}  // namespace vorlik::devplane
