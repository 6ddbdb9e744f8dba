/*
 * Diagnoses a failed build or a crashing container by searching its log against two ordered tables
 * of known failures. Each row pairs a case-insensitive RE2 pattern with a one-line diagnosis and
 * advice. firstMatch returns the first row, in table order, that matches anywhere in the text. The
 * two explain functions are that search fixed to one table each, so the order of rows decides
 * which cause is named when a log shows several.
 */
#include "watch/causes.h"

namespace vorlik {
namespace {

// Rows are tried top to bottom and the first hit wins, so specific lockfile and resolver errors
// come before broader ones. For example, a log holding both "ERESOLVE" and "Cannot find module" is
// reported as a peer-dependency conflict, not a missing module. Every pattern starts with (?i), so
// "eresolve" matches too.
const CauseRow kBuildCauses[] = {
    {LazyRegex(R"((?i)npm ci.*can only install.*package-lock|EUSAGE.*npm ci)"),
     "`npm ci` needs a lockfile this project does not have",
     "Commit package-lock.json, or change that line to `npm install`. Re-running deploy offers to "
     "do the second one for you."},
    {LazyRegex(R"((?i)ERESOLVE|unable to resolve dependency tree)"),
     "a package's peer dependency conflicts with what the project installs",
     "npm refuses the tree rather than guessing. The generated Dockerfile retries with "
     "--legacy-peer-deps; if you wrote your own, add that flag to the install line, or move the "
     "offending package to a version that accepts your React."},
    {LazyRegex(R"((?i)ERR_PNPM_NO_LOCKFILE)"), "pnpm cannot install without pnpm-lock.yaml",
     "Commit pnpm-lock.yaml, or use `pnpm install --no-frozen-lockfile` in the Dockerfile."},
    {LazyRegex(R"((?i)COPY failed|no source files were specified|not found in build context)"),
     "the Dockerfile copies a file that is not in the upload",
     "Either the path is wrong, or .dockerignore excludes it. Check the COPY line named just above "
     "against your .dockerignore."},
    {LazyRegex(R"((?i)pull access denied|manifest unknown|repository does not exist)"),
     "the base image cannot be pulled",
     "Check the FROM line for a typo or a tag that no longer exists. A private image needs a "
     "registry this server can authenticate to."},
    {LazyRegex(R"((?i)Cannot find module|MODULE_NOT_FOUND)"), "a dependency is missing at runtime",
     "Usually a package in devDependencies that the app needs in production, or an install step "
     "that ran with --omit=dev. Move the package to dependencies."},
    {LazyRegex(R"((?i)JavaScript heap out of memory|Killed.*node|signal: killed)"),
     "the build ran out of memory",
     "Set NODE_OPTIONS=--max-old-space-size=2048 in the Dockerfile, or build fewer things at "
     "once."},
    {LazyRegex(R"((?i)error TS\d+|Type error:)"), "TypeScript failed to compile",
     "The type error above is real and it fails the build. Fix it, or make the build step "
     "tolerate it."},
    {LazyRegex(R"((?i)permission denied.*(entrypoint|\.sh))"),
     "the entrypoint script is not executable",
     "Add `RUN chmod +x` for that script in the Dockerfile — the executable bit does not always "
     "survive the upload."},
    {LazyRegex(
         R"((?i)could not resolve host|Temporary failure in name resolution|network is unreachable)"),
     "the build could not reach the network",
     "An apt/apk/npm step needed the internet and did not get it. Retry; if it persists, the build "
     "host has no outbound access."},
    {LazyRegex(R"((?i)no space left on device)"), "the build host is out of disk",
     "Nothing you can fix from here — the server needs `docker system prune` or more disk."},
};

// Searched against the container's whole output, not just the lines shown. The environment row
// allows at most 30 characters between its two parts. For example, "DATABASE_URL is not set in
// environment" matches because only " in " lies between "is not set" and "environment".
const CauseRow kRuntimeCauses[] = {
    {LazyRegex(R"((?i)EADDRINUSE)"), "the port is already taken inside the container",
     "Two processes are binding the same port. Start only the server."},
    {LazyRegex(R"((?i)listen(ing)? on .*127\.0\.0\.1|localhost:\d+)"),
     "the app is listening on 127.0.0.1",
     "Nothing outside the container can reach that. Bind 0.0.0.0 instead — for Next.js `next "
     "start -H 0.0.0.0`, for Express `app.listen(port, '0.0.0.0')`."},
    {LazyRegex(R"((?i)Cannot find module|MODULE_NOT_FOUND)"),
     "a dependency is missing in the image",
     "It is probably in devDependencies, or the install step ran with --omit=dev. Move it to "
     "dependencies."},
    {LazyRegex(R"((?i)ECONNREFUSED|getaddrinfo ENOTFOUND)"),
     "the app cannot reach something it depends on",
     "A database or API it connects to at boot is not reachable. Check the connection settings "
     "with `vorlik env`."},
    {LazyRegex(R"((?i)(is not set|undefined|missing).{0,30}(env|environment variable))"),
     "a required environment variable is missing",
     "Set it with `vorlik env KEY=value`, then `vorlik redeploy`."},
    {LazyRegex(R"((?i)exec format error)"), "the image was built for a different CPU architecture",
     "An arm64 image will not run on an amd64 host. Build for the server's architecture."},
};

}  // namespace

// The spans view the static arrays above, which live for the whole program. Their sizes come from
// the arrays, 11 build rows and 6 runtime rows.
const std::span<const CauseRow> buildCauses(kBuildCauses);
const std::span<const CauseRow> runtimeCauses(kRuntimeCauses);

std::optional<Cause> firstMatch(std::string_view text, std::span<const CauseRow> table) {
  // The piece is built from the view's data and size, so a view that is not NUL-terminated is
  // searched only within its bounds, and nothing is copied.
  re2::StringPiece piece(text.data(), text.size());
  for (const CauseRow& row : table) {
    if (re2::RE2::PartialMatch(piece, row.pattern.get())) {
      // The row's C strings are copied into the returned Cause, so it does not depend on the
      // table.
      return Cause{row.what, row.why};
    }
  }
  // An empty table or a log that no pattern matches gives nothing. The caller then says there is
  // no known cause.
  return std::nullopt;
}

// Build and runtime tables share a module-not-found pattern but give different advice, so the
// table chosen matters.
std::optional<Cause> explainBuildFailure(std::string_view log) {
  return firstMatch(log, buildCauses);
}

std::optional<Cause> explainRuntimeFailure(std::string_view log) {
  return firstMatch(log, runtimeCauses);
}

}  // namespace vorlik
