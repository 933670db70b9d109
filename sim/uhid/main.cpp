// virtual-tavrin --uhid: virtual Tavrins behind the kernel's HID stack, through
// /dev/uhid, for the programs to meet as they meet a USB Tavrin. Lives until
// Ctrl-C or until every device is unplugged, then says what each one's flash holds.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "core/config/NamedFiles.h"
#include "core/config/ShippedConfig.h"
#include "core/image/BinBuffer.h"
#include "sim/SimOptions.h"
#include "sim/SimulatedTavrin.h"
#include "sim/TavrinStarter.h"
#include "sim/uhid/UhidTavrin.h"

namespace {

// Main returns kExitUsage for whatever it rejects before the first device is made, and
// kExitFailure once making a device or writing the reports fails.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: virtual-tavrin --uhid [--config FILE] [--image FILE] [--received FILE] [--sim-devices N] [SIM OPTIONS]\n";

// What the kernel keeps of a uhid device's strings, with their ending NUL: the
// serial (uniq) and the name, made of the manufacturer and the product.
constexpr std::size_t kUniqBytes = 64;
constexpr std::size_t kNameBytes = 128;

const char kHelp[] =
    "usage: virtual-tavrin --uhid [--config FILE] [--image FILE] [--received FILE] [--sim-devices N] [SIM OPTIONS]\n"
    "\n"
    "Serves virtual Tavrins in their upgrade mode as kernel HID devices through /dev/uhid\n"
    "(root, and a kernel with the uhid module): the kernel gives each a hidraw node, where\n"
    "daxo-updater and the other programs find it as they find a USB Tavrin. Prints each\n"
    "node once it is there; runs until Ctrl-C or until every device is unplugged, then\n"
    "prints what each device's flash holds.\n"
    "\n"
    "  --uhid              serve the devices through /dev/uhid\n"
    "  --config FILE       the UpdaterInfo document that shapes the devices (ids, flash);\n"
    "                      default: the shipped one\n"
    "  --image FILE        the image the flash is compared with at the end\n"
    "  --received FILE     at the end, the reports each device received (the last run's\n"
    "                      at least), in hex, a line each (with several devices, the\n"
    "                      node first); a regular file, not a symbolic link, made with\n"
    "                      mode 0600 when it is not there, or one this option wrote\n"
    "  --sim-devices N     N devices (1 to 64), serials VT0001 on\n"
    "  --sim-serial SERIAL a device's serial number (at most 63 bytes), repeatable:\n"
    "                      the first for device 1, the next for device 2\n"
    "  --sim-manufacturer TEXT, --sim-product TEXT\n"
    "                      its manufacturer and product, in the same way (default Daxo\n"
    "                      and NAME (virtual)); the kernel names the device by both,\n"
    "                      at most 127 bytes with the space between them\n"
    "  --sim-latency MS    reply latency, kept as a frame clock\n"
    "  --sim-version MAJOR.MINOR\n"
    "                      the firmware version before the update\n"
    "  --sim-not-upgrade   the devices refuse the start code\n"
    "  --sim-fault KIND@TARGET[xN][@DEVICE]\n"
    "                      KIND refuse, drop, late, wrong, garbage, unplug; TARGET start,\n"
    "                      erase, data:K, version, end; DEVICE one device, from 1\n";

// Set by the signal handler and polled by the loops in main; volatile sig_atomic_t is the type a
// handler may portably write.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// For mistakes in the options: the usage line follows the reason. Fail below prints the reason
// alone, for files, the kernel and the configuration.
void Refuse(const std::string& reason) {
    std::fprintf(stderr, "virtual-tavrin: %s\n", reason.c_str());
    std::fputs(kUsage, stderr);
    std::fputs("Try 'virtual-tavrin --help' for more.\n", stderr);
}

void Fail(const std::string& reason) { std::fprintf(stderr, "virtual-tavrin: %s\n", reason.c_str()); }

// What Parse gathers. An empty path means the option was not given, or was given an empty value.
struct Options {
    bool uhid = false;
    bool help = false;
    std::string configPath;
    std::string imagePath;
    std::string receivedPath;
    TavrinRequest tavrins;
};

// Takes both "--name value" and "--name=value" and stops at the first mistake, with the reason in
// `error`. --help does not end the scan, so a bad option after it is still refused. On false, `o`
// may be partly filled.
bool Parse(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        const std::size_t eq = arg.find('=');
        // Splits at the first '=', so "--config=a=b" gives the value "a=b". hasValue is kept apart
        // from the text so that "--config=" counts as an empty value and does not swallow the next
        // argument.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        const SimOptionSpec* sim = FindSimOption(arg);
        // Settled before the branches below, so that the missing-value and unwanted-value errors
        // are raised in one place for all options. An unknown option counts as taking no value.
        const bool takesValue = arg == "--config" || arg == "--image" || arg == "--received" || IsDeviceOption(arg) ||
                                (sim != nullptr && sim->takesValue);
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                error = "option " + arg + " wants a value";
                return false;
            }
            // The next argument is taken as it is, even when it starts with dashes.
            value = argv[++i];
        } else if (!takesValue && hasValue) {
            error = "option " + arg + " takes no value";
            return false;
        }
        if (arg == "--uhid") {
            o.uhid = true;
        } else if (arg == "--help") {
            o.help = true;
        } else if (arg == "--config") {
            o.configPath = value;
        } else if (arg == "--image") {
            o.imagePath = value;
        } else if (arg == "--received") {
            // Must come before the general device-option branch. 63 bytes pass and 64 are refused,
            // since the ending NUL needs a place; UhidTavrin would otherwise cut the serial short
            // silently.
            o.receivedPath = value;
        } else if (arg == "--sim-serial" && value.size() >= kUniqBytes) {
            error = "--sim-serial wants at most " + std::to_string(kUniqBytes - 1) +
                    " bytes, as the kernel keeps no more, not " + std::to_string(value.size());
            return false;
        } else if (IsDeviceOption(arg)) {
            if (!ApplyDeviceOption(arg, value, o.tavrins, error)) return false;
        } else if (arg == "--sim-absent") {
            error = "option --sim-absent makes no device to serve";
            return false;
        } else if (sim != nullptr) {
            if (!ApplySimOption(arg, value, o.tavrins.sim, error)) return false;
        } else if (arg.compare(0, 1, "-") == 0) {
            // A lone "-" ends up here too, while an empty argument counts as unexpected below.
            error = "unknown option " + arg;
            return false;
        } else {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
    }
    const int devices = o.tavrins.devices;
    // Checked only after the loop, because the number of devices may be given after the options
    // that refer to a device.
    DeviceMismatch mismatch;
    if (FindDeviceMismatch(o.tavrins, mismatch)) {
        const std::string count = devices == 1 ? "is 1" : "are " + std::to_string(devices);
        // mismatch.count is a device number or a number of uses, depending on namesDevice. With
        // two devices the text ends "names device 3, but there are 2" or "is given 3 times, but
        // there are 2 devices".
        error = std::string(mismatch.option) +
                (mismatch.namesDevice ? " names device " + std::to_string(mismatch.count) + ", but there " + count
                                      : " is given " + std::to_string(mismatch.count) + " times, but there " + count +
                                            (devices == 1 ? " device" : " devices"));
        return false;
    }
    if (!o.help && !o.uhid) {
        error = "say --uhid: the devices are served through /dev/uhid";
        return false;
    }
    return true;
}

// An open file's descriptor, closed with its holder.
struct FileDescriptor {
    // -1 means nothing to close. Code that closes the descriptor or hands it on must set this back
    // to -1, or the destructor closes it a second time.
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

// A file of received reports as Main writes it: lines of 64 hex digits, each
// after a node's path and a space when there were several devices. An empty
// file is one too.
bool HoldsReportsOnly(int fd) {
    // The stream gets a duplicate, so fclose below leaves the caller's descriptor open. If dup
    // fails, fdopen is given -1 and fails as well, and the file is refused.
    FILE* file = fdopen(dup(fd), "r");
    if (file == nullptr) return false;
    bool reports = true;
    std::string line;
    // Reads a character at a time and gives up at the 129th of a line, so a large foreign file
    // without line breaks is never gathered in memory. A line written by main fits:
    // "/dev/hidraw12", a space and 64 digits make 78.
    for (int c; reports && (c = std::fgetc(file)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            reports = line.size() <= 128;
            continue;
        }
        // The digits are whatever follows the last space. With no space the whole line must be
        // digits; with one, the line must start with "/dev/". A blank line fails on its length.
        const std::size_t space = line.rfind(' ');
        const std::string hex = space == std::string::npos ? line : line.substr(space + 1);
        const bool node = space == std::string::npos || line.compare(0, 5, "/dev/") == 0;
        // Lower case only, as main's %02x prints them. Changing either side makes the program
        // refuse its own files.
        reports = node && hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
        line.clear();
    }
    // Text left in `line` means the last line has no newline, so the file is refused. ferror tells
    // a failed read from the real end of the file.
    reports = reports && line.empty() && !std::ferror(file);
    std::fclose(file);
    // The duplicate shared the offset: the reports are written from the start.
    return lseek(fd, 0, SEEK_SET) == 0 && reports;
}

// Reads the named configuration, or the built-in one when no path was given. The messages gathered
// in `log` are shown only when the configuration can't be used, so a successful load prints none
// of them.
bool LoadSettings(const Options& o, UpdaterSettings& settings) {
    CollectingLog log;
    bool ok;
    if (o.configPath.empty()) {
        ok = ReadUpdaterInfo(reinterpret_cast<const char*>(kShippedUpdaterInfo), kShippedUpdaterInfoSize, settings,
                             log);
    } else {
        std::string problem;
        const NamedConfig read = ReadNamedUpdaterInfo(o.configPath, settings, log, problem);
        // Unusable comes with its own explanation in `problem`, so it returns here and skips the
        // general message at the end.
        if (read == NamedConfig::Unusable) {
            for (const std::string& line : log.lines) std::fprintf(stderr, "%s\n", line.c_str());
            Fail(problem);
            return false;
        }
        ok = read == NamedConfig::Read;
    }
    if (!ok) {
        for (const std::string& line : log.lines) std::fprintf(stderr, "%s\n", line.c_str());
        Fail("can't use the configuration " + (o.configPath.empty() ? std::string("(shipped)") : o.configPath));
    }
    return ok;
}

// What the device's flash holds, as the command line's --simulate says it.
std::string Summary(const sim::UhidTavrin& tavrin, const CBinBuffer* image, const UpdaterSettings& settings) {
    const sim::VirtualTavrin& device = tavrin.device();
    // Comes before the image comparison: a device nobody wrote to is reported as untouched, not as
    // a mismatch.
    if (device.receivedCount() == 0) return "Simulated device: received nothing, flash untouched";
    std::string line;
    if (image != nullptr) {
        // Called for the text it puts in `line`. Its result is dropped, so the outcome of the
        // comparison does not affect the exit code.
        FlashMatchesImage(device.flash(), device.config().flashStart, *image, settings, line);
        return line;
    }
    return "Simulated device: received " + std::to_string(device.receivedCount()) + " reports";
}

// Serves the live devices: waits for the kernel's events up to `waitMs` (-1:
// until the next reply is due or an event comes) and sends the replies due.
// False when no device is left (every one unplugged) or polling fails.
bool ServeFor(std::vector<std::unique_ptr<sim::UhidTavrin>>& devices, int waitMs) {
    // fds and owners run in parallel: owners[i] is the device behind fds[i]. Destroyed devices are
    // skipped, so these indexes need not match those of `devices`. Both are rebuilt on each call
    // because a device can go away in any round.
    std::vector<pollfd> fds;
    std::vector<sim::UhidTavrin*> owners;
    auto next = sim::UhidTavrin::Clock::time_point::max();
    for (auto& d : devices) {
        if (!d->alive()) continue;
        fds.push_back({d->fd(), POLLIN, 0});
        owners.push_back(d.get());
        next = std::min(next, d->nextDue());
    }
    if (fds.empty()) return false;
    if (next != sim::UhidTavrin::Clock::time_point::max()) {
        // With 1 microsecond left the wait is 1 ms, with 1001 it is 2 ms, and a reply already
        // overdue gives 0, which makes poll return at once.
        const auto left = next - sim::UhidTavrin::Clock::now();
        // Rounded up: a reply is never sent before its time.
        const int dueMs = static_cast<int>(std::max<long long>(
            0, (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000));
        // A negative waitMs means no limit, and std::min would choose it over the due time,
        // leaving the reply waiting for some other event. With a limit of 10 and a reply due in 3,
        // the wait is 3.
        waitMs = waitMs < 0 ? dueMs : std::min(waitMs, dueMs);
    }
    const int ready = poll(fds.data(), fds.size(), waitMs);
    // A signal that interrupts poll is no failure: the function goes on and returns true, and the
    // caller's loop then sees g_stop.
    if (ready < 0 && errno != EINTR) {
        Fail("poll failed");
        return false;
    }
    // Events are looked at only when poll reported some; after a time-out or a signal this loop is
    // skipped. Trouble on one descriptor ends that device alone and the others go on. An unplug
    // fault destroys the device inside serve(), which still returns true.
    for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
            owners[i]->destroy();
        else if ((fds[i].revents & POLLIN) && !owners[i]->serve())
            owners[i]->destroy();
    }
    // Runs after every wait, whatever ended it, so replies whose time came while events were
    // served leave in the same round. A destroyed device sends nothing.
    for (auto& d : devices) d->sendDue();
    // Still true when the last device went away in this round; the next call finds no descriptor
    // and returns false.
    return true;
}

}  // namespace

// Options, configuration, image, names and report file are all checked before the first kernel
// device is made. The devices are then made one at a time and served until the end, and the
// summaries and reports are written after they have been destroyed.
int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!Parse(argc, argv, options, error)) {
        Refuse(error);
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    UpdaterSettings settings;
    if (!LoadSettings(options, settings)) return kExitUsage;
    std::vector<TavrinPlan> plans;
    if (PlanTavrins(settings, options.tavrins, plans) != TavrinStart::Planned) {
        Fail("can't serve this configuration: its sections reach past the 24-bit flash addresses");
        return kExitUsage;
    }
    // Stays null without --image, which Summary takes as having nothing to compare with.
    std::unique_ptr<CBinBuffer> image;
    if (!options.imagePath.empty()) {
        image = std::make_unique<CBinBuffer>();
        std::string reason;
        if (!image->Load(options.imagePath.c_str(), reason)) {
            Fail("can't open the image " + options.imagePath + ": " + reason);
            return kExitUsage;
        }
    }
    std::vector<sim::UhidIdentity> identities;
    for (const TavrinPlan& plan : plans) {
        // The values follow UhidIdentity's field order, and swapped strings would still compile.
        // The last is the phys that findNode looks for: process 4321 gives its second device
        // "virtual-tavrin-4321/2", so programs running side by side don't take each other's nodes.
        const sim::UhidIdentity identity{plan.vendorId, plan.productId, plan.serial, plan.manufacturer, plan.product,
                                         "virtual-tavrin-" + std::to_string(getpid()) + "/" +
                                             std::to_string(plan.number)};
        // With the manufacturer "Daxo", a product of 122 bytes gives 4 + 1 + 122 = 127 and passes;
        // one of 123 is refused.
        const std::size_t name = identity.manufacturer.size() + 1 + identity.product.size();
        if (name >= kNameBytes) {
            Refuse("device " + std::to_string(plan.number) + "'s manufacturer and product come to " +
                   std::to_string(name) + " bytes with the space between them, more than the " +
                   std::to_string(kNameBytes - 1) + " the kernel keeps");
            return kExitUsage;
        }
        identities.push_back(identity);
    }
    // Opened before any device is made, so that a file refused costs no run;
    // emptied only when the reports are written, and only when it is one this
    // program wrote (or empty): never another file that happens to be there.
    FileDescriptor received;
    if (!options.receivedPath.empty()) {
        std::string reason;
        received.fd = OpenOutputFile(options.receivedPath, false, reason, true);
        if (received.fd >= 0 && !HoldsReportsOnly(received.fd)) {
            reason = "it holds more than the reports of an earlier run; remove it first";
            // Closed and reset so that this case shares the message below with a failed open, and
            // the holder does not close the descriptor again.
            close(received.fd);
            received.fd = -1;
        }
        if (received.fd < 0) {
            Fail("can't write " + options.receivedPath + ": " + reason);
            return kExitUsage;
        }
    }

    // Ctrl-C and SIGTERM only set g_stop, so the devices are still destroyed and their flash
    // reported before the program ends.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // If whoever reads the output has gone, printing fails with an error instead of killing the
    // program before the reports are written.
    signal(SIGPIPE, SIG_IGN);

    // Held by pointer because a UhidTavrin can't be copied or moved. On an early return the
    // vector's destructor removes the kernel devices made so far.
    std::vector<std::unique_ptr<sim::UhidTavrin>> devices;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        auto tavrin = std::make_unique<sim::UhidTavrin>(plans[i].config, identities[i]);
        if (!tavrin->create(error)) {
            Fail(error);
            return kExitFailure;
        }
        devices.push_back(std::move(tavrin));
        // The kernel may ask the devices made so far while it makes this one's
        // node: they are served meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // findNode looks only once, so it alternates with short rounds of serving. Each device
        // gets 20 seconds of its own.
        while (!devices.back()->findNode()) {
            if (g_stop || std::chrono::steady_clock::now() > deadline) {
                Fail("the kernel made no hidraw node for the virtual device (is hid-generic loaded?)");
                return kExitFailure;
            }
            ServeFor(devices, 10);
        }
        std::printf("Virtual Tavrin on %s\n", devices.back()->node().c_str());
        // Output to a pipe is buffered in blocks; without the flush, a script waiting for the
        // node's path would not see it while the devices run.
        std::fflush(stdout);
    }

    // Waits without a limit of its own; it ends on a signal, when no device is alive, or when
    // polling fails.
    while (!g_stop && ServeFor(devices, -1)) {
    }

    // Harmless for a device already unplugged. Only the kernel side goes: the flash, the received
    // reports and the node's path stay in the object for the output below.
    for (auto& d : devices) d->destroy();
    for (auto& d : devices) {
        const std::string line = Summary(*d, image.get(), settings);
        if (devices.size() == 1)
            std::printf("%s\n", line.c_str());
        else
            std::printf("%s: %s\n", d->node().c_str(), line.c_str());
    }
    std::fflush(stdout);
    if (received.fd >= 0) {
        // Opening a descriptor with fdopen in mode "w" does not empty the file, so it is cut here;
        // otherwise a shorter run would leave old lines at its end. Writing starts at offset 0,
        // where HoldsReportsOnly left it.
        FILE* out = ftruncate(received.fd, 0) == 0 ? fdopen(received.fd, "w") : nullptr;
        if (out == nullptr) {
            Fail("can't write " + options.receivedPath);
            return kExitFailure;
        }
        received.fd = -1;  // the stream's now
        // Writes the form HoldsReportsOnly accepts, so that the next run can use the same file.
        // Change the two together.
        for (auto& d : devices) {
            for (const sim::Packet& packet : d->device().received()) {
                if (devices.size() > 1) std::fprintf(out, "%s ", d->node().c_str());
                // Two digits for each byte, so 5 becomes "05" and the digit count depends only on
                // the packet's length.
                for (unsigned char byte : packet) std::fprintf(out, "%02x", byte);
                std::fputc('\n', out);
            }
        }
        // Buffered output may reach the file only now, so a full disk can first show up here.
        if (std::fclose(out) != 0) {
            Fail("can't write " + options.receivedPath);
            return kExitFailure;
        }
    }
    return kExitOk;
}
