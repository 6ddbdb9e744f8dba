/*
 * Maps each deploy Outcome to its event name and back through one table, and turns an outcome into
 * the exit status and error a strict run ends with. strictStatus builds on outcomeConfirmed,
 * outcomeName and strictExitCode, so the three must agree on which outcomes count as success.
 * OutcomeFlagSet registers the deploy flags on a FlagSet when constructed and keeps references to
 * the storage the flag set fills. Call read() only after the flag set has parsed; it checks
 * -timeout and -health before handing the values on.
 */
#include "core/outcome.h"

#include <array>
#include <utility>

#include "core/exit_codes.h"
#include "util/text.h"

namespace vorlik {
namespace {

// Both lookups scan this table in order. A new Outcome needs a row here, or outcomeName reports it
// as "failed" and outcomeNamed never finds it. Names must stay unique for the reverse lookup to
// give one outcome per name.
constexpr std::array<std::pair<Outcome, std::string_view>, 11> kNames{{
    {Outcome::Live, "live"},
    {Outcome::Detached, "detached"},
    {Outcome::BuildFailed, "build_failed"},
    {Outcome::Crashed, "crashed"},
    {Outcome::NotReady, "not_ready"},
    {Outcome::UrlError, "url_error"},
    {Outcome::NoAnswer, "no_answer"},
    {Outcome::NoUrl, "no_url"},
    {Outcome::StillBuilding, "still_building"},
    {Outcome::Interrupted, "interrupted"},
    {Outcome::Failed, "failed"},
}};

}  // namespace

std::string_view outcomeName(Outcome o) {
  for (const auto& [outcome, name] : kNames) {
    if (outcome == o) {
      return name;
    }
  }
  // Reached only for a value with no row in kNames, such as an integer cast to Outcome, which then
  // reads as a generic failure.
  return "failed";
}

std::optional<Outcome> outcomeNamed(std::string_view name) {
  for (const auto& [outcome, n] : kNames) {
    if (n == name) {
      return outcome;
    }
  }
  return std::nullopt;
}

bool outcomeConfirmed(Outcome o) {
  return o == Outcome::Live || o == Outcome::Detached;
}

int strictExitCode(Outcome o, int errorCode) {
  switch (o) {
    case Outcome::Live:
    case Outcome::Detached:
      return 0;
    case Outcome::BuildFailed:
      return exitStatus(ExitCode::BuildFailed);
    case Outcome::Crashed:
      return exitStatus(ExitCode::AppDown);
    case Outcome::NotReady:
    case Outcome::UrlError:
    case Outcome::NoAnswer:
    case Outcome::NoUrl:
    case Outcome::StillBuilding:
      return exitStatus(ExitCode::NotLive);
    case Outcome::Interrupted:
      return exitStatus(ExitCode::Interrupted);
    case Outcome::Failed:
      return errorCode;
  }
  // Reached only for an enum value outside the listed cases, which is treated like Failed.
  return errorCode;
}

Status strictStatus(Outcome o, std::string_view why, Status err) {
  // Success returns `err` unchanged, and Failed keeps the caller's error as is. Only the not-live
  // kinds are rewritten below.
  if (outcomeConfirmed(o) || o == Outcome::Failed) {
    return err;
  }
  std::string name(outcomeName(o));
  // An existing error, such as a build failure or crash, becomes the cause of a new one, so its
  // own text stays inside. For example, Crashed with err "exit 1" gives "not live: exit 1
  // (crashed)".
  if (err) {
    return Error::withCause("not live: " + err->text() + " (" + name + ")", *err);
  }
  // Without an error, the status comes from strictExitCode. The 1 is used only for Failed, which
  // never gets here. For example, NoAnswer with why "the URL did not answer" gives "not live: the
  // URL did not answer (no_answer)", coded with the NotLive status.
  return Error::coded(strictExitCode(o, 1),
                      Error("not live: " + std::string(why) + " (" + name + ")"));
}

namespace {

// Whether `path` may go after the app's URL: it starts with "/" and holds no control character.
bool healthPathOK(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // Rejects C0 control bytes and DEL, so the path cannot carry a line break into the probe
    // request. Bytes above 0x7f pass, which lets UTF-8 through.
    if (u < 0x20 || u == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The references bound here point into the flag set's storage. The FlagSet must therefore outlive
// this object, and read() sees whatever parsing wrote there.
OutcomeFlagSet::OutcomeFlagSet(FlagSet& flags, const std::string& strictHelp)
    : flags_(flags),
      strict_(flags.boolFlag("strict", false, strictHelp)),
      detach_(flags.boolFlag("detach", false,
                             "Return once the build is accepted: print the app id and the build")),
      timeout_(flags.stringFlag(
          "timeout", "",
          "One `DURATION` for the whole watch (90s, 10m), when shorter than its limits")),
      health_(flags.stringFlag("health", "",
                               "Probe the URL at `PATH` instead, which must answer below 400")),
      events_(flags.boolFlag("events", false,
                             "Print events as JSON lines on stdout; the report goes to stderr")) {}

Result<OutcomeFlags> OutcomeFlagSet::read() const {
  OutcomeFlags out{.strict = strict_, .detach = detach_, .events = events_};
  if (!timeout_.empty()) {
    auto d = parseDuration(timeout_);
    // A parse failure and a zero or negative duration are rejected alike. For example, "0s" is a
    // usage error, while "90s" sets the timeout to 90 seconds.
    if (!d || d->count() <= 0) {
      return std::unexpected(flags_.usageError("invalid value " + quote(timeout_) +
                                               " for flag -timeout: a positive duration such as "
                                               "90s or 10m"));
    }
    out.timeout = *d;
  }
  // An empty -health means no probe path and is passed through as empty.
  if (!health_.empty() && !healthPathOK(health_)) {
    return std::unexpected(flags_.usageError("invalid value " + quote(health_) +
                                             " for flag -health: a path starting with /"));
  }
  out.healthPath = health_;
  return out;
}

}  // namespace vorlik
