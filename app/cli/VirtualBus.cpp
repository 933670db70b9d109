/*
 * Simulates a bus of devices that come and go on a timetable. Each arrival of a device has a
 * number counted from 1, computed from the clock on each query, and 0 means it is not there. A
 * link remembers the number it opened and reports the device gone once the current number differs.
 * The list and the links share two records per device, the connection lost during a transfer and
 * the one last opened, besides a mutex that keeps transfers apart from halt() and describe().
 */
#include "app/cli/VirtualBus.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/SimLink.h"
#include "sim/SimulatedTavrin.h"

namespace {

std::string PathOf(int number) { return "virtual:" + std::to_string(number); }

// A device's connection as the bus names it: its path and the count of its arrivals.
std::string ConnectionName(int number, int connection) { return PathOf(number) + "#" + std::to_string(connection); }

}  // namespace

// A SimLink whose device is found only while the bus shows it, and is gone
// for it once the connection it opened has left.
class VirtualBus::Link : public DeviceLink {
public:
    Link(VirtualBus& bus, int number, sim::VirtualTavrin& device, const sim::SimLinkOptions& options,
         std::string chosenConnection)
        : bus_(bus), number_(number), device_(device), link_(device, options),
          chosenConnection_(std::move(chosenConnection)) {}

    bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override {
        // Number 0, a device the bus does not know, gets connection 0; the test below then stops
        // at its first term, before it would index unplugged_ with -1.
        connection_ = number_ > 0 ? bus_.connectionNow(number_) : 0;
        strangerMatch_ = DeviceMatch::Same;
        bool there = connection_ > 0 && bus_.present() && !bus_.options_.noPermission &&
                     bus_.unplugged_[number_ - 1] != connection_;
        // Plugged in again since it was chosen: another connection, opened for nothing.
        if (there && !chosenConnection_.empty() && ConnectionName(number_, connection_) != chosenConnection_) {
            // Keeps the ids, serial and connection now at this path, so that stranger() can tell
            // the caller afterwards why the open failed.
            const TavrinPlan& plan = bus_.plans_[static_cast<std::size_t>(number_) - 1];
            stranger_ = {bus_.settings_.m_iVID, bus_.settings_.m_iPID, plan.serial,
                         ConnectionName(number_, connection_)};
            strangerMatch_ = DeviceMatch::OtherConnection;
            there = false;
        }
        // The first open of a new connection finds the device as it powers up.
        if (there && bus_.pluggedIn_[number_ - 1].exchange(connection_) != connection_) device_.reconnect();
        link_.setDevicePresent(there);
        return link_.open(vendorId, productId, timeoutMs);
    }
    LinkResult send(const Report& report) override {
        // Tested before the lock is taken: waitForGood() never returns, and a thread parked there
        // with the mutex held would block halt() and describe().
        if (bus_.halted_) bus_.waitForGood();
        if (!stillThere()) return LinkResult::DeviceGone;
        const std::lock_guard<std::mutex> lock(busy());
        const LinkResult sent = link_.send(report);
        // The simulated device can drop off during a transfer, apart from the timetable. Recording
        // the connection number hides it from list() and open() until a later arrival gives it a
        // higher number.
        if (connection_ > 0 && !device_.plugged()) bus_.unplugged_[number_ - 1] = connection_;
        return sent;
    }
    // A device that leaves while the receive waits takes its reply with it.
    LinkResult receive(Report& reply) override {
        if (bus_.halted_) bus_.waitForGood();
        if (!stillThere()) return LinkResult::DeviceGone;
        const std::lock_guard<std::mutex> lock(busy());
        const LinkResult received = link_.receive(reply);
        return stillThere() ? received : LinkResult::DeviceGone;
    }
    LinkResult discardReply() override { return stillThere() ? link_.discardReply() : LinkResult::DeviceGone; }
    void discardQueued() override { link_.discardQueued(); }
    void close() override { link_.close(); }
    DeviceMatch stranger(OpenedDevice& found) const override {
        found = stranger_;
        return strangerMatch_;
    }

private:
    // A link with number 0 borrows the first slot, which exists even for an empty bus because the
    // arrays have at least one element.
    std::mutex& busy() { return bus_.busy_[number_ > 0 ? number_ - 1 : 0]; }
    // With connection 0 nothing was opened, so the answer is left to link_, which was told at open
    // that no device is present.
    bool stillThere() const { return connection_ == 0 || bus_.connectionNow(number_) == connection_; }

    VirtualBus& bus_;
    int number_;  // 0: no device of the bus
    sim::VirtualTavrin& device_;
    sim::SimLink link_;
    int connection_ = 0;  // the one it opened
    std::string chosenConnection_;  // empty: whichever is there
    DeviceMatch strangerMatch_ = DeviceMatch::Same;
    OpenedDevice stranger_;
};

VirtualBus::VirtualBus(const UpdaterSettings& settings, std::vector<TavrinPlan> plans,
                       const VirtualBusOptions& options)
    : settings_(settings),
      plans_(std::move(plans)),
      options_(options),
      created_(std::chrono::steady_clock::now()),
      unplugged_(new std::atomic<int>[std::max<std::size_t>(plans_.size(), 1)]),
      pluggedIn_(new std::atomic<int>[std::max<std::size_t>(plans_.size(), 1)]),
      busy_(new std::mutex[std::max<std::size_t>(plans_.size(), 1)]) {
    // The lists are filled in plan order but read by number - 1 elsewhere, so plans must be
    // numbered 1, 2, 3 and so on, in order.
    for (const TavrinPlan& plan : plans_) {
        const int number = plan.number;
        devices_.push_back(std::make_unique<sim::VirtualTavrin>(plan.config));
        std::vector<Plug> plugs;
        for (const VirtualPlug& plug : options.plugs)
            if (plug.device == 0 || plug.device == number) plugs.push_back({plug.atMs, plug.arrives});
        // Stable, so events given for the same millisecond keep the order they were given in;
        // connectionNow() applies them one after another.
        std::stable_sort(plugs.begin(), plugs.end(), [](const Plug& a, const Plug& b) { return a.atMs < b.atMs; });
        plugs_.push_back(std::move(plugs));
        // Connections count from 1, so 0 marks none as lost. pluggedIn_ starts at 1 so that
        // opening the first connection does not count as a reconnect.
        unplugged_[number - 1] = 0;
        pluggedIn_[number - 1] = 1;
    }
}

VirtualBus::~VirtualBus() = default;

bool VirtualBus::present() const {
    return !options_.absent &&
           std::chrono::steady_clock::now() - created_ >= std::chrono::milliseconds(options_.arriveAfterMs);
}

// Replays the timetable up to now. A device whose first event is an arrival starts absent, any
// other starts present as connection 1. With a departure at 1000 ms and an arrival at 2000 ms, the
// result is 1 at 500 ms, 0 at 1500 ms and 2 at 2500 ms. An arrival while it is already there
// starts no new connection.
int VirtualBus::connectionNow(int number) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created_).count();
    const std::vector<Plug>& plugs = plugs_[static_cast<std::size_t>(number) - 1];
    bool there = plugs.empty() || !plugs.front().arrives;
    int connections = there ? 1 : 0;
    for (const Plug& plug : plugs) {
        if (plug.atMs > ms) break;
        if (plug.arrives && !there) ++connections;
        there = plug.arrives;
    }
    return there ? connections : 0;
}

std::vector<DeviceInfo> VirtualBus::list() {
    std::vector<DeviceInfo> devices;
    if (!present()) return devices;
    for (int number = 1; number <= deviceCount(); ++number) {
        const int connection = connectionNow(number);
        // Skips a device that is away by the timetable, and one whose present connection was lost
        // during a transfer.
        if (connection == 0 || unplugged_[number - 1] == connection) continue;
        const TavrinPlan& plan = plans_[static_cast<std::size_t>(number) - 1];
        DeviceInfo info;
        info.path = PathOf(number);
        info.serial = plan.serial;
        info.manufacturer = plan.manufacturer;
        info.product = plan.product;
        info.permitted = !options_.noPermission;
        info.connection = ConnectionName(number, connection);
        devices.push_back(info);
    }
    return devices;
}

int VirtualBus::numberOf(const DeviceInfo& device) const {
    for (int number = 1; number <= deviceCount(); ++number)
        if (device.path == PathOf(number)) return number;
    // 0 is free to mean an unknown path, since devices are numbered from 1.
    return 0;
}

std::unique_ptr<DeviceLink> VirtualBus::linkTo(const DeviceInfo* device) {
    // With no device named, the link goes to the first one.
    const int number = device != nullptr ? numberOf(*device) : 1;
    sim::SimLinkOptions options;
    options.vendorId = settings_.m_iVID;
    options.productId = settings_.m_iPID;
    options.gone = sim::GoneDevice::FailsAtOnce;  // as hidapi meets a device pulled out
    options.time = sim::TimeSource::Real;
    // A link needs some device to refer to, so an unknown one gets the first, which its number 0
    // keeps it from ever opening. An empty connection name accepts whichever connection is there
    // at open.
    return std::make_unique<Link>(*this, number, *devices_.at(static_cast<std::size_t>(number > 0 ? number - 1 : 0)),
                                  options, device != nullptr ? device->connection : std::string());
}

void VirtualBus::halt() {
    // Set before the locks are taken, so that a transfer beginning after this loop has passed its
    // device finds the flag and parks.
    halted_ = true;
    // A link that took its device's lock before the flag was set ends its transfer.
    for (int i = 0; i < deviceCount(); ++i) {
        const std::lock_guard<std::mutex> lock(busy_[i]);
    }
}

void VirtualBus::waitForGood() {
    // Taking the lock again would let a run go on writing after the program
    // said what its device holds; a link's thread ends with the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool VirtualBus::describe(const DeviceInfo& device, std::string& line) {
    const int number = numberOf(device);
    // Without an image there is nothing to compare the flash with; `line` is left as it was.
    if (number == 0 || image_ == nullptr) return false;
    const sim::VirtualTavrin& tavrin = *devices_[number - 1];
    // Held while the flash is read, so that no send changes it halfway through the comparison.
    const std::lock_guard<std::mutex> lock(busy_[number - 1]);
    if (tavrin.receivedCount() == 0) {
        line = "Simulated device: received nothing, flash untouched";
        return true;
    }
    FlashMatchesImage(tavrin.flash(), tavrin.config().flashStart, *image_, settings_, line);
    return true;
}
