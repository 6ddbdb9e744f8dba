#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devplane/options.h"
#include "devplane/store.h"
#include "devplane/tarball.h"
#include "util/errors.h"

namespace vorlik::devplane {

// The build queue and its one worker: plays each uploaded archive's build, then rolls it out.
class Builder {
 public:
  Builder(Store& store, const Options& opts, const LogSink& log)
      : store_(store), opts_(opts), log_(log) {}
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Queues the builds a stop or a crash cut short, from their stored archive, and starts the
  // worker.
  Status start();
  // Queues one build whose archive and row are stored.
  void enqueue(const std::string& buildId);
  // Ends the worker after the step it is in; safe from any thread.
  void stop();
  // Rolls `buildId` out as the app's new deployment, ready after the rollout time.
  Status deploy(const std::string& appId, const std::string& buildId, const std::string& reason);

 private:
  void loop();
  void run(const std::string& buildId);
  // The build's context unpacked into its ctx folder; the listing, or the failure's log line.
  Result<TarListing> unpackContext(const std::string& dir, std::string& bytes);
  // Appends the plan's lines to the build's log at the build pace; false when stopped first
  // or when a line could not be stored (`failure` then says why).
  bool playLog(const std::string& buildId, const std::vector<std::string>& lines,
               std::string& failure);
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
  std::thread worker_;
};

}  // namespace vorlik::devplane
