// Result printing of arbitrary answers, in every mode: never a crash, and -json prints the
// answer itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/printing.h"
#include "fuzz_check.h"
#include "support/fake_env.h"
#include "util/text.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 0> kNoColumns{};
  static constexpr std::array<std::string_view, 2> kColumns{"name", "status"};
  for (bool colour : {false, true}) {
    vorlik::testing::FakeEnv f(colour);
    std::string plain = vorlik::renderResult(f.env, body, "items", kNoColumns);
    std::string picked = vorlik::renderResult(f.env, body, "items", kColumns);
    vorlik::printResult(f.env, body, "items", kColumns);
    require(f.out.str() == picked, "printResult differs from renderResult");
    (void)plain;
    f.env.options.jsonOutput = true;
    std::string raw = vorlik::renderResult(f.env, body, "items", kColumns);
    std::string trimmed = vorlik::trimSpace(body);
    require(trimmed.empty() ? raw.empty() : raw == trimmed + "\n", "-json changed the answer");
  }
  return 0;
}
