/*
 * Moves reports between the engine's form and the device's 33-byte buffers, which carry a report
 * id in front, and turns each transfer's count into a link result.
 */
#include "hid/win/WinReportLink.h"

#include <algorithm>
#include <array>

bool WinReportLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs)
{
    return device_.open(vendorId, productId, timeoutMs) > 0;
}

LinkResult WinReportLink::resultOf(int count) const
{
    // An unplugged device keeps its handle until the next open, so its -1 becomes IoError;
    // DeviceGone needs no handle at all.
    return ResultOfCount(count, device_.isOpen() ? LinkResult::IoError : LinkResult::DeviceGone);
}

LinkResult WinReportLink::send(const Report& report)
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    std::copy(report.begin(), report.end(), buffer.begin() + 1);
    return resultOf(device_.send(buffer.data()));
}

LinkResult WinReportLink::receive(Report& reply)
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    const LinkResult result = resultOf(device_.receive(buffer.data()));
    // On a time-out or failure, reply keeps its previous contents.
    if (result == LinkResult::Done)
        std::copy(buffer.begin() + 1, buffer.end(), reply.begin());
    return result;
}

LinkResult WinReportLink::discardReply()
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    return resultOf(device_.receive(buffer.data()));
}

void WinReportLink::discardQueued()
{
    device_.flush();
}
