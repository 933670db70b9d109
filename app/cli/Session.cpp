/*
 * Gathers what one command does and reports it twice: as a text log flushed while the session goes
 * on, and as JSON on standard output. Configuration, image, status lines and run states are stored
 * as they arrive, and finish() builds the closing document from them. With --station,
 * deviceEnded() writes a JSON line as each device ends and finish() adds a summary line; otherwise
 * finish() writes a single indented document. A mutex orders calls from several threads. Once
 * finish() has set finished_, line(), note() and deviceEnded() write nothing more.
 */
#include "app/cli/Session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/config/NamedFiles.h"
#include "core/config/StrHelpers.h"

using Json = nlohmann::ordered_json;

const char kProgramVersion[] = DAXO_PROGRAM_VERSION;

namespace {

// The low four bits are the minor number and the bits above them the major: 0x12 gives "1.2" and
// 0x1F gives "1.15". A negative version becomes null, so a reader can tell it from a real one.
Json VersionJson(int version) {
    if (version < 0) return nullptr;
    return std::to_string(version >> 4) + "." + std::to_string(version & 0x0F);
}

Json DeviceJson(const DeviceInfo& device) {
    return Json{{"path", device.path},
                {"serial", device.serial},
                {"manufacturer", device.manufacturer},
                {"product", device.product},
                {"permitted", device.permitted}};
}

Json LinesJson(const std::vector<TimedLine>& lines) {
    Json array = Json::array();
    for (const TimedLine& line : lines) {
        Json entry{{"time_ms", line.ms}};
        // The key is left out when no path was stored, so a reader must treat "device" as
        // optional.
        if (!line.device.empty()) entry["device"] = line.device;
        entry["line"] = line.text;
        array.push_back(entry);
    }
    return array;
}

// The fields of one run; `withDevice`: the device too.
void PutRun(Json& json, const DeviceRecord& r) {
    // Both the station's device lines and finish() fill in a run here, which keeps the key names
    // the same in the two forms.
    json["message"] = r.message;
    json["old_version"] = VersionJson(r.versionBefore);
    json["new_version"] = VersionJson(r.versionAfter);
    json["bytes_written"] = r.bytesWritten;
    json["bytes_total"] = r.bytesTotal;
    json["failed_attempts"] = LinesJson(r.failedAttempts);
}

// One device's outcome as the log keeps it.
void LogRecord(std::FILE* log, const DeviceRecord& r) {
    // Does not flush: the caller does, while it holds the session's mutex. The path and serial are
    // escaped so that the record stays on one line of the log.
    std::fprintf(log,
                 "device %s, serial %s: %s; version before %s, after %s; %llu of %llu bytes written; "
                 "%zu failed attempts; %lld ms\n",
                 r.device.path.empty() ? "-" : StrShown::OneLine(r.device.path).c_str(),
                 r.device.serial.empty() ? "-" : PrintableText(r.device.serial).c_str(), r.result.c_str(),
                 VersionName(r.versionBefore).c_str(), VersionName(r.versionAfter).c_str(),
                 static_cast<unsigned long long>(r.bytesWritten), static_cast<unsigned long long>(r.bytesTotal),
                 r.failedAttempts.size(), static_cast<long long>(r.durationMs));
}

// A document as one line, for the station's stream of them; a file name or a
// device's string need not be UTF-8, which JSON must be.
std::string OneLine(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Checksum(unsigned checksum) {
    char text[16];
    // Keeps the low 16 bits, so 0x12345 gives "0x2345"; at most six characters and the closing
    // zero go into the buffer.
    std::snprintf(text, sizeof text, "0x%04x", checksum & 0xFFFF);
    return text;
}

}  // namespace

// Splits the number as VersionJson does, but gives a dash for a negative one, since this goes into
// text.
std::string VersionName(int version) {
    if (version < 0) return "-";
    return "FW " + std::to_string(version >> 4) + "." + std::to_string(version & 0x0F);
}

std::string PrintableText(const std::string& text) { return StrShown::Escaped(text); }

std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx and gives 0x80 under this mask, so it is not
    // counted: the two bytes 0xC3 0xA9 add one column, not two.
    for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return width;
}

std::string DeviceLine(const DeviceInfo& device) {
    auto shown = [](const std::string& s) { return s.empty() ? std::string("-") : PrintableText(s); };
    return device.path + "  serial " + shown(device.serial) + "  manufacturer " + shown(device.manufacturer) +
           "  product " + shown(device.product);
}

// The invocation is kept by reference and must outlive the session. The start time is the zero of
// each time reported, on a steady clock that setting the system's time does not move.
Session::Session(const Invocation& invocation) : inv_(invocation), start_(std::chrono::steady_clock::now()) {}

Session::~Session() {
    if (log_ != nullptr) std::fclose(log_);
}

int64_t Session::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

bool Session::openLog(std::string& error) {
    std::string reason;
    const int fd = OpenOutputFile(inv_.logPath, true, reason);
    if (fd >= 0) {
        log_ = fdopen(fd, "a");
        if (log_ == nullptr) {
            // fdopen takes the descriptor over only when it succeeds, so here it is still ours to
            // close. errno is read first, because close may change it.
            reason = std::strerror(errno);
            close(fd);
        }
    }
    // Covers both failures above: the file did not open, or no stream could be made for it.
    if (log_ == nullptr) {
        error = "can't write the log " + inv_.logPath + ": " + reason;
        return false;
    }
    const std::time_t now = std::time(nullptr);
    // Starts empty, so a time that cannot be converted leaves the heading without a date instead
    // of with undefined bytes.
    char when[64] = "";
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::string command;
    // Starts at 1 because the heading writes the program's name itself.
    for (std::size_t i = 1; i < inv_.arguments.size(); ++i) command += " " + PrintableText(inv_.arguments[i]);
    std::fprintf(log_, "== daxo-updater %s, session of %s\ncommand: daxo-updater%s\n", kProgramVersion, when,
                 command.c_str());
    std::fflush(log_);
    return true;
}

// The caller must hold mutex_. Locking it here would deadlock, as the mutex is not recursive and
// the callers already have it.
void Session::logLine(const std::string& text) {
    if (log_ == nullptr || finished_) return;
    std::fprintf(log_, "%s\n", StrShown::OneLine(text).c_str());
    std::fflush(log_);
}

void Session::note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    logLine(text);
}

// The name and document version are kept for finish(); the two ids go to the log alone.
void Session::setConfiguration(const UpdaterSettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    hasConfiguration_ = true;
    deviceName_ = settings.m_DeviceName;
    documentVersion_ = settings.m_ScriptVersion;
    char ids[64];
    std::snprintf(ids, sizeof ids, "vid 0x%04x, pid 0x%04x", settings.m_iVID, settings.m_iPID);
    logLine("configuration: " + (inv_.hasConfig ? inv_.configPath : std::string("the shipped document")) +
            ", device " + deviceName_ + ", document version " + documentVersion_ + ", " + ids);
}

void Session::setImage(const std::string& path, int size, unsigned checksum, int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes finish() write an image object in place of null.
    hasImage_ = true;
    imagePath_ = path;
    imageSize_ = size;
    imageChecksum_ = checksum;
    imageVersion_ = version;
    logLine("image: " + path + ", " + std::to_string(size) + " bytes, checksum field " + Checksum(checksum) +
            ", version " + VersionName(version));
}

void Session::line(const std::string& text, DeviceRecord* record, bool failedAttempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is taken under the lock, so the times in the log never run backwards when several
    // threads report.
    TimedLine timed{elapsedMs(), record != nullptr && (inv_.all || inv_.station) ? record->device.path : std::string(),
                    text};
    // A station may run for days: each run's lines leave with its record.
    if (inv_.station && record != nullptr)
        record->lines.push_back(timed);
    else
        lines_.push_back(timed);
    // A failed attempt is kept twice: among the status lines and in the record's own list, which
    // PutRun writes out.
    if (failedAttempt && record != nullptr) record->failedAttempts.push_back(timed);
    if (log_ != nullptr && !finished_) {
        std::fprintf(log_, "[%7lld ms] %s%s%s\n", static_cast<long long>(timed.ms),
                     timed.device.empty() ? "" : StrShown::OneLine(timed.device + ": ").c_str(),
                     failedAttempt ? "failed attempt: " : "", StrShown::OneLine(text).c_str());
        std::fflush(log_);
    }
}

void Session::deviceEnded(const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the counting, so a run that ends after the summary changes nothing.
    if (finished_) return;
    (record.result == "complete" ? devicesComplete_ : devicesFailed_) += 1;
    if (log_ != nullptr) {
        LogRecord(log_, record);
        std::fflush(log_);
    }
    if (!inv_.json) return;
    Json json{{"event", "device"}, {"device", DeviceJson(record.device)}, {"result", record.result}};
    PutRun(json, record);
    json["start_ms"] = record.startMs;
    json["duration_ms"] = record.durationMs;
    json["status_lines"] = LinesJson(record.lines);
    // The line end is part of the text, so that object and newline go out in one write; the flush
    // lets a reader on a pipe see the device at once.
    const std::string text = OneLine(json) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The test and the entry share one lock with stop(): a run is either in the count stop() returns
// or refused here. The record's address is the key, so the record must not move before endRun().
// The copy beside it can be read while the run changes the original.
bool Session::beginRun(const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    underWay_.emplace_back(&record, record);
    return true;
}

void Session::endRun(const DeviceRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = underWay_.begin(); it != underWay_.end(); ++it) {
        // Compares addresses, not contents; a record that was never entered is passed over.
        if (it->first == &record) {
            underWay_.erase(it);
            return;
        }
    }
}

// Updates the copy's byte count alone; its other fields stay as beginRun() found them.
void Session::runProgressed(const DeviceRecord& record, uint64_t written) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& run : underWay_)
        if (run.first == &record) run.second.bytesWritten = written;
}

std::size_t Session::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    return underWay_.size();
}

bool Session::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// Returns copies, so the caller can use them after the lock is released.
std::vector<DeviceRecord> Session::runsUnderWay() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceRecord> runs;
    for (const auto& run : underWay_) runs.push_back(run.second);
    return runs;
}

int Session::finish(const std::string& result, int exitCode, const std::string& message,
                    const std::vector<DeviceRecord>& records) {
    // Measured before the lock, so that waiting for another thread does not lengthen it.
    const int64_t duration = elapsedMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return exitCode;
    // Set before anything is written. A later call returns its own exit code and writes nothing.
    // As logLine() is now silent, the closing lines are printed directly.
    finished_ = true;
    if (log_ != nullptr) {
        // A record already given to deviceEnded() would be logged a second time here.
        for (const DeviceRecord& r : records) LogRecord(log_, r);
        std::fprintf(log_, "result: %s (exit %d)%s%s\nduration: %lld ms\n\n", result.c_str(), exitCode,
                     message.empty() ? "" : ": ", StrShown::OneLine(message).c_str(), static_cast<long long>(duration));
        std::fflush(log_);
    }
    if (!inv_.json) return exitCode;

    Json json;
    // Tells the summary from the "device" lines before it, and comes first because ordered_json
    // keeps the order of insertion.
    if (inv_.station) json["event"] = "summary";
    json["program"] = "daxo-updater";
    json["version"] = kProgramVersion;
    json["command"] = inv_.command == CommandKind::List ? "list" : "update";
    json["result"] = result;
    json["exit_code"] = exitCode;
    json["message"] = message;
    json["duration_ms"] = duration;
    if (hasConfiguration_)
        json["configuration"] = Json{{"device_name", deviceName_}, {"document_version", documentVersion_}};
    else
        json["configuration"] = nullptr;
    if (inv_.command == CommandKind::List) {
        Json devices = Json::array();
        for (const DeviceInfo& d : devices_) devices.push_back(DeviceJson(d));
        json["devices"] = devices;
    } else {
        if (hasImage_)
            json["image"] = Json{{"path", imagePath_},
                                 {"size", imageSize_},
                                 {"checksum", Checksum(imageChecksum_)},
                                 {"version", VersionJson(imageVersion_)}};
        else
            json["image"] = nullptr;
        if (inv_.station) {
            json["devices_complete"] = devicesComplete_;
            json["devices_failed"] = devicesFailed_;
        } else if (inv_.all) {
            // The runs carry no status lines of their own here; those are in the common list
            // below, each marked with its device's path.
            Json runs = Json::array();
            for (const DeviceRecord& r : records) {
                Json run{{"device", DeviceJson(r.device)}, {"result", r.result}};
                PutRun(run, r);
                run["duration_ms"] = r.durationMs;
                runs.push_back(run);
            }
            json["devices"] = runs;
        } else if (!records.empty()) {
            // A single run's fields go at the top level, where PutRun replaces the message set
            // above with the record's own.
            json["device"] = records[0].device.path.empty() ? Json(nullptr) : DeviceJson(records[0].device);
            PutRun(json, records[0]);
        } else {
            json["device"] = nullptr;
        }
        // Several devices and no choice: the ones to choose from.
        if (!devices_.empty()) {
            Json candidates = Json::array();
            for (const DeviceInfo& d : devices_) candidates.push_back(DeviceJson(d));
            json["candidates"] = candidates;
        }
        // With --station this holds just the lines that belonged to no run, since the others left
        // with their records.
        json["status_lines"] = LinesJson(lines_);
    }
    // A file name or a device's string need not be UTF-8, which JSON must be.
    const std::string text =
        inv_.station ? OneLine(json) : json.dump(2, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return exitCode;
}
