/*
 * Tests how an Error chain becomes a process exit code and a remedy hint. Errors are built from
 * plain text, sentinels (Error::of), wrap, withCause, and fail, which attaches an ExitCode.
 * exitCodeFor walks the whole chain: a code set by fail beats sentinels beneath it, the outermost
 * code beats inner ones, and sentinels alone give 2 or 3. Any other error gives 1, and an empty
 * Status gives 0. Sentinels match by identity, never by text, and remedyFor has text only for
 * codes 2 to 7.
 */
#include "core/exit_codes.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorlik::test {
namespace {

// One table row: a factory that builds a fresh error chain, the expected exit code, and the
// expected text of the outermost error.
struct ExitCodeCase {
  const char* name;
  std::function<Error()> make;
  int code;
  const char* text;
};

TEST(ExitCodeFor, LooksThroughTheWholeChain) {
  const ExitCodeCase cases[] = {
      {"plain error", [] { return Error("boom"); }, 1, "boom"},
      {"sentinel not signed in", [] { return Error::of(errNotSignedIn); }, 2, "not signed in"},
      {"sentinel unreachable", [] { return Error::of(errUnreachable); }, 3,
       "control plane unreachable"},
      {"not signed in wrapped twice",
       [] { return wrap("whoami", wrap("identify", Error::of(errNotSignedIn))); }, 2,
       "whoami: identify: not signed in"},
      {"unreachable with the transport error",
       [] {
         // withCause keeps its own text as the message and links the sentinel beneath it, so the
         // text can carry transport detail and still map to 3.
         return Error::withCause("control plane unreachable: connection refused",
                                 Error::of(errUnreachable));
       },
       3, "control plane unreachable: connection refused"},
      {"same text, another value", [] { return Error("not signed in"); }, 1, "not signed in"},
      {"same text wrapped", [] { return wrap("x", Error("control plane unreachable")); }, 1,
       "x: control plane unreachable"},
      {"coded 4 inside a wrap",
       [] { return wrap("deploy", fail(ExitCode::BuildFailed, Error("build failed"))); }, 4,
       "deploy: build failed"},
      {"coded wins over a sentinel inside it",
       [] { return fail(ExitCode::NotInShape, wrap("upload", Error::of(errNotSignedIn))); }, 6,
       "upload: not signed in"},
      {"coded wins over a sentinel outside it",
       [] {
         // Two withCause layers sit above a coded error, and the outer text resembles the
         // not-signed-in message, yet the AppDown code deep in the chain decides and gives 5.
         return Error::withCause(
             "not signed in: x",
             Error::withCause("y", fail(ExitCode::AppDown, Error::of(errUnreachable))));
       },
       5, "not signed in: x"},
      {"outermost code wins",
       [] {
         // fail around another coded error: the outer code 2 beats the inner 4, and fail leaves
         // the text as wrap made it, "a: b".
         return fail(ExitCode::NotSignedIn, wrap("a", fail(ExitCode::BuildFailed, Error("b"))));
       },
       2, "a: b"},
  };
  for (const auto& c : cases) {
    Error e = c.make();
    EXPECT_EQ(exitCodeFor(e), c.code) << c.name;
    // Each case must map the same whether passed as an Error or wrapped in a Status.
    EXPECT_EQ(exitCodeFor(Status(e)), c.code) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
  EXPECT_EQ(exitCodeFor(Status()), 0);
}

TEST(Sentinels, CompareByIdentityNeverByText) {
  // lookalike is a separate Sentinel with the same text, so is() matches only the object the error
  // was built from, and the exit code falls back to 1.
  Sentinel lookalike{"not signed in"};
  Error e = wrap("outer", Error::of(lookalike));
  EXPECT_FALSE(e.is(errNotSignedIn));
  EXPECT_TRUE(e.is(lookalike));
  EXPECT_EQ(exitCodeFor(e), 1);

  // Attaching the Unreachable code does not make is(errUnreachable) true; is() still finds the
  // not-signed-in sentinel below.
  Error real = wrap("outer", fail(ExitCode::Unreachable, Error::of(errNotSignedIn)));
  EXPECT_TRUE(real.is(errNotSignedIn));
  EXPECT_FALSE(real.is(errUnreachable));
}

TEST(Coded, KeepsTheTextAndTheCause) {
  Error inner("upload refused");
  // fail returns a new error with the same text and code 6, whose cause is the original uncoded
  // error.
  Error c = fail(ExitCode::NotInShape, inner);
  EXPECT_EQ(c.text(), "upload refused");
  EXPECT_EQ(c.code(), 6);
  ASSERT_NE(c.cause(), nullptr);
  EXPECT_EQ(c.cause()->text(), "upload refused");
  EXPECT_EQ(c.cause()->code(), 0);

  // Wrapping it gives code 0 at the top, so code() reads one layer only and exitCodeFor has to
  // walk the causes.
  Error w = wrap("create tarball", c);
  EXPECT_EQ(w.code(), 0);
  ASSERT_NE(w.cause(), nullptr);
  EXPECT_EQ(w.cause()->code(), 6);
}

TEST(RemedyFor, CoversCodesTwoToSeven) {
  // Codes outside 2 to 7, including 0, 1, 8, 130 and negatives, must give an empty remedy.
  const std::pair<int, const char*> cases[] = {
      {0, ""},
      {1, ""},
      {2,
       "run `vorlik login` (opens a browser; needs a human), or set VORLIK_API_URL and "
       "VORLIK_API_TOKEN for a headless run"},
      {3,
       "check the api_url in ~/.vorlik/config and that the control plane is up: `vorlik api GET "
       "/health`"},
      {4,
       "read the build output above, fix the Dockerfile or the code it names, then run `vorlik "
       "deploy` again"},
      {5,
       "run `vorlik logs` to see why the container exited, and check the app listens on the port "
       "the Dockerfile EXPOSEs, bound to 0.0.0.0"},
      {6, "run `vorlik doctor` in the project directory to see what is missing"},
      {7,
       "run `vorlik status` to see where the rollout is, and `vorlik logs` for what the container "
       "printed"},
      {8, ""},
      {130, ""},
      {-1, ""},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(remedyFor(code), want) << code;
  }
}

}  // namespace
}  // namespace vorlik::test
