/*
 * Stands in for the SetupAPI and HID calls of a device walk, so that a test decides which
 * interfaces are found and which step fails. While a FakeHidWalk lives, its scope_ holds the table
 * of static functions, and these reach the list through current_. Enum passes an interface's index
 * to Detail inside the caller's own record, and Detail leaves it in lastDetail_ for the calls that
 * follow the opening of the device. The counters let a test compare what was taken with what was
 * given back.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hid/win/HidWalkCalls.h"
#include "sim/pipe/PipeTavrin.h"

// A list of HID interfaces presented to CHIDDevice::open through the walk's
// table, each with the faults a test gives it. Device paths are real: the
// backend opens them itself. One list is installed at a time.
struct FakeInterface {
    std::wstring path;
    USHORT vendorId = 0;
    USHORT productId = 0;
    USHORT inputLength = 33;   // the capabilities it reports
    bool enumFails = false;    // SetupDiEnumDeviceInterfaces fails with ERROR_GEN_FAILURE
    bool sizeGiven = false;    // the size query reports `size` instead of the real need
    DWORD size = 0;
    bool detailFails = false;  // the second detail query fails
    bool attributesFail = false;
    bool preparsedFails = false;
    bool capsFail = false;
};

class FakeHidWalk {
public:
    explicit FakeHidWalk(std::vector<FakeInterface> interfaces, bool classDevsFails = false)
        : interfaces_(std::move(interfaces)), classDevsFails_(classDevsFails), scope_(Calls())
    {
        current_ = this;
    }
    ~FakeHidWalk() { current_ = nullptr; }

    int setsCreated = 0;
    int setsDestroyed = 0;
    int preparsedTaken = 0;
    int preparsedFreed = 0;
    int badDetailRecords = 0;  // a detail record whose cbSize was not the fixed part's

private:
    static const HidWalkCalls& Calls()
    {
        // The entries are matched by position, so their order must follow HidWalkCalls' fields.
        static const HidWalkCalls calls = {GetGuid, ClassDevs, Enum, Detail, Destroy,
                                           Attributes, Preparsed, Caps, FreePreparsed, FlushPipeQueue};
        return calls;
    }
    static FakeHidWalk& Self() { return *current_; }
    // The address of current_ serves as a handle value that is neither null nor
    // INVALID_HANDLE_VALUE. It is compared, not read through.
    static HDEVINFO Set() { return reinterpret_cast<HDEVINFO>(&current_); }

    static void WINAPI GetGuid(LPGUID guid) { *guid = GUID{0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0, 0x11, 0x11, 0, 0, 0x30}}; }
    static HDEVINFO WINAPI ClassDevs(const GUID*, PCWSTR, HWND, DWORD flags)
    {
        if (Self().classDevsFails_ || flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
            return INVALID_HANDLE_VALUE;
        ++Self().setsCreated;
        return Set();
    }
    static BOOL WINAPI Enum(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index, PSP_DEVICE_INTERFACE_DATA data)
    {
        if (set != Set() || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (index >= Self().interfaces_.size()) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        if (Self().interfaces_[index].enumFails) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        // The index travels to Detail in Reserved, one higher, so interface 0 is stored as 1. A
        // record left at zero would become a huge index there, and at() would throw.
        data->Reserved = index + 1;
        return TRUE;
    }
    static DWORD Need(const FakeInterface& i)
    {
        // Counts from DevicePath's offset, since the structure's sizeof already includes one
        // character and may include padding. A path of 10 characters needs 4 + 11 * 2 = 26 bytes.
        return static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                  (i.path.size() + 1) * sizeof(wchar_t));
    }
    static BOOL WINAPI Detail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                              DWORD size, PDWORD required, PSP_DEVINFO_DATA)
    {
        const std::size_t index = data->Reserved - 1;
        const FakeInterface& i = Self().interfaces_.at(index);
        // A null record is the size query: it reports the length and still fails, as SetupAPI's
        // does, so the caller must take this error as the expected answer.
        if (detail == nullptr) {
            if (required != nullptr) *required = i.sizeGiven ? i.size : Need(i);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            ++Self().badDetailRecords;
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        // A requested failure gives the same error as a buffer that is too short.
        if (i.detailFails || size < Need(i)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        i.path.copy(detail->DevicePath, i.path.size());
        detail->DevicePath[i.path.size()] = L'\0';
        // Set on success alone, so a failed query leaves the previous interface selected for
        // Attributes and Preparsed.
        Self().lastDetail_ = index;
        return TRUE;
    }
    static BOOL WINAPI Destroy(HDEVINFO set)
    {
        if (set == Set()) ++Self().setsDestroyed;
        return TRUE;
    }
    // The walk asks for a device's attributes right after opening the path of
    // the detail it read last.
    static BOOLEAN WINAPI Attributes(HANDLE, PHIDD_ATTRIBUTES attributes)
    {
        const FakeInterface& i = Self().interfaces_.at(Self().lastDetail_);
        if (i.attributesFail || attributes->Size != sizeof(HIDD_ATTRIBUTES)) return FALSE;
        attributes->VendorID = i.vendorId;
        attributes->ProductID = i.productId;
        attributes->VersionNumber = 0x0100;
        return TRUE;
    }
    static BOOLEAN WINAPI Preparsed(HANDLE, PHIDP_PREPARSED_DATA* data)
    {
        const FakeInterface& i = Self().interfaces_.at(Self().lastDetail_);
        if (i.preparsedFails) return FALSE;
        // The pointer handed out below is the list entry itself, which Caps casts back. It stays
        // valid because interfaces_ does not change after construction.
        ++Self().preparsedTaken;
        *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(const_cast<FakeInterface*>(&i));
        return TRUE;
    }
    static NTSTATUS WINAPI Caps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps)
    {
        const auto* i = reinterpret_cast<const FakeInterface*>(data);
        if (i->capsFail) return HIDP_STATUS_INVALID_PREPARSED_DATA;
        *caps = HIDP_CAPS{};
        caps->InputReportByteLength = i->inputLength;
        caps->OutputReportByteLength = 33;
        return HIDP_STATUS_SUCCESS;
    }
    static BOOLEAN WINAPI FreePreparsed(PHIDP_PREPARSED_DATA)
    {
        ++Self().preparsedFreed;
        return TRUE;
    }

    std::vector<FakeInterface> interfaces_;
    bool classDevsFails_;
    std::size_t lastDetail_ = 0;
    ScopedHidWalkCalls scope_;
    // The table's functions take no context argument, so the installed object has to be found
    // through a static.
    static inline FakeHidWalk* current_ = nullptr;
};
