#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/env.h"

namespace vorlik {

// Takes -json, -y/-f, -app and -project out of the words wherever they stand
// (putting "-project VALUE" back in place) and fills `opts`. A word of `keep` met after
// the command word is left among the words instead.
std::vector<std::string> extractGlobalFlags(std::span<const std::string> words, GlobalOptions& opts,
                                            std::span<const std::string_view> keep = {});

// The usage screen.
std::string usageText(const Colours& c);
void printUsage(Env& env);

// Prints a command's error with its "next:" remedy and returns the exit status.
int reportError(Env& env, const Status& err);

// Runs one command line (the words after the program name) and returns the
// exit status.
int runMain(Env& env, std::span<const std::string> words);

}  // namespace vorlik
