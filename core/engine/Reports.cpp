/*
 * Builds the 32-byte reports sent to the device and sorts its replies by their first four bytes. A
 * data report is a command report with the address, counter, payload and checksum filled in. Reply
 * codes are computed from the command, and nothing is kept between calls, so the caller must pass
 * the command the reply answers.
 */
#include "core/engine/Reports.h"

namespace {

constexpr unsigned char kCommandHeader[3] = {0x55, 0x4F, 0x01};
constexpr unsigned char kReplyHeader[3] = {0x55, 0x49, 0x01};

// Each command's reply codes: accepted = command + 0x30, refused = command + 0x20.
unsigned char AcceptedCode(Command command) { return static_cast<unsigned char>(static_cast<unsigned char>(command) + 0x30); }
// Erase, 0xC1, is refused with 0xE1 and accepted with 0xF1; the highest command, 0xC4, gives 0xF4,
// so the sums stay within a byte.
unsigned char RefusedCode(Command command) { return static_cast<unsigned char>(static_cast<unsigned char>(command) + 0x20); }

bool HasReplyHeader(const Report& reply, unsigned char code) {
    return reply[0] == kReplyHeader[0] && reply[1] == kReplyHeader[1] && reply[2] == kReplyHeader[2] &&
           reply[3] == code;
}

}  // namespace

Report MakeCommandReport(Command command) {
    Report report{};
    report[0] = kCommandHeader[0];
    report[1] = kCommandHeader[1];
    report[2] = kCommandHeader[2];
    report[3] = static_cast<unsigned char>(command);
    return report;
}

Report MakeDataReport(uint32_t address, int counter, const unsigned char* data16) {
    Report report = MakeCommandReport(Command::Data);
    // Only 24 address bits travel; a carry into bit 24 is lost on the wire.
    report[4] = static_cast<unsigned char>(address >> 16);
    report[5] = static_cast<unsigned char>(address >> 8);
    report[6] = static_cast<unsigned char>(address);
    report[7] = static_cast<unsigned char>(counter >> 8);
    report[8] = static_cast<unsigned char>(counter);
    // The payload ends at byte 24; bytes 25 to 29 keep the zeros they started with.
    for (int i = 0; i < 16; ++i) report[9 + i] = data16[i];
    const int sum = MakeChecksum(&report[9], 16);
    // Sixteen bytes of 0xFF sum to 4080, 0x0FF0, so two bytes hold the whole sum, high byte first.
    report[30] = static_cast<unsigned char>(sum >> 8);
    report[31] = static_cast<unsigned char>(sum);
    return report;
}

ReplyKind ClassifyReply(const Report& reply, Command command) {
    if (HasReplyHeader(reply, RefusedCode(command))) return ReplyKind::Refused;
    if (HasReplyHeader(reply, AcceptedCode(command))) return ReplyKind::Accepted;
    return ReplyKind::Unknown;
}

int MakeChecksum(unsigned char* data, int length) {
    // Wraps like the signed 32-bit sum it stands for, without overflowing.
    uint32_t sum = 0;
    for (int i = 0; i < length; ++i) sum += data[i];
    return static_cast<int>(sum);
}
