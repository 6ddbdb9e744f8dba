/*
 * Builds Error chains in which each link keeps its cause, so a sentinel stays findable through
 * wraps and coded layers.
 */
#include "util/errors.h"

namespace vorlik {

Error Error::withCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::of(const Sentinel& s) {
  Error e(s.text);
  e.sentinel_ = &s;
  return e;
}

Error Error::coded(int code, Error err) {
  Error e(err.text());
  e.code_ = code;
  e.cause_ = std::make_shared<const Error>(std::move(err));
  return e;
}

// Walks the cause chain comparing addresses, so another Sentinel with the same text never matches.
bool Error::is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sentinel_ == &s) {
      return true;
    }
  }
  return false;
}

Error wrap(const std::string& prefix, Error err) {
  std::string text = prefix + ": " + err.text();
  return Error::withCause(std::move(text), std::move(err));
}

}  // namespace vorlik
