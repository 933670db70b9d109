#pragma once

#include <cstddef>
#include <vector>

#include "app/cli/Console.h"
#include "app/cli/Session.h"
#include "app/cli/TerminalHost.h"
#include "core/config/UpdaterSettings.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"
#include "hid/DeviceBus.h"

// What every run of one command shares.
struct RunContext {
    DeviceBus& bus;
    const UpdaterSettings& settings;
    const CBinBuffer& image;  // verified against the settings
    Console& console;
    Session& session;
    EngineClock& settle;  // the wait after the end reply
    bool anyDevice = true;  // without a device named, the first one found will do
};

// One device's handshake and update, as the macOS program does them: each opens
// and closes the device itself; the final message comes last. `device` null:
// the first matching device the link finds, or none when the context wants a
// device that was not found. Lines go through `host`; its
// progress is run `run` of the console's, which the caller starts and finishes
// when `ownProgress` is false. With `describe`, a virtual device's state after
// the run goes to the host's diagnostics. Fills `record`.
void RunOnDevice(const RunContext& context, const DeviceInfo* device, TerminalHost& host, std::size_t run,
                 bool ownProgress, bool describe, DeviceRecord& record);

// Every device at once, each on a thread of its own with its own link, host and
// engine run; a progress line each on the console. Returns the records in the
// order of `devices`, for the caller's SummaryTable.
std::vector<DeviceRecord> RunOnEveryDevice(const RunContext& context, const std::vector<DeviceInfo>& devices);

// The summary table of several runs, one line each, and a closing count.
std::vector<std::string> SummaryTable(const std::vector<DeviceRecord>& records);

// Why `device` is not run: it is there, but this user may not open it; names
// the udev rule that would allow it.
std::string PermissionLine(const DeviceInfo& device, const UpdaterSettings& settings);
