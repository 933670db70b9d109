#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The device side of the updater protocol: a Tavrin in its upgrade mode, with
// flash, and faults a test can script. Transport-neutral: it takes one 32-byte
// command and yields the replies it sends, each with a delay; adapters put it
// behind an engine link, the virtual HID bus or a named pipe.
// Not thread-safe: an adapter that serves it from a thread of its own locks.
namespace sim {

using Packet = std::array<unsigned char, 32>;

enum class FaultKind {
    Refuse,   // the refused code; the command is not carried out
    Drop,     // no reply (the command is carried out)
    Late,     // the reply is held back and sent right before the reply to the next command
    Wrong,    // the accepted code of another command
    Garbage,  // 32 bytes that are no reply at all
    Delay,    // the reply after `delayMs` more
    Unplug,   // the device goes away on this command: no reply, nothing afterwards
};

enum class FaultTarget {
    Start,    // get-version while no erase has happened since the last start or end
    Erase,
    Data,     // the `index`-th data report (from 0), counting a resent report once
    Version,  // get-version after an erase
    End,
};

// Fires on `count` consecutive arrivals of its target, starting with the first.
// For Data, `index` names the data report and the fault fires on its first `count`
// arrivals (a resend is the same 32 bytes as the data report before it). For the
// other targets, `index` names the arrival (from 0, every resend counted) on which
// the `count` arrivals begin. When several faults match an arrival, the one added
// first fires. Refuse and Unplug leave the command undone; Drop, Late, Wrong,
// Garbage and Delay carry it out and only spoil its reply.
struct Fault {
    FaultKind kind = FaultKind::Refuse;
    FaultTarget target = FaultTarget::Erase;
    int index = 0;
    int count = 1;
    int delayMs = 0;
};

struct TavrinConfig {
    uint32_t flashStart = 0;        // first flash address
    uint32_t flashSize = 0x20000;   // bytes of flash; the device holds only those below 0x1000000
    bool upgradeMode = true;        // false: the start code is refused (0xE4)
    unsigned char version = 0x10;   // firmware version before any erase
    uint32_t versionAddr = 0x1FFF4; // flash address of the version byte of written firmware
    int latencyMs = 0;              // delay of every reply
    std::vector<Fault> faults;      // scripted from power-up, in the order addFault would take them
};

struct Reply {
    Packet bytes{};
    int delayMs = 0;   // after the command arrived
    int64_t answers = -1;  // position (receivedAt) of the command it answers
};

class VirtualTavrin {
public:
    explicit VirtualTavrin(const TavrinConfig& config = TavrinConfig());

    void addFault(const Fault& fault);

    // One output report in (the first 32 bytes count; a shorter one is padded
    // with zeros). Returns the replies to send, oldest first: a reply held back
    // by a Late fault comes before the reply to this command. Empty when the
    // device stays silent or is unplugged.
    // Erase sets the flash to 0xFF. A data report is written (as flash programs:
    // new = old AND data) when its checksum matches its 16 bytes and its 16 bytes
    // lie inside the flash; otherwise it is refused and writes nothing. After the
    // accepted end command the device is in end mode and refuses every command.
    std::vector<Reply> handle(const unsigned char* report, int length);

    // Plugged in again after it was pulled out (or went away by an Unplug
    // fault): it starts as it does at power-up, in upgrade mode, with no erase
    // under way and no reply held back. Its flash, the reports it received and
    // the arrivals its faults count are kept.
    void reconnect();

    bool plugged() const { return plugged_; }
    bool endMode() const { return endMode_; }
    // The version get-version reports now: the configured one until an erase,
    // then the byte at versionAddr in flash.
    unsigned char currentVersion() const;
    // The reports received, in order, faults and all: the latest ones, at least
    // the last keptReports(). Older ones are let go, so that a device serving
    // run after run (a station's, a long-lived uhid one) keeps its size.
    const std::vector<Packet>& received() const { return received_; }
    // Every report received since power-up, the ones let go included.
    int64_t receivedCount() const { return dropped_ + static_cast<int64_t>(received_.size()); }
    // The report received at `position` (from 0, since power-up) while it is
    // kept; null once it was let go, or before it came.
    const Packet* receivedAt(int64_t position) const;
    // How many of the latest reports are always kept: a whole run's over this
    // flash, with room for its resends.
    std::size_t keptReports() const { return keep_; }
    const std::vector<unsigned char>& flash() const { return flash_; }
    // As given, with flashSize cut to the flash below 0x1000000.
    const TavrinConfig& config() const { return config_; }

private:
    const Fault* matchFault(FaultTarget target, int arrival) const;
    Packet carryOut(unsigned char command, const Packet& report, bool refuse);

    TavrinConfig config_;
    std::vector<unsigned char> flash_;
    std::vector<Packet> received_;
    std::size_t keep_ = 0;
    int64_t dropped_ = 0;  // reports let go from the front of received_
    std::vector<Fault> faults_;
    bool plugged_ = true;
    bool endMode_ = false;
    bool erased_ = false;      // an erase since the last end: get-version is then Version, not Start
    bool everErased_ = false;  // the version now comes from flash
    bool hasHeld_ = false;     // a reply held back by a Late fault
    Reply held_{};
    int arrivals_[5] = {};     // per FaultTarget, every arrival counted
    bool hasLastData_ = false;
    Packet lastData_{};
    int dataIndex_ = -1;       // the current data report
    int dataArrivals_ = 0;     // arrivals of the current data report, less one
};

}  // namespace sim
