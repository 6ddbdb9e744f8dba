#include "support/fake_env.h"

namespace vorlik::testing {

FakeEnv::FakeEnv(bool colour, bool stdinTTY)
    : term{in, out, err, stdinTTY, colour, colour ? Colours::on() : Colours::off()},
      env{Deps{term, http, clock, browser, [this](const std::string& name) {
                 auto it = vars.find(name);
                 return it == vars.end() ? std::string() : it->second;
               }}} {}

}  // namespace vorlik::testing
