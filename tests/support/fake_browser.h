#pragma once

// The browser opener of unit tests: records what it was asked to open.
//
//   FakeBrowser browser;
//   browser.available = false;   // a machine with no browser

#include <string>
#include <vector>

#include "core/env.h"

namespace vorlik::test {

// Opens nothing; says whether a browser is `available` and remembers every URL.
class FakeBrowser final : public Browser {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return available;
  }
  // What open() reports: whether this machine has a browser.
  bool available = true;
  // Every URL asked for, in order.
  std::vector<std::string> opened;
};

}  // namespace vorlik::test
