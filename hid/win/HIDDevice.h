#pragma once

#include <windows.h>

#include <cstdint>

// The Windows program's handle to the target device: at most one opened HID
// device, moved 33-byte reports at a time with overlapped I/O. The platform layer
// under WinReportLink (the engine's one link contract); its calls and counts
// agree with the macOS program's CHIDDevice where the platforms allow: open
// gives the number of devices opened, send and receive the bytes moved, 0 for
// a transfer that timed out and -1 for one that failed.
//
// Transfer buffer (kTransferSize bytes): byte 0 is the report id (0 in every
// write, not examined after a read), bytes 1..32 the payload.
//
// One instance lives as long as the dialog. Connect's worker thread opens it and
// runs the handshake; the update's worker thread then transfers through it.
// Used by one thread at a time (each worker has ended before the next starts):
// there is no lock.
class CHIDDevice {
public:
    static constexpr int kTransferSize = 33;
    static constexpr int kDefaultTimeoutMs = 5000;

    // No device; report lengths 0; two auto-reset events, not signalled; time-out 5000 ms.
    CHIDDevice();
    // Releases the device handle and both events.
    virtual ~CHIDDevice();
    CHIDDevice(const CHIDDevice&) = delete;
    CHIDDevice& operator=(const CHIDDevice&) = delete;

    // Stores `timeoutMs` (also when the open fails), closes the device held so
    // far, and opens the first present HID interface, in enumeration order, that
    // opens for reading and writing, has these ids and yields its capabilities.
    // Returns 1 when that device is now the instance's; 0 leaves no device.
    [[nodiscard]] int open(uint32_t vendorId, uint32_t productId, int timeoutMs);

    // Writes the 33 bytes at `buffer`: kTransferSize when the write completed
    // without error within the time-out. -1 at once when the device is gone
    // (the write fails to start, or ends in an error). 0 after the full time-out
    // when it is still pending: it is cancelled, and the cancellation awaited,
    // before the call returns, so the system no longer reads `buffer` and
    // nothing of it is sent later. -1 after the full time-out when there is no
    // device (the write never starts).
    [[nodiscard]] int send(const unsigned char* buffer);

    // Clears the 33 bytes at `buffer` and reads one report into them:
    // kTransferSize when the read completed without error within the time-out.
    // Otherwise the buffer is all zero: -1 at once when the device is gone, 0
    // after the full time-out (-1 then when there is no device). A report that
    // arrives after a read timed out is kept by the system for the next read.
    [[nodiscard]] int receive(unsigned char* buffer);

    // Drops every input report the system holds for the handle (HidD_FlushQueue):
    // the class driver keeps a ring of them per handle, so a reply that came after
    // its read gave up would otherwise be read by whatever reads next. False when
    // there is no device or the flush failed.
    bool flush();

    bool isOpen() const { return m_hDevice != INVALID_HANDLE_VALUE; }
    // HIDP_CAPS lengths of the opened device; recorded, used by no transfer.
    int inputReportByteLength() const { return m_iInputReportByteLength; }
    int outputReportByteLength() const { return m_iOutputReportByteLength; }
    int timeoutMs() const { return m_iTimeout; }

private:
    // Ends the transfer that `ov` started when its start call did not complete
    // it (`startError`: that call's last error), with send's and receive's
    // counts. One that failed to start fails at once; a pending one is awaited,
    // and when the time-out runs out it is cancelled and the cancellation
    // awaited, so the system never touches a buffer the caller has moved on
    // from. `keepLate`: whether one that completed before its cancellation counts.
    int finishTransfer(OVERLAPPED& ov, DWORD startError, bool keepLate);

    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    int32_t m_iInputReportByteLength = 0;
    int32_t m_iOutputReportByteLength = 0;
    OVERLAPPED m_WriteOverlapped{};
    OVERLAPPED m_ReadOverlapped{};
    int32_t m_iTimeout = kDefaultTimeoutMs;
};
