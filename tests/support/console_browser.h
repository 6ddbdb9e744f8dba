#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "auth/loopback_server.h"
#include "core/env.h"
#include "util/url.h"

namespace vorlik::test {

inline std::string queryOf(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? "" : url.substr(q + 1);
}

inline std::string valueIn(const std::string& url, const std::string& key) {
  for (auto& [k, v] : parseQuery(queryOf(url))) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

// Plays the console: reads the callback and state from the sign-in URL and sends requests to
// the callback while the command waits.
class ConsoleBrowser final : public Browser {
 public:
  struct Page {
    int status;
    std::string body;
  };
  // Given the callback URL and the state; returns the requests to send (path and query).
  std::function<std::vector<std::string>(const std::string& state)> play;
  std::vector<std::string> opened;
  std::vector<Page> pages;

  bool open(const std::string& url) override {
    opened.push_back(url);
    if (!play) {
      return true;
    }
    std::string callback = valueIn(url, "callback");
    std::smatch m;
    std::regex re(R"(^http://127\.0\.0\.1:(\d+)/callback$)");
    if (!std::regex_match(callback, m, re)) {
      ADD_FAILURE() << "unexpected callback URL " << callback;
      return true;
    }
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    for (const std::string& target : play(valueIn(url, "state"))) {
      auto res = client.Get(target);
      if (!res) {
        ADD_FAILURE() << target << ": " << httplib::to_string(res.error());
        continue;
      }
      pages.push_back({res->status, res->body});
    }
    return true;
  }
};

}  // namespace vorlik::test
