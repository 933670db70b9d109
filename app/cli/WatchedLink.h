#pragma once

#include <cstdint>
#include <vector>

#include "core/engine/ReportLink.h"

// Counts the image bytes the accepted data reports carried, section by section:
// each accepted report is the next 16 bytes of the section being written, the
// last report of a section what is left of it.
class WrittenBytes {
public:
    explicit WrittenBytes(std::vector<uint32_t> sectionSizes);
    void countReport();
    uint64_t written() const { return written_; }
    uint64_t total() const { return total_; }

private:
    std::vector<uint32_t> sections_;
    uint64_t total_ = 0;
    uint64_t written_ = 0;
    std::size_t section_ = 0;     // the section the next report belongs to
    uint64_t sectionOffset_ = 0;  // its offset there
};

// Passes every call to `inner` and watches the exchanges as the engine judges
// them: the version the device reported before and after the erase, the bytes
// its accepted data reports carried, and each failed attempt (a send or receive
// that failed, or a reply not accepted), which the engine follows with one line.
// Used by the thread that runs the engine over it.
class WatchedLink : public ReportLink {
public:
    WatchedLink(ReportLink& inner, std::vector<uint32_t> sectionSizes);

    bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    bool send(const Report& report) override;
    bool receive(Report& reply) override;
    // Passed on unwatched: a dropped reply is no attempt's.
    bool discardReply() override { return inner_.discardReply(); }
    void discardQueued() override { inner_.discardQueued(); }
    void close() override;

    int versionBefore() const { return versionBefore_; }  // -1: none reported
    int versionAfter() const { return versionAfter_; }
    uint64_t bytesWritten() const { return bytes_.written(); }
    uint64_t bytesTotal() const { return bytes_.total(); }
    // True once for each failed attempt: the line the engine shows next is its line.
    bool takeFailedAttempt();

private:
    ReportLink& inner_;
    WrittenBytes bytes_;
    unsigned char command_ = 0;
    bool erased_ = false;
    int versionBefore_ = -1;
    int versionAfter_ = -1;
    bool failedAttempt_ = false;
};
