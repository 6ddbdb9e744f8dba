/*
 * Turns a refused upload's HTTP status and response body into an Error that carries an exit code.
 * The body is first squeezed onto one trimmed line. An HTML page is replaced by its title, or by
 * the status's standard text when no title matches, and anything over 400 bytes is cut and marked
 * with an ellipsis. The status then picks the exit code and the wording, and a 413 also gets
 * advice and, when given, the largest entries of the context.
 */
#include "deploy/upload_error.h"

#include "core/exit_codes.h"
#include "core/patterns.h"
#include "util/http.h"
#include "util/text.h"

namespace vorlik {

namespace {

// (?is) ignores case and lets the dot cross newlines, and the lazy group stops at the first
// closing tag, so only the first title is taken.
constexpr LazyRegex kTitlePattern(R"((?is)<title>(.*?)</title>)");

// The largest entries of an oversized context, as a further line of the 413 text.
std::string largestLine(std::string_view largest) {
  return largest.empty() ? std::string() : "\n    largest: " + std::string(largest);
}

}  // namespace

Error uploadError(int status, std::string_view body, uint64_t size, std::string_view largest) {
  // One line whatever the server sent: a page or a message of several lines joins up.
  std::string message = oneLine(trimSpace(body));
  // The message is lowered only for the test, so "<HTML" and "<html" both count, wherever they sit
  // in the body.
  if (toLower(message).find("<html") != std::string::npos) {
    re2::StringPiece title;
    if (re2::RE2::PartialMatch(message, kTitlePattern.get(), &title)) {
      message = oneLine(trimSpace(std::string_view(title.data(), title.size())));
    } else {
      // A page without a title gives the status's own text rather than raw markup.
      message = std::string(statusText(status));
    }
  }
  // The cap is in bytes: a 1000-byte message keeps its first 400 bytes and gains the ellipsis.
  if (message.size() > 400) {
    message.resize(400);
    message += "…";
  }
  switch (status) {
    case 401:
    case 403:
      return fail(ExitCode::NotSignedIn, Error("the server refused the upload: " + message));
    case 413:
      return fail(ExitCode::NotInShape,
                  Error("the " + humanSize(size) +
                        " build context was rejected by the server as too large (" + message +
                        ").\n"
                        "    This is a limit on the upload, not a problem with your code.\n"
                        "    Trim the context — add build output, caches and media to "
                        ".dockerignore —\n"
                        "    or ask whoever runs this control plane to raise nginx "
                        "client_max_body_size.\n"
                        "    `vorlik doctor` prints what is currently being uploaded." +
                        largestLine(largest)));
    case 502:
    case 503:
    case 504:
      return fail(ExitCode::Unreachable, Error("the control plane did not accept the upload (" +
                                               std::to_string(status) + " " + message + ")"));
    // Every other status, 400 and 500 among them, is reported as a build failure with the plain
    // exit code.
    default:
      return fail(ExitCode::Failure, Error("build failed: " + message));
  }
}

}  // namespace vorlik
