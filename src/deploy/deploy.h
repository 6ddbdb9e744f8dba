#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/outcome.h"
#include "core/terminal.h"
#include "deploy/archive.h"
#include "util/errors.h"
#include "util/flags.h"

namespace vorlik {

// The multipart form that carries the archive: the bytes before and after it, and the
// request's content type naming the boundary.
struct MultipartFrame {
  std::string head;
  std::string tail;
  std::string contentType;
};

// The frame of a form with one part, field "file", file name "context.tar", content type
// application/octet-stream, delimited by `boundary`.
MultipartFrame multipartFrame(std::string_view boundary);
// A fresh boundary: 60 hexadecimal digits from the Env's random source.
Result<std::string> newBoundary(const Env& env);

// The one-line upload progress: a bar, bytes sent of total, the rate and the time left.
std::string renderUploadProgress(uint64_t sent, uint64_t total, std::chrono::milliseconds elapsed);

// Draws renderUploadProgress on the terminal's last line while an upload runs: only after the
// first half second, at most ten times a second; finish() erases it.
class UploadProgress {
 public:
  explicit UploadProgress(Env& env);
  // Redraws for `sent` of `total` bytes when it is time to.
  void update(uint64_t sent, uint64_t total);
  // Erases the line if anything was drawn.
  void finish();

 private:
  Env& env_;
  std::chrono::system_clock::time_point start_;
  std::chrono::system_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

// Uploads `archive` as a new build of link's app (POST /api/v1/apps/{id}/build). A refusal is
// the coded error of uploadError, naming `largest` (the checks' largest entries) when too large;
// `progress` draws the bar when set; the accepting answer's body goes to `answer` when given.
Status uploadBuild(Env& env, const ProjectConfig& link, const Tarball& archive,
                   UploadProgress* progress, std::string_view largest = {},
                   std::string* answer = nullptr);

// The options of `deploy` and `deploy all`.
struct DeployOptions {
  // `deploy all`: every folder the nearest app list names.
  bool all = false;
  // The app name; empty for the link's name, else the folder's name.
  std::string name{};
  // The project; empty for the link's.
  std::string project{};
  // Runs the checks first and watches the build (a single deploy from the command line).
  bool guided = true;
  // An unguided deploy watches its build too (`deploy all` asked to confirm its apps live).
  bool watch = false;
  // -strict: an outcome other than live and detached ends with its own exit status.
  bool strict = false;
  // -detach: returns once the build is accepted, printing the app id and the build's reference.
  bool detach = false;
  // -events: newline-delimited JSON events on standard output, the report on standard error.
  bool events = false;
  // -timeout and -health: the watch's one deadline and the probe's path.
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string healthPath{};
};

// What a deploy came to, for a front end that takes it as data.
struct DeployOutcome {
  // How it ended, decided once where it ended.
  Outcome outcome = Outcome::Failed;
  // No error: the exit status is 0 (without -strict, also for an app not confirmed live).
  bool ok = false;
  // The exit status the command line would end with.
  int exitCode = 0;
  // The app deployed to (set once created or read from the link) and its name.
  std::string appID;
  std::string name;
  // The public URL, when the run got as far as reading it.
  std::string url;
  // The error's text and its one-line remedy; empty on success.
  std::string error;
  std::string next;
  // The title of the known failure cause the run matched; empty when none did.
  std::string cause;
  // Why it is not confirmed live ("the URL answered HTTP 502 six times"); empty when it is.
  std::string why;
  // The build's reference from the upload's answer (its "id"); empty when it gave none.
  std::string build;
  // Every line the numbered report recorded (guided runs), in order.
  std::vector<Entry> findings;
  // The last lines of the build's log seen while watching.
  std::vector<std::string> logTail;
  // The error itself, as the command line reports it.
  Status status;
};

// The outcome as the run's observers hear it at the end: `ok` only for live and detached.
RunEnd runEndOf(const DeployOutcome& o);

// Deploys the folder `root`: as the deploy command does there (printing to the Env's terminal),
// telling the Env's observer how it goes, and returning what it came to.
DeployOutcome deployFolder(Env& env, const std::string& root, const DeployOptions& opts);

// The deploy command in the working directory: settles name and project, runs the guided checks
// (when `guided`), packs the directory, creates the app on first run (linking the directory at
// once), uploads the build and, guided, watches it; unguided, reports the submitted build.
Status runDeployWithWatch(Env& env, std::string_view name, std::string_view project, bool guided);
// runDeployWithWatch with `root` as the project directory.
Status runDeployIn(Env& env, const std::string& root, std::string_view name,
                   std::string_view project, bool guided);

}  // namespace vorlik
