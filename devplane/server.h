#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devplane/options.h"
#include "devplane/sqlite.h"
#include "devplane/tarball.h"
#include "util/errors.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorlik::devplane {

// The local control plane: its state, its builder thread and its HTTP server.
class Devplane {
 public:
  explicit Devplane(Options opts);
  ~Devplane();
  Devplane(const Devplane&) = delete;
  Devplane& operator=(const Devplane&) = delete;

  // Opens the data folder, the database and the token, and binds the listening socket.
  Status start();
  // Serves until stop() is called; returns false when serving failed.
  bool serve();
  // Stops serving and the builder; safe from any thread.
  void stop();

  // The address clients use, such as "http://127.0.0.1:8080" (valid after start).
  const std::string& base() const { return base_; }
  // The dev account's API token (valid after start).
  const std::string& token() const { return token_; }
  // Where each request's log line goes (defaults to standard output).
  void setLogSink(std::function<void(const std::string&)> sink) { log_ = std::move(sink); }

 private:
  friend struct Api;

  Status loadToken();
  Status seed();
  void route();
  void handle(const httplib::Request& req, httplib::Response& res);

  // Builder.
  void enqueueBuild(const std::string& buildId);
  void builderLoop();
  void runBuild(const std::string& buildId);
  Status deploy(const std::string& appId, const std::string& buildId, const std::string& reason);
  // The build's context unpacked into its ctx folder; the listing, or the failure's log line.
  Result<TarListing> unpackContext(const std::string& dir, std::string& bytes);
  // Appends the plan's lines to the build's log at the build pace; false when stopped first.
  bool playBuildLog(const std::string& buildId, const std::vector<std::string>& lines);
  // A write that no caller waits on: a failure goes to the log.
  void record(std::string_view sql, const std::vector<SqlValue>& params);

  Options opts_;
  std::string base_;
  std::string token_;
  Database db_;
  std::unique_ptr<httplib::Server> http_;
  std::function<void(const std::string&)> log_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread builder_;
};

}  // namespace vorlik::devplane
