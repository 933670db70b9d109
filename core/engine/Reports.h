#pragma once

#include <array>
#include <cstdint>

// The 32-byte HID reports the updater and the device exchange.
// Command reports begin 55 4F 01 <command>, replies 55 49 01 <reply code>.
constexpr int kReportSize = 32;
using Report = std::array<unsigned char, kReportSize>;

enum class Command : unsigned char {
    Erase = 0xC1,
    Data = 0xC2,
    End = 0xC3,
    GetVersion = 0xC4,  // also the connect handshake's start code
};

enum class ReplyKind { Accepted, Refused, Unknown };

// The header and 28 zero bytes.
Report MakeCommandReport(Command command);

// A data report: the low 24 bits of `address`, the report counter (0..3),
// the 16 bytes at `data`, and the checksum of those 16 bytes written last.
Report MakeDataReport(uint32_t address, int counter, const unsigned char* data16);

// The reply to `command`: the refused header is tested first, then the accepted
// one; anything else is unknown. Only the four header bytes are compared.
ReplyKind ClassifyReply(const Report& reply, Command command);

// Byte 4 of an accepted get-version reply.
inline unsigned char VersionByte(const Report& reply) { return reply[4]; }
inline int VersionMajor(unsigned char version) { return version >> 4; }
inline int VersionMinor(unsigned char version) { return version & 0x0F; }

// The sum of the first `length` bytes as unsigned values; 0 for length <= 0.
// Not reduced: callers keep the low 16 bits.
int MakeChecksum(unsigned char* data, int length);
