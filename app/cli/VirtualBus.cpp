#include "app/cli/VirtualBus.h"

#include <cstdio>

#include "sim/SimLink.h"
#include "sim/SimulatedTavrin.h"

namespace {

std::string PathOf(int number) { return "virtual:" + std::to_string(number); }

std::string SerialOf(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "VT%04d", number);
    return text;
}

// The option's string for device `number`, or `fallback` past the strings given.
std::string StringOf(const std::vector<std::string>& given, int number, const std::string& fallback) {
    return static_cast<std::size_t>(number) <= given.size() ? given[static_cast<std::size_t>(number) - 1] : fallback;
}

}  // namespace

// A SimLink whose device is found only while the bus shows it.
class VirtualBus::Link : public ReportLink {
public:
    Link(VirtualBus& bus, sim::VirtualTavrin& device, bool known, const sim::SimLinkOptions& options)
        : bus_(bus), known_(known), link_(device, options) {}

    bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override {
        link_.setDevicePresent(known_ && bus_.present() && !bus_.options_.noPermission);
        return link_.open(vendorId, productId, timeoutMs);
    }
    bool send(const Report& report) override { return link_.send(report); }
    bool receive(Report& reply) override { return link_.receive(reply); }
    bool discardReply() override { return link_.discardReply(); }
    void discardQueued() override { link_.discardQueued(); }
    void close() override { link_.close(); }

private:
    VirtualBus& bus_;
    bool known_;
    sim::SimLink link_;
};

VirtualBus::VirtualBus(const UpdaterSettings& settings, const VirtualBusOptions& options)
    : settings_(settings), options_(options), created_(std::chrono::steady_clock::now()) {
    const sim::TavrinConfig config = TavrinConfigFor(settings, options.sim);
    for (int number = 1; number <= options.devices; ++number) {
        devices_.push_back(std::make_unique<sim::VirtualTavrin>(config));
        for (const sim::Fault& fault : FaultsForDevice(options.sim, number)) devices_.back()->addFault(fault);
    }
}

VirtualBus::~VirtualBus() = default;

bool VirtualBus::present() const {
    return !options_.sim.absent &&
           std::chrono::steady_clock::now() - created_ >= std::chrono::milliseconds(options_.arriveAfterMs);
}

std::vector<DeviceInfo> VirtualBus::list() {
    std::vector<DeviceInfo> devices;
    if (!present()) return devices;
    for (int number = 1; number <= deviceCount(); ++number) {
        if (!devices_[number - 1]->plugged()) continue;
        DeviceInfo info;
        info.path = PathOf(number);
        info.serial = StringOf(options_.serials, number, SerialOf(number));
        info.manufacturer = StringOf(options_.manufacturers, number, "Daxo");
        info.product = StringOf(options_.products, number, settings_.m_DeviceName + " (virtual)");
        info.permitted = !options_.noPermission;
        devices.push_back(info);
    }
    return devices;
}

int VirtualBus::numberOf(const DeviceInfo& device) const {
    for (int number = 1; number <= deviceCount(); ++number)
        if (device.path == PathOf(number)) return number;
    return 0;
}

std::unique_ptr<ReportLink> VirtualBus::linkTo(const DeviceInfo* device) {
    const int number = device != nullptr ? numberOf(*device) : 1;
    sim::SimLinkOptions options;
    options.vendorId = settings_.m_iVID;
    options.productId = settings_.m_iPID;
    options.timeout = sim::TimeoutMeaning::ReceiveEmpty;  // as the macOS program meets a silent device
    options.time = sim::TimeSource::Real;
    return std::make_unique<Link>(*this, *devices_.at(static_cast<std::size_t>(number > 0 ? number - 1 : 0)),
                                  number > 0, options);
}

bool VirtualBus::describe(const DeviceInfo& device, std::string& line) {
    const int number = numberOf(device);
    if (number == 0 || image_ == nullptr) return false;
    const sim::VirtualTavrin& tavrin = *devices_[number - 1];
    if (tavrin.received().empty()) {
        line = "Simulated device: received nothing, flash untouched";
        return true;
    }
    FlashMatchesImage(tavrin.flash(), tavrin.config().flashStart, *image_, settings_, line);
    return true;
}
