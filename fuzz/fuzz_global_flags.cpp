// Global-option extraction and flag sets over arbitrary words (one per line): never a crash,
// global options never survive extraction, and a flag set answers 0, 2 or -1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "fuzz_check.h"
#include "util/flags.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = vorlik::fuzz::splitLines(text);

  vorlik::GlobalOptions opts;
  std::vector<std::string> rest = vorlik::extractGlobalFlags(words, opts);
  // "--project=x" comes back as "-project x": at most one word more per word.
  require(rest.size() <= 2 * words.size(), "extraction added words");
  for (size_t i = 0; i < rest.size(); ++i) {
    // The word after a put-back "-project" is its value, whatever it reads.
    if (rest[i] == "-project") {
      ++i;
      continue;
    }
    require(rest[i] != "-json" && rest[i] != "--json" && rest[i] != "-y",
            "a global option survived");
  }
  static constexpr std::array<std::string_view, 1> kKeep{"-y"};
  vorlik::GlobalOptions kept;
  (void)vorlik::extractGlobalFlags(words, kept, kKeep);

  vorlik::FlagSet flags("fuzz");
  std::string& name = flags.stringFlag("name", "", "a name");
  bool& force = flags.boolFlag("force", false, "a switch");
  auto parsed = flags.parse(words);
  if (!parsed) {
    require(parsed.error().is(vorlik::errBadFlags), "a malformed flag is not a flag error");
    require(parsed.error().text().ends_with("\n"), "a flag error does not end with the listing");
  }
  require(flags.rest().size() <= words.size(), "parse added words");
  (void)name;
  (void)force;
  (void)flags.usage();
  return 0;
}
