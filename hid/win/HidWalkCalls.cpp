/*
 * Keeps one process-wide pointer to the call table in use, initially the system's; lookups read it
 * and installing a replacement swaps it atomically.
 */
#include "hid/win/HidWalkCalls.h"

#include <atomic>

const HidWalkCalls& SystemHidWalkCalls()
{
    static const HidWalkCalls calls = {
        HidD_GetHidGuid,
        SetupDiGetClassDevsW,
        SetupDiEnumDeviceInterfaces,
        SetupDiGetDeviceInterfaceDetailW,
        SetupDiDestroyDeviceInfoList,
        HidD_GetAttributes,
        HidD_GetPreparsedData,
        HidP_GetCaps,
        HidD_FreePreparsedData,
        HidD_FlushQueue,
    };
    return calls;
}

namespace {

std::atomic<const HidWalkCalls*>& Active()
{
    // Initialized on first use, so even a call from another file's static initializer finds the
    // system's table.
    static std::atomic<const HidWalkCalls*> active{&SystemHidWalkCalls()};
    return active;
}

}  // namespace

const HidWalkCalls& ActiveHidWalkCalls() { return *Active().load(); }

void SetActiveHidWalkCalls(const HidWalkCalls& calls) { Active().store(&calls); }
