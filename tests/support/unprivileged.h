#pragma once

// Permission checks that root would pass: run the part that must meet them as an unprivileged
// user, so they are exercised on machines where the tests run as root too.
//
//   TempDir dir;
//   ::chmod(dir.path().c_str(), 0755);   // the user must reach the folder
//   ::chmod(dir.file("ro").c_str(), 0555);
//   runUnprivileged([&] {
//     EXPECT_FALSE(writeFileAtomic(dir.file("ro/x"), "x", 0600));
//   });

#include <functional>

namespace vorlik::test {

// Runs `body` without root's privileges: directly when the tests are not root, else in a child
// process that has become the user "nobody" first. The body's assertions count as the test's
// (a child's failures are printed there and fail the test here). The child's changes to memory
// are lost, so the body asserts what it needs itself.
void runUnprivileged(const std::function<void()>& body);

}  // namespace vorlik::test
