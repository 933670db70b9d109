#pragma once

#include <windows.h>

#include <setupapi.h>

// mingw-w64's HID headers declare C functions without extern "C".
extern "C" {
#include <hidsdi.h>
}

// The SetupAPI and HID class driver calls that CHIDDevice makes to find, check
// and flush a device: one table, so a test can present interfaces of its own.
// Opening the device path and every transfer are not in it: they stay real.
struct HidWalkCalls {
    void(WINAPI* getHidGuid)(LPGUID guid);
    HDEVINFO(WINAPI* getClassDevs)(const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags);
    BOOL(WINAPI* enumInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* getInterfaceDetail)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                     PDWORD requiredSize, PSP_DEVINFO_DATA device);
    BOOL(WINAPI* destroyDeviceInfoList)(HDEVINFO set);
    BOOLEAN(WINAPI* getAttributes)(HANDLE device, PHIDD_ATTRIBUTES attributes);
    BOOLEAN(WINAPI* getPreparsedData)(HANDLE device, PHIDP_PREPARSED_DATA* data);
    NTSTATUS(WINAPI* getCaps)(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps);
    BOOLEAN(WINAPI* freePreparsedData)(PHIDP_PREPARSED_DATA data);
    BOOLEAN(WINAPI* flushQueue)(HANDLE device);
};

// The system's functions (setupapi.dll, hid.dll).
const HidWalkCalls& SystemHidWalkCalls();

// The table every later open uses. Install a replacement only while no open
// runs; it must outlive its use.
const HidWalkCalls& ActiveHidWalkCalls();
void SetActiveHidWalkCalls(const HidWalkCalls& calls);

// Installs `calls` for the holder's lifetime, then puts the system's back.
class ScopedHidWalkCalls {
public:
    explicit ScopedHidWalkCalls(const HidWalkCalls& calls) { SetActiveHidWalkCalls(calls); }
    ~ScopedHidWalkCalls() { SetActiveHidWalkCalls(SystemHidWalkCalls()); }
    ScopedHidWalkCalls(const ScopedHidWalkCalls&) = delete;
    ScopedHidWalkCalls& operator=(const ScopedHidWalkCalls&) = delete;
};
