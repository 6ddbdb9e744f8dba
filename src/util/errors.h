#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vorlik {

// Identity tag of a well-known error; compared by address, never by text.
struct Sentinel {
  const char* text;
};

// The one error type: a text, an optional exit code, an optional sentinel
// identity and an optional cause that stays reachable through wrapping.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The full text as printed.
  const std::string& text() const { return text_; }
  // Exit code carried by this link alone (0: none).
  int code() const { return code_; }
  const Sentinel* sentinel() const { return sentinel_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // An error whose text is `text` and whose cause is `cause` (a "%w" wrap
  // where the caller built the whole text).
  static Error withCause(std::string text, Error cause);
  // The sentinel error itself.
  static Error of(const Sentinel& s);
  // A coded wrapper: same text as `err`, carries `code`.
  static Error coded(int code, Error err);

  // True when this error or any cause is the sentinel `s`.
  bool is(const Sentinel& s) const;

 private:
  std::string text_;
  int code_ = 0;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// "prefix: <err text>", keeping err as the cause.
Error wrap(const std::string& prefix, Error err);

template <typename T>
using Result = std::expected<T, Error>;
// Outcome of work that has no value.
using Status = std::optional<Error>;

inline std::unexpected<Error> errorf(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace vorlik
