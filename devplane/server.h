#pragma once

#include <functional>
#include <memory>
#include <string>

#include "devplane/options.h"
#include "util/errors.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorlik::devplane {

class GuardedServer;
struct Plane;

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
  const std::string& base() const;
  // The dev account's API token (valid after start).
  const std::string& token() const;
  // The engine running the apps, "docker" or "played" (valid after start).
  std::string engineName() const;
  // The one-time address that lets a browser approve sign-ins (valid after start).
  std::string loginURL() const;
  // Lets log lines reach standard output: until then they are held (the first thousand), so
  // the export lines printed after start() come first whatever start() had to say.
  void openLog();

 private:
  Status loadToken();
  // The engine the options ask for; auto takes Docker when its Engine answers.
  Status chooseEngine();
  // Removes what a crash or an earlier run left behind: build folders without a build, expired
  // device codes, log lines beyond the kept number.
  Status tidyState();
  void route();
  // Error pages, exceptions turned into 500 answers, and the request log.
  void installAnswerHooks();
  void handle(const httplib::Request& req, httplib::Response& res);
  // A request that may carry a body: refused before the body when it can be, else read up to
  // the upload limit and handled.
  void handleWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);

  struct HeldLog;
  std::shared_ptr<HeldLog> log_;
  std::unique_ptr<Plane> plane_;
  std::unique_ptr<GuardedServer> http_;
};

}  // namespace vorlik::devplane
