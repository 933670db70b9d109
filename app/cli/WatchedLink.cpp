/*
 * Judges each exchange in receive() by the command byte that send() kept from the latest report,
 * so a reply must be received before the next report is sent. An accepted reply moves the byte
 * count or a version on. Anything else marks a failed attempt, which stays marked until
 * takeFailedAttempt() collects it.
 */
#include "app/cli/WatchedLink.h"

#include <algorithm>
#include <utility>

WrittenBytes::WrittenBytes(std::vector<uint32_t> sectionSizes) : sections_(std::move(sectionSizes)) {
    for (uint32_t size : sections_) total_ += size;
}

void WrittenBytes::countReport() {
    // A full section is left only when the next report arrives, and empty ones are stepped over:
    // sizes 20, 0 and 5 count as 16, 4, 5.
    while (section_ < sections_.size() && sectionOffset_ >= sections_[section_]) {
        ++section_;
        sectionOffset_ = 0;
    }
    // Reports past the last section add nothing, so written_ never exceeds total_.
    if (section_ == sections_.size()) return;
    written_ += std::min<uint64_t>(16, sections_[section_] - sectionOffset_);
    sectionOffset_ += 16;
}

WatchedLink::WatchedLink(ReportLink& inner, std::vector<uint32_t> sectionSizes)
    : inner_(inner), bytes_(std::move(sectionSizes)) {}

bool WatchedLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    return inner_.open(vendorId, productId, timeoutMs);
}

bool WatchedLink::send(const Report& report) {
    command_ = report[3];
    const bool sent = inner_.send(report);
    if (!sent) failedAttempt_ = true;
    return sent;
}

bool WatchedLink::receive(Report& reply) {
    if (!inner_.receive(reply)) {
        failedAttempt_ = true;
        return false;
    }
    const auto command = static_cast<Command>(command_);
    if (ClassifyReply(reply, command) != ReplyKind::Accepted) {
        failedAttempt_ = true;
        // The transfer itself worked, so the caller still gets the reply to judge.
        return true;
    }
    switch (command) {
        case Command::Erase: erased_ = true; break;
        case Command::Data: bytes_.countReport(); break;
        case Command::GetVersion: (erased_ ? versionAfter_ : versionBefore_) = VersionByte(reply); break;
        case Command::End: break;
    }
    return true;
}

void WatchedLink::close() { inner_.close(); }

bool WatchedLink::takeFailedAttempt() { return std::exchange(failedAttempt_, false); }
