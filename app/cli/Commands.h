#pragma once

#include "app/cli/CommandLine.h"

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;  // also: the configuration cannot be read

// The commands; each returns the program's exit code.
int RunVerify(const Invocation& invocation);
int RunStamp(const Invocation& invocation);
int RunUpdate(const Invocation& invocation);
int RunList(const Invocation& invocation);
// The program's version and that of the configuration document it carries.
int RunVersion(const Invocation& invocation);
