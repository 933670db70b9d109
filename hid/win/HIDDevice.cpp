#include "hid/win/HIDDevice.h"

#include <memory>
#include <new>

#include "hid/win/HidWalkCalls.h"

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// A device handle that is ours until released into the instance.
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The device information set of one walk, destroyed through the same table.
class DeviceInfoSet {
public:
    DeviceInfoSet(const HidWalkCalls& calls, HDEVINFO set) : calls_(calls), set_(set) {}
    ~DeviceInfoSet() {
        if (set_ != INVALID_HANDLE_VALUE) calls_.destroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const { return set_; }

private:
    const HidWalkCalls& calls_;
    HDEVINFO set_;
};

enum class Step { Found, Next, EndWalk };

// The checks of one interface after its detail was read: it opens for reading
// and writing, has the ids, and yields its capabilities.
Step TryInterface(const HidWalkCalls& calls, const wchar_t* path, uint32_t vendorId, uint32_t productId,
                  OwnedHandle& device, HIDP_CAPS& caps)
{
    HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Step::Next;
    OwnedHandle opened(handle);

    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof(attributes);
    if (!calls.getAttributes(handle, &attributes) || attributes.VendorID != vendorId ||
        attributes.ProductID != productId)
        return Step::Next;

    // The preparsed data serves only to read the capabilities.
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!calls.getPreparsedData(handle, &preparsed))
        return Step::Next;
    const NTSTATUS status = calls.getCaps(preparsed, &caps);
    calls.freePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS)
        return Step::Next;

    device = std::move(opened);
    return Step::Found;
}

}  // namespace

CHIDDevice::CHIDDevice()
{
    m_WriteOverlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_ReadOverlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CHIDDevice::~CHIDDevice()
{
    // Every transfer has ended before its call returned: nothing is pending here.
    if (m_hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hDevice);
    if (m_WriteOverlapped.hEvent != nullptr)
        CloseHandle(m_WriteOverlapped.hEvent);
    if (m_ReadOverlapped.hEvent != nullptr)
        CloseHandle(m_ReadOverlapped.hEvent);
}

int CHIDDevice::open(uint32_t vendorId, uint32_t productId, int timeoutMs)
{
    m_iTimeout = timeoutMs;
    const HidWalkCalls& calls = ActiveHidWalkCalls();
    GUID hidGuid{};
    calls.getHidGuid(&hidGuid);

    if (m_hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hDevice);
        m_hDevice = INVALID_HANDLE_VALUE;
    }

    DeviceInfoSet set(calls, calls.getClassDevs(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE)
        return 0;

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!calls.enumInterfaces(set.get(), nullptr, &hidGuid, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }

        // The size query fails by design (no buffer); only the size counts. A
        // size that cannot even hold cbSize says nothing usable about this
        // interface, so it is skipped like one that does not open.
        DWORD required = 0;
        calls.getInterfaceDetail(set.get(), &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[required]());
        if (!block)
            break;
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // An interface that went away since the walk began (a device plugged
        // out meanwhile) has no detail any more; the Tavrin may still follow it.
        if (!calls.getInterfaceDetail(set.get(), &data, detail, required, nullptr, nullptr))
            continue;

        OwnedHandle device;
        HIDP_CAPS caps{};
        if (TryInterface(calls, detail->DevicePath, vendorId, productId, device, caps) == Step::Found) {
            m_iInputReportByteLength = caps.InputReportByteLength;
            m_iOutputReportByteLength = caps.OutputReportByteLength;
            m_hDevice = device.release();
            return 1;
        }
    }
    return 0;
}

bool CHIDDevice::flush()
{
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return false;
    return ActiveHidWalkCalls().flushQueue(m_hDevice) != FALSE;
}

int CHIDDevice::finishTransfer(OVERLAPPED& ov, DWORD startError, bool keepLate)
{
    const DWORD timeout = m_iTimeout > 0 ? static_cast<DWORD>(m_iTimeout) : 0;
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        // No device: nothing started, and the call takes its time-out as a
        // transfer that the device never answers does.
        WaitForSingleObject(ov.hEvent, timeout);
        return -1;
    }
    // A transfer that failed to start never signals its event: a device that
    // is gone (ERROR_DEVICE_NOT_CONNECTED) fails every transfer so, at once.
    if (startError != ERROR_IO_PENDING)
        return -1;

    DWORD transferred = 0;
    // One that ended in time counts only when it ended without error: a write
    // cut off by an unplug, or refused by the device, is a failed write.
    if (WaitForSingleObject(ov.hEvent, timeout) == WAIT_OBJECT_0)
        return GetOverlappedResult(m_hDevice, &ov, &transferred, FALSE) ? kTransferSize : -1;
    // Cancel and wait for the cancellation (or a completion that beat it):
    // only then may the buffer and this record be used again. A report that
    // arrives afterwards stays queued for the next read.
    CancelIoEx(m_hDevice, &ov);
    // A read that completed between the wait's end and the cancel has its
    // report in the buffer now and no longer in the driver's: calling it a
    // time-out would lose that report. A write is a time-out all the same.
    return (GetOverlappedResult(m_hDevice, &ov, &transferred, TRUE) && keepLate) ? kTransferSize : 0;
}

int CHIDDevice::send(const unsigned char* buffer)
{
    ResetEvent(m_WriteOverlapped.hEvent);
    DWORD written = 0;
    if (WriteFile(m_hDevice, buffer, kTransferSize, &written, &m_WriteOverlapped))
        return kTransferSize;
    return finishTransfer(m_WriteOverlapped, GetLastError(), false);
}

int CHIDDevice::receive(unsigned char* buffer)
{
    ZeroMemory(buffer, kTransferSize);
    ResetEvent(m_ReadOverlapped.hEvent);
    DWORD read = 0;
    if (ReadFile(m_hDevice, buffer, kTransferSize, &read, &m_ReadOverlapped))
        return kTransferSize;
    const int count = finishTransfer(m_ReadOverlapped, GetLastError(), true);
    if (count <= 0)
        ZeroMemory(buffer, kTransferSize);
    return count;
}
