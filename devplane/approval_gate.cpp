/*
 * Guards sign-in approval with a one-time secret: init makes it, redeem trades it once for a
 * random session id kept in a set, and admits checks a Cookie header's session against that set,
 * all under one mutex.
 */
#include "devplane/approval_gate.h"

#include "devplane/util.h"
#include "util/url.h"

namespace vorlik::devplane {

void ApprovalGate::init() {
  std::lock_guard lock(mu_);
  secret_ = randomHex(16);
}

std::optional<std::string> ApprovalGate::redeem(std::string_view secret) {
  std::lock_guard lock(mu_);
  // Fails before init, while the secret is still empty, and after the first success, even when the
  // right secret is shown again.
  if (redeemed_ || secret_.empty() || !constantTimeEqual(secret, secret_)) {
    return std::nullopt;
  }
  redeemed_ = true;
  std::string session = randomHex(32);
  sessions_.insert(session);
  return session;
}

bool ApprovalGate::admits(std::string_view cookieHeader) const {
  auto value = cookieValue(cookieHeader, kCookie);
  if (!value) {
    return false;
  }
  std::lock_guard lock(mu_);
  for (const std::string& s : sessions_) {
    if (constantTimeEqual(*value, s)) {
      return true;
    }
  }
  return false;
}

// The first pair whose name matches exactly wins, so "a=1; vorlik_devplane_session=abc" gives
// "abc"; leading spaces are dropped, trailing ones kept.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') {
      pair.remove_prefix(1);
    }
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

}  // namespace vorlik::devplane
