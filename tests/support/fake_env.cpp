/*
 * Builds the Env that unit tests run code against, wiring each dependency to a member of this
 * FakeEnv. The lambdas capture `this`, so they read vars, cwd, host and the random fields when
 * called, and a test may change these after construction.
 */
#include "support/fake_env.h"

namespace vorlik::test {
namespace {

// splitmix64: the same sequence on every run, no repeats a test could meet.
unsigned char nextPseudoRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  // Only the top 8 bits of the mixed 64-bit value become the byte.
  return static_cast<unsigned char>((z ^ (z >> 31)) >> 56);
}

}  // namespace

FakeEnv::FakeEnv(bool colour, bool stdinTTY)
    : term{in, out, err, stdinTTY, colour, colour ? Colours::on() : Colours::off()},
      env{Deps{.term = term,
               .http = http,
               .clock = clock,
               .browser = browser,
               .getenv =
                   [this](const std::string& name) {
                     auto it = vars.find(name);
                     return it == vars.end() ? std::string() : it->second;
                   },
               .workingDirectory = [this] { return Result<std::string>(cwd); },
               .hostName = [this] { return host; },
               .randomBytes = [this](std::span<unsigned char> out) -> Status {
                 // A set failure wins over queued bytes and consumes none of them.
                 if (!randomFailure.empty()) {
                   return Error(randomFailure);
                 }
                 for (unsigned char& b : out) {
                   // Queued bytes go out one per output byte, front first; for example randomBytes
                   // "ab" filling 3 bytes gives 'a', 'b', then the next pseudo-random byte.
                   if (!randomBytes.empty()) {
                     b = static_cast<unsigned char>(randomBytes.front());
                     randomBytes.erase(0, 1);
                   } else {
                     b = nextPseudoRandom(randomSequence_);
                   }
                 }
                 return std::nullopt;
               }}} {}

}  // namespace vorlik::test
