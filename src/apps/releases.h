#pragma once

// An app's releases (its deployments, newest first) and the one a rollback goes back to.

#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "util/errors.h"

namespace vorlik {

struct Release {
  std::string id;
  std::string status;
  std::string image;
  std::string created;
};

// The "deployments" of a deployments answer, newest first as the control plane lists them; the
// first is the one in force.
Result<std::vector<Release>> decodeReleases(std::string_view body);

// The releases of app `appID`; the answer as received goes to `body` when given.
Result<std::vector<Release>> fetchReleases(Env& env, const std::string& appID,
                                           std::string* body = nullptr);

// The release a rollback goes to: the one named `id`, or with no id the newest before the
// current whose status is not failed. A failed release named by id needs `force`; an unknown id
// is an error naming it.
Result<Release> rollbackTarget(const std::vector<Release>& releases, std::string_view id,
                               bool force);

// `vorlik releases`: the app's deployments as a table, the answer as it came under -json.
Status runReleases(Env& env, std::span<const std::string> args);
// `vorlik rollback [ID] [-force]`: the app back to an earlier deployment's image, confirmed, then
// rolled out and watched as a deploy is, with its outcome flags.
Status runRollback(Env& env, std::span<const std::string> args);

}  // namespace vorlik
