#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devplane/engine.h"
#include "devplane/options.h"
#include "devplane/store.h"
#include "util/errors.h"

namespace vorlik::devplane {

// The build queue and its one worker: has the engine build each uploaded archive, then rolls
// it out.
class Builder {
 public:
  Builder(Store& store, const Options& opts, const LogSink& log)
      : store_(store), opts_(opts), log_(log) {}
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Queues the builds a stop or a crash cut short, from their stored archive, and starts the
  // worker, which builds with `engine`.
  Status start(Engine& engine);
  // Queues one build whose archive and row are stored.
  void enqueue(const std::string& buildId);
  // Ends the worker after the step it is in; safe from any thread.
  void stop();
  // Rolls `buildId` out as the app's new deployment, ready when the engine says.
  Status deploy(const std::string& appId, const std::string& buildId, const std::string& reason);

 private:
  void loop();
  void run(const std::string& buildId);
  class StoredLog;
  // Stores a finished build's outcome and rolls a successful one out.
  void finish(const BuildJob& job, const BuiltImage& image);
  // Ends the build `failed` with `line` in its log.
  void fail(const std::string& buildId, const std::string& appId, const std::string& number,
            const std::string& line);

  Store& store_;
  const Options& opts_;
  const LogSink& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  Engine* engine_ = nullptr;
  std::thread worker_;
};

}  // namespace vorlik::devplane
