#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/pipe/PipeTavrin.h"

// A virtual Tavrin for DaxoUpdaterWin, served through a named pipe and found by
// the program's own device walk: while the service lives, every walk presents
// one HID interface whose path is the pipe, with the configured vendor and
// product id (none while the device is absent). One at a time.
class VirtualTavrinService {
public:
    VirtualTavrinService(const sim::TavrinConfig& config, bool present, uint32_t vendorId, uint32_t productId);
    // Puts the system's device walk back, then stops the device.
    ~VirtualTavrinService();
    VirtualTavrinService(const VirtualTavrinService&) = delete;
    VirtualTavrinService& operator=(const VirtualTavrinService&) = delete;

    const std::wstring& path() const { return m_Pipe.path(); }
    bool present() const { return m_bPresent; }
    uint16_t vendorId() const { return m_VendorId; }
    uint16_t productId() const { return m_ProductId; }

private:
    PipeTavrin m_Pipe;
    bool m_bPresent;
    uint16_t m_VendorId;
    uint16_t m_ProductId;
};

// Reads the environment variable DAXO_VIRTUAL_TAVRIN. Unset: true, and no
// service (the program walks the system's HID devices). A value that
// ParseSimOptionText reads: true, with `service` serving the virtual Tavrin the
// starter plans for the program's own document. Otherwise false, with
// `problem` naming it.
[[nodiscard]] bool StartVirtualTavrin(std::unique_ptr<VirtualTavrinService>& service, std::wstring& problem);
