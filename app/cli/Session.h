#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/cli/CommandLine.h"
#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"
#include "hid/DeviceBus.h"

// A status line and when it was shown, in milliseconds since the session began.
struct TimedLine {
    int64_t ms = 0;
    std::string device;  // the device's path when several run at once
    std::string text;
};

// What a run on one device left.
struct DeviceRecord {
    DeviceInfo device;
    std::string result;   // complete, failed, not-found, not-in-upgrade-mode
    std::string message;  // the final message
    int versionBefore = -1;  // -1: none reported
    int versionAfter = -1;
    uint64_t bytesWritten = 0;
    uint64_t bytesTotal = 0;
    std::vector<TimedLine> failedAttempts;
    int64_t startMs = 0;
    int64_t durationMs = 0;
    std::string simulated;  // a virtual device's state after the run
    std::vector<TimedLine> lines;  // with --station: the run's status lines, kept with it alone
};

// One command's session: its status lines with their times, the session log
// (--log, appended as the session goes), and the JSON document (--json).
// Lines may come from several threads.
class Session {
public:
    explicit Session(const Invocation& invocation);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the log for appending; false with the reason when it cannot be written.
    bool openLog(std::string& error);
    int64_t elapsedMs() const;

    void setConfiguration(const UpdaterSettings& settings);
    void setImage(const std::string& path, int size, unsigned checksum, int version);
    void setDevices(const std::vector<DeviceInfo>& devices) { devices_ = devices; }

    // A status line as shown; with a record, a line of that device's run, a
    // failed attempt also kept there.
    void line(const std::string& text, DeviceRecord* record = nullptr, bool failedAttempt = false);
    // A line for the log alone.
    void note(const std::string& text);

    // With --station: one device's run has ended. Its outcome goes to the log
    // now, and with --json a line of its own to standard output.
    void deviceEnded(const DeviceRecord& record);

    // The runs writing a device now, for a signal that comes meanwhile.
    // beginRun is false, and the run is not to start, once stop() was called;
    // endRun takes the run (`record`, as beginRun was given it) off.
    [[nodiscard]] bool beginRun(const DeviceRecord& record);
    void endRun(const DeviceRecord& record);
    // The bytes a run under way has written so far.
    void runProgressed(const DeviceRecord& record, uint64_t written);
    // The first signal: no run begins after it. Returns the runs under way.
    std::size_t stop();
    bool stopping();
    // The records of the runs under way, as they stood when each began.
    std::vector<DeviceRecord> runsUnderWay();

    // Ends the session: the log's closing lines, and with --json the document on
    // standard output (with --station: the summary line after the devices').
    // `records`: the runs, one per device, but for those deviceEnded told of.
    // Returns `exitCode`. Only the first call writes: a second signal may end the
    // session while the command ends it too.
    int finish(const std::string& result, int exitCode, const std::string& message,
               const std::vector<DeviceRecord>& records);

private:
    void logLine(const std::string& text);

    const Invocation& inv_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::FILE* log_ = nullptr;
    bool hasConfiguration_ = false;
    std::string deviceName_;
    std::string documentVersion_;
    bool hasImage_ = false;
    std::string imagePath_;
    int imageSize_ = 0;
    unsigned imageChecksum_ = 0;
    int imageVersion_ = 0;
    std::vector<DeviceInfo> devices_;  // list: what was found
    std::vector<TimedLine> lines_;
    std::vector<std::pair<const DeviceRecord*, DeviceRecord>> underWay_;
    bool stopping_ = false;
    bool finished_ = false;
    int devicesComplete_ = 0;  // with --station, told by deviceEnded
    int devicesFailed_ = 0;
};

// "FW 1.2", or "-" for -1.
std::string VersionName(int version);

// A string the device gave (serial, manufacturer, product) as a terminal or the
// text log shows it: UTF-8 text as it is; a backslash as \\, a newline, return
// and tab as \n, \r and \t, and every other control character (StrShown)
// and every byte that is not UTF-8 as \xNN, so that nothing in it acts on the
// terminal and an escape shown is never text the device sent as it is.
std::string PrintableText(const std::string& text);

// The columns UTF-8 text takes: its characters.
std::size_t DisplayWidth(const std::string& text);

// One device as 'list' shows it: path, serial, manufacturer, product, each
// string of the device's as PrintableText shows it.
std::string DeviceLine(const DeviceInfo& device);

// The program's version.
extern const char kProgramVersion[];
