// Field arguments (one per line) and coerce: an object or a one-line error, never a crash, and
// whatever they build encodes as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "resources/runner.h"
#include "support/fake_env.h"
#include "util/json.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = vorlik::fuzz::splitLines(text);
  for (const std::string& a : args) {
    // "@file" reads the machine's files; the text path is what is fuzzed here.
    if (!a.empty() && a[0] == '@') {
      return 0;
    }
    vorlik::Json v = vorlik::coerce(a);
    (void)vorlik::encodeJson(v);
  }
  vorlik::test::FakeEnv f;
  // A lone "-" reads standard input: give it the whole input as well.
  f.input(std::string(text));
  auto fields = vorlik::parseFields(f.env, args);
  if (fields) {
    require(fields->is_object(), "fields are no object");
    (void)vorlik::encodeJson(*fields, true);
  } else {
    require(!fields.error().text().empty(), "empty error");
  }
  return 0;
}
