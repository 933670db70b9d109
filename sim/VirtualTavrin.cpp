#include "sim/VirtualTavrin.h"

#include <algorithm>

namespace sim {
namespace {

// Written from the device's side: it knows its own codes and does its own sums.
constexpr unsigned char kOut0 = 'U', kOut1 = 'O', kIn0 = 'U', kIn1 = 'I', kProtocol = 0x01;
constexpr unsigned char kErase = 0xC1, kData = 0xC2, kEnd = 0xC3, kVersion = 0xC4;

unsigned char acceptedCode(unsigned char command) { return static_cast<unsigned char>(command + 0x30); }
unsigned char refusedCode(unsigned char command) { return static_cast<unsigned char>(command + 0x20); }

Packet replyWith(unsigned char code) {
    Packet reply{};
    reply[0] = kIn0;
    reply[1] = kIn1;
    reply[2] = kProtocol;
    reply[3] = code;
    return reply;
}

// Bytes that no command's reply header can match.
Packet garbage() {
    Packet bytes{};
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(0xA5 ^ (i * 29));
    return bytes;
}

// A data report carries 24 address bits: flash past them can never be written
// or read, so it is not held, whatever the configuration asks for.
constexpr uint64_t kAddressSpace = 0x1000000;
// Reports kept beyond a run's data reports: its other commands and the resends
// of a run that fails often.
constexpr std::size_t kResendRoom = 1024;

TavrinConfig Reachable(TavrinConfig config) {
    const uint64_t end = std::min<uint64_t>(uint64_t{config.flashStart} + config.flashSize, kAddressSpace);
    config.flashSize = end > config.flashStart ? static_cast<uint32_t>(end - config.flashStart) : 0;
    return config;
}

}  // namespace

VirtualTavrin::VirtualTavrin(const TavrinConfig& config)
    : config_(Reachable(config)),
      flash_(config_.flashSize, 0xFF),
      keep_(config_.flashSize / 16 + kResendRoom),
      faults_(config.faults) {}

const Packet* VirtualTavrin::receivedAt(int64_t position) const {
    if (position < dropped_ || position >= receivedCount()) return nullptr;
    return &received_[static_cast<std::size_t>(position - dropped_)];
}

void VirtualTavrin::addFault(const Fault& fault) { faults_.push_back(fault); }

void VirtualTavrin::reconnect() {
    plugged_ = true;
    endMode_ = false;
    erased_ = false;
    hasHeld_ = false;
    // A new run's first data report is no resend of the last one before.
    hasLastData_ = false;
}

unsigned char VirtualTavrin::currentVersion() const {
    if (!everErased_) return config_.version;
    const uint64_t at = static_cast<uint64_t>(config_.versionAddr) - config_.flashStart;
    if (config_.versionAddr < config_.flashStart || at >= flash_.size()) return 0xFF;
    return flash_[at];
}

const Fault* VirtualTavrin::matchFault(FaultTarget target, int arrival) const {
    for (const Fault& fault : faults_) {
        if (fault.target != target) continue;
        if (target == FaultTarget::Data) {
            if (fault.index == dataIndex_ && dataArrivals_ < fault.count) return &fault;
        } else if (arrival >= fault.index && arrival - fault.index < fault.count) {
            return &fault;
        }
    }
    return nullptr;
}

Packet VirtualTavrin::carryOut(unsigned char command, const Packet& report, bool refuse) {
    // Out of upgrade mode, in end mode, or told to refuse: nothing is done.
    if (refuse || endMode_ || !config_.upgradeMode) return replyWith(refusedCode(command));
    switch (command) {
        case kErase:
            std::fill(flash_.begin(), flash_.end(), 0xFF);
            erased_ = true;
            everErased_ = true;
            return replyWith(acceptedCode(command));
        case kData: {
            const uint32_t address = (uint32_t{report[4]} << 16) | (uint32_t{report[5]} << 8) | report[6];
            unsigned sum = 0;
            for (int i = 9; i < 25; ++i) sum += report[i];
            const unsigned carried = (unsigned{report[30]} << 8) | report[31];
            const uint64_t end = static_cast<uint64_t>(config_.flashStart) + config_.flashSize;
            if (sum != carried || address < config_.flashStart || uint64_t{address} + 16 > end)
                return replyWith(refusedCode(command));
            // Programming flash can only clear bits.
            for (int i = 0; i < 16; ++i) flash_[address - config_.flashStart + i] &= report[9 + i];
            return replyWith(acceptedCode(command));
        }
        case kEnd:
            endMode_ = true;
            erased_ = false;
            return replyWith(acceptedCode(command));
        default: {  // kVersion
            Packet reply = replyWith(acceptedCode(command));
            reply[4] = currentVersion();
            return reply;
        }
    }
}

std::vector<Reply> VirtualTavrin::handle(const unsigned char* report, int length) {
    Packet packet{};
    if (report != nullptr && length > 0) std::copy(report, report + std::min(length, 32), packet.begin());
    received_.push_back(packet);
    // Let go of the older half at twice the bound: a few copies a run, and
    // never more than twice a run's reports held.
    if (received_.size() >= 2 * keep_) {
        const std::size_t old = received_.size() - keep_;
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(old));
        dropped_ += static_cast<int64_t>(old);
    }
    if (!plugged_) return {};

    const unsigned char command = packet[3];
    const bool known = packet[0] == kOut0 && packet[1] == kOut1 && packet[2] == kProtocol &&
                       command >= kErase && command <= kVersion;
    std::vector<Reply> replies;
    if (!known) {
        // Not a command: no reply of its own, but a held reply still goes out.
        if (hasHeld_) replies.push_back(held_);
        hasHeld_ = false;
        return replies;
    }

    FaultTarget target = FaultTarget::Start;
    switch (command) {
        case kErase: target = FaultTarget::Erase; break;
        case kData: target = FaultTarget::Data; break;
        case kEnd: target = FaultTarget::End; break;
        default: target = erased_ ? FaultTarget::Version : FaultTarget::Start; break;
    }
    if (target == FaultTarget::Data) {
        if (hasLastData_ && lastData_ == packet) {
            ++dataArrivals_;
        } else {
            ++dataIndex_;
            dataArrivals_ = 0;
        }
        hasLastData_ = true;
        lastData_ = packet;
    }
    const int arrival = arrivals_[static_cast<int>(target)]++;
    const Fault* fault = matchFault(target, arrival);
    const FaultKind kind = fault != nullptr ? fault->kind : FaultKind::Refuse;

    if (fault != nullptr && kind == FaultKind::Unplug) {
        plugged_ = false;
        hasHeld_ = false;
        return {};
    }
    if (hasHeld_) replies.push_back(held_);
    hasHeld_ = false;

    const int64_t position = receivedCount() - 1;
    Reply reply{carryOut(command, packet, fault != nullptr && kind == FaultKind::Refuse), config_.latencyMs,
                position};
    if (fault == nullptr) {
        replies.push_back(reply);
        return replies;
    }
    switch (kind) {
        case FaultKind::Drop:
            break;
        case FaultKind::Late:
            held_ = reply;  // goes out with the next command's replies, after its latency
            hasHeld_ = true;
            break;
        case FaultKind::Wrong:
            reply.bytes = replyWith(acceptedCode(command == kErase ? kData : kErase));
            replies.push_back(reply);
            break;
        case FaultKind::Garbage:
            reply.bytes = garbage();
            replies.push_back(reply);
            break;
        case FaultKind::Delay:
            reply.delayMs += fault->delayMs;
            replies.push_back(reply);
            break;
        default:  // Refuse: carried out as a refusal above
            replies.push_back(reply);
            break;
    }
    return replies;
}

}  // namespace sim
