#include "hid/win/WinReportLink.h"

#include <algorithm>
#include <array>

bool WinReportLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs)
{
    return device_.open(vendorId, productId, timeoutMs);
}

bool WinReportLink::send(const Report& report)
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    std::copy(report.begin(), report.end(), buffer.begin() + 1);
    return device_.writeReport(buffer.data());
}

bool WinReportLink::discardReply()
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    if (!device_.readReport(buffer.data()))
        return false;
    return std::any_of(buffer.begin() + 1, buffer.end(), [](unsigned char b) { return b != 0; });
}

void WinReportLink::discardQueued()
{
    device_.flushQueue();
}

bool WinReportLink::receive(Report& reply)
{
    std::array<unsigned char, CHIDDevice::kTransferSize> buffer{};
    if (!device_.readReport(buffer.data()))
        return false;
    std::copy(buffer.begin() + 1, buffer.end(), reply.begin());
    return true;
}
