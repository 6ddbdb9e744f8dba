#pragma once

// Where this build put the programs under test and where the sources are, as absolute paths.
// They are compiled into one small file of their own, so the build folder's location is part of
// that file alone and every other test file stays the same from one clone to the next.

namespace vorlik::test {

// The vorlik program under test.
const char* vorlikBinary();
// The vorlik-devplane program of the same build.
const char* devplaneBinary();
// The root of the source tree (examples/, scripts/).
const char* sourceDir();
// True when the program under test is a development build (version "dev" or none), which never
// checks for updates.
bool developmentBuild();

}  // namespace vorlik::test
