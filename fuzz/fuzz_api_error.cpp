// apiError and uploadError over arbitrary answers: never a crash, never an empty text, and the
// upload's exit code follows its status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/exit_codes.h"
#include "deploy/upload_error.h"
#include "fuzz_check.h"
#include "util/http.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first two bytes pick the status (100 to 611), the rest is the answer.
  int status = 100 + (data[0] << 8 | data[1]) % 512;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string line = vorlik::apiError(body, status);
  // Only a status without a name may leave nothing to say (a page or a long body is not shown).
  require(!line.empty() || vorlik::statusText(status).empty(), "apiError gave nothing");
  require(line.find('\n') == std::string::npos, "apiError gave several lines");

  vorlik::Error err = vorlik::uploadError(status, body, size * 1000003ULL, body.substr(0, 40));
  require(!err.text().empty(), "uploadError gave nothing");
  int want = 1;
  if (status == 401 || status == 403) {
    want = 2;
  } else if (status == 413) {
    want = 6;
  } else if (status >= 502 && status <= 504) {
    want = 3;
  }
  require(vorlik::exitCodeFor(err) == want, "upload exit code");
  return 0;
}
