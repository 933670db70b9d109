#pragma once

#include "app/cli/CommandLine.h"
#include "app/cli/UpdateRun.h"

// update --station, for a production line or a repair bench: waits for devices
// and updates each one as it is connected, each on a thread of its own with its
// own link, host and engine run, as --all does. A device is taken once per
// connection: one that has been updated (or has failed) is not updated again
// until it has been unplugged and plugged in again. The bus is looked at a few
// times a second.
//
// Shows a line per device as it ends (path, serial, result, versions before and
// after, time, and the final message when it did not complete), on a terminal
// the runs under way and a tally under them, and at the end a summary. With
// --json, a JSON line per device as it ends and a summary line; with --log,
// each device's outcome as it ends.
//
// Ends once --count devices have ended, or once the session is stopped (the
// caller's StopSignals: Ctrl-C, SIGTERM, SIGHUP): no device is taken after it,
// and the runs under way end first. Ends the session; returns the exit code: 0 when every
// device taken completed, there was at least one, and --count was reached.
// A device that may not be opened is told of once, with the udev rule, and
// counts as failed.
int RunStation(const RunContext& context, const Invocation& invocation);
