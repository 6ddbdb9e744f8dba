// Entry: builds the real environment, runs one command line, exits.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/http.h"
#include "core/system.h"

int main(int argc, char** argv) {
  using namespace vorlik;
  std::ios::sync_with_stdio(false);
  bool stdoutTTY = ::isatty(STDOUT_FILENO) == 1;
  bool colour = stdoutTTY && processEnv("NO_COLOR").empty();
  Terminal term{std::cin,  std::cout,
                std::cerr, ::isatty(STDIN_FILENO) == 1,
                stdoutTTY, colour ? Colours::on() : Colours::off()};
  CurlHttpClient http;
  SystemClock clock;
  SystemBrowser browser(processEnv);
  Env env{term, http, clock, browser, processEnv, {}, std::nullopt, ""};

  std::vector<std::string> words(argv + 1, argv + argc);
  int code = runMain(env, words);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
