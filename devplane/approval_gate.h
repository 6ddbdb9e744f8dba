#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorlik::devplane {

// Who may approve a sign-in: only a browser that opened the one-time address the devplane
// printed for its owner. Opening it trades the secret for a session cookie.
class ApprovalGate {
 public:
  // The cookie that carries a session.
  static constexpr std::string_view kCookie = "vorlik_devplane_session";

  // Makes the one-time secret; call once before serving.
  void init();
  // The secret for the printed address.
  const std::string& secret() const { return secret_; }
  // A new session for the right secret, the first time it is shown; nullopt otherwise.
  std::optional<std::string> redeem(std::string_view secret);
  // True when the request's Cookie header holds a session this gate handed out.
  bool admits(std::string_view cookieHeader) const;

 private:
  mutable std::mutex mu_;
  std::string secret_;
  bool redeemed_ = false;
  std::set<std::string, std::less<>> sessions_;
};

// The value of cookie `name` in a Cookie header, or nullopt.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

}  // namespace vorlik::devplane
