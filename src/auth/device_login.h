#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

// The answer that starts a device-code sign-in.
struct DeviceStart {
  std::string DeviceCode;       // "device_code"
  std::string UserCode;         // "user_code"
  std::string VerificationURI;  // "verification_uri"
  int64_t ExpiresIn = 0;        // "expires_in", seconds
  int64_t Interval = 0;         // "interval", seconds
};

// Decodes the start answer: absent keys zero, unknown keys ignored, wrong types an error.
Result<DeviceStart> decodeDeviceStart(std::string_view body);

// Asks the control plane at `apiURL` for a code; coded errors (3 unreachable, 1 otherwise).
Result<DeviceStart> deviceRequestCode(Env& env, const std::string& apiURL);

// One poll: "ok" with the token and project, "pending", "denied", "expired", or an error.
struct PollOutcome {
  std::string word;
  std::string token;
  std::string projectID;
};
Result<PollOutcome> devicePoll(Env& env, const std::string& apiURL, const std::string& deviceCode);

// Signs in by a code the user enters in any browser; `apiFlag` is the -api value or the
// control plane browser sign-in settled on, possibly empty.
Status runDeviceLogin(Env& env, const std::string& apiFlag);

}  // namespace vorlik
