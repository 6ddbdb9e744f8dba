// `vorlik redeploy`: rolls the app out again, and with the outcome flags watches the rollout as
// a deploy does.
#include <optional>
#include <ostream>

#include "apps/app_commands.h"
#include "core/client.h"
#include "core/command_flags.h"
#include "core/exit_codes.h"
#include "core/outcome.h"
#include "core/run_events.h"
#include "core/terminal.h"
#include "util/flags.h"
#include "watch/interrupt_catch.h"
#include "watch/rollout.h"

namespace vorlik {

namespace {

// POST /deploy of app `id`, then, when `watch`, the rollout and the URL watched as a deploy
// watches them; `end` tells how it came out.
Status sendRedeploy(Env& env, const std::string& id, const OutcomeFlags& o, bool watch,
                    RunEnd& end) {
  auto path = appPath(id, "/deploy");
  if (!path) {
    return path.error();
  }
  end.appID = id;
  if (auto r = call(env, "POST", *path); r.error) {
    return r.error;
  }
  if (env.observer != nullptr && env.observer->onAccepted) {
    env.observer->onAccepted(id, "", "");
  }
  env.term.out << "Deployed " << shownOut(env, id) << "\n";
  if (!watch) {
    end.outcome = Outcome::Detached;
    return std::nullopt;
  }
  auto link = contextConfig(env);
  if (!link) {
    return link.error();
  }
  link->AppID = id;
  WatchEnd watched;
  Status err;
  {
    InterruptCatch catching(env);
    Stepper steps(env, 2);
    RunObserver capture;
    const RunObserver* outer = env.observer;
    if (outer != nullptr) {
      capture = *outer;
    }
    capture.onLiveURL = [&](std::string_view url) {
      end.url = std::string(url);
      if (outer != nullptr && outer->onLiveURL) {
        outer->onLiveURL(url);
      }
    };
    env.observer = &capture;
    err = waitForApp(env, steps, *link, WatchPlan{.timeout = o.timeout, .healthPath = o.healthPath},
                     watched);
    env.observer = outer;
    if (err && err->is(errWatchInterrupted)) {
      env.term.out << "\n";
      steps.note("stopped watching — the rollout carries on. `vorlik status` picks it back up.");
      watched.outcome = Outcome::Interrupted;
      watched.why = "stopped watching, the rollout carries on";
      err.reset();
    }
  }
  if (!err || watched.outcome == Outcome::Crashed) {
    end.outcome = watched.outcome;
    end.why = watched.why;
  }
  end.cause = watched.cause;
  return err;
}

// What a redeploy that ended with `err` came to, told in `end`; under -strict an outcome short
// of live is an error too.
Status finished(const OutcomeFlags& o, Status err, RunEnd& end) {
  if (o.strict) {
    err = strictStatus(end.outcome, end.why, std::move(err));
  }
  end.ok = outcomeConfirmed(end.outcome) && !err;
  end.exitCode = exitCodeFor(err);
  if (err) {
    end.error = err->text();
    end.next = remedyFor(end.exitCode);
  }
  return err;
}

}  // namespace

Redeployed redeployApp(Env& env, const std::string& appID, const OutcomeFlags& o, bool watch) {
  Redeployed r;
  r.error = finished(o, sendRedeploy(env, appID, o, watch, r.end), r.end);
  return r;
}

Status redeployWatched(Env& env, const OutcomeFlags& o, bool watch, RunEnd& end) {
  auto id = resolveApp(env);
  if (!id) {
    return finished(o, id.error(), end);
  }
  Redeployed r = redeployApp(env, *id, o, watch);
  end = std::move(r.end);
  return r.error;
}

Status runRedeploy(Env& env, Args args) {
  FlagSet flags("redeploy");
  OutcomeFlagSet outcomeFlags(
      flags, "Watch the rollout and end with an exit status other than 0 unless it is live");
  auto goOn = parseCommandFlags(env, flags, args);
  if (!goOn || !*goOn) {
    return goOn ? Status{} : Status{goOn.error()};
  }
  auto o = outcomeFlags.read();
  if (!o) {
    return o.error();
  }
  std::optional<EventsRun> events;
  Env* run = &runEnvFor(env, o->events, events);
  RunEnd end;
  Status err = redeployWatched(*run, *o, o->asksToWatch(), end);
  if (events) {
    events->stream().result(end);
  }
  return err;
}

}  // namespace vorlik
