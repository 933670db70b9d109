// daxo-updater as a user runs it: a process, its output and its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/ConfigReader.h"
#include "core/config/UpdaterSettings.h"
#include "sim/image/TestImage.h"
#include "tests/support/LogindStandIn.h"

// Runs the updater as a child process and compares its exit code, standard output, standard error,
// log and JSON with exact texts or patterns. The fixture makes a fresh folder per test, writes the
// bench configuration there and points the environment at it; the child gets that environment
// through environ, so a setenv must come before the run it is meant for. Most tests stamp an image
// first and take the configuration reader's own lines, produced in process, as the opening of the
// expected output. Terminal runs go through a pseudo-terminal whose bytes are replayed into rows,
// and signal runs poll the program's output files to find the moment to send.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The code stays -1 when the program could not be spawned or was ended by a signal. An exit status
// lies between 0 and 255, so no expected code can match such a run by accident.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A file that is missing or can't be opened gives an empty string and no failure. The signal steps
// rely on that: they poll a file that may not hold anything yet and simply look again later.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes come back unsigned, so checksum sums and shifts over them don't go wrong through sign
// extension: a byte 0xF0 counts as 240 and not as -16. A missing file gives an empty vector, which
// is why tests check the size before they index.
std::vector<unsigned char> ReadBytes(const fs::path& path) {
    const std::string text = ReadText(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Replaces whatever the file held. An empty vector is a valid argument and leaves an empty file,
// which several tests use as their empty image or as the start of a file they then grow.
void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A final newline does not add an empty last line, so "a\n" and "a" both give one line, while a
// blank line inside the text is kept as an empty string. Carriage returns stay in the line, so
// terminal output has to be converted first.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A line as the user sees it; "(#)" stands for the source line number a failure line ends in.
std::regex LinePattern(const std::string& expected) {
    // The characters with a meaning in ECMAScript regexes. It is static so that the pattern is
    // compiled once, however many lines are compared.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    // Builds the pattern character by character: the place holder becomes a number in literal
    // parentheses, the rest stands for itself. "Can't erase mcu(#)" becomes "Can't erase
    // mcu\(\d+\)", which matches "Can't erase mcu(105)" but not "Can't erase mcu()".
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Near the end of the text fewer than three characters are left; compare then takes the
        // shorter rest, which is unequal, so no bounds check is needed here.
        if (expected.compare(i, 3, "(#)") == 0) {
            pattern += R"(\(\d+\))";
            // Skips two characters and the loop's own step the third, so the closing parenthesis
            // is not added a second time as a literal.
            i += 2;
        } else {
            // In the replacement $& stands for the character that matched, so a dot turns into an
            // escaped dot and a letter passes through unchanged.
            pattern += std::regex_replace(std::string(1, expected[i]), special, R"(\$&)");
        }
    }
    return std::regex(pattern);
}

// Compares line by line after the count has been found equal; regex_match wants the whole line, so
// extra text at either end fails.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    // Fatal on purpose: the loop below indexes both vectors by the same number. It returns from
    // this helper alone, so the calling test goes on after the failure and must not count on the
    // lines being right.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(actual[i], LinePattern(expected[i])))
            << "line " << i << ": '" << actual[i] << "' is not '" << expected[i] << "'";
}

// The whole help of `command` ("" for the program's overview), as the user reads it.
std::string HelpOf(const std::string& command) {
    // The help texts are compared byte for byte with what the program prints. An option added to a
    // command's help, or a changed range or default in it, therefore has to be changed here as
    // well.
    if (command == "verify")
        return R"(usage: daxo-updater verify [--config FILE] IMAGE

Reads the configuration, loads IMAGE and checks its size, vendor id, product id
and checksum, and, when the configuration names trusted keys, its signature
IMAGE.minisig, printing the same lines as the updater's window.
Exit status: 0 verified, 1 not verified or not loadable, 2 configuration
unreadable or usage error.

  --config FILE  read this UpdaterInfo document instead of the shipped one
  --help         show this help
)";
    if (command == "stamp")
        return R"(usage: daxo-updater stamp [--config FILE] RAW OUT --version MAJOR.MINOR

Takes RAW, a raw image of exactly the configured size, writes the configured
vendor id, product id and version byte at their offsets and then the checksum,
and saves the result as OUT. RAW itself is never changed; OUT may not be RAW.

  --version MAJOR.MINOR  firmware version of the image, each 0 to 15
  --config FILE          read this UpdaterInfo document instead of the shipped one
  --help                 show this help
)";
    if (command == "update")
        return R"(usage: daxo-updater update [OPTIONS] [--simulate [SIM OPTIONS]] IMAGE

Verifies IMAGE, connects to the device and writes the image into it: erase,
16 bytes per data report, get version, end. Status lines go to standard output,
the final message last; the progress goes to standard error.
When several devices match, choose one with --serial or --path, or take them
all with --all; without a choice nothing is written.
With --station it waits for devices and updates each one as it is connected,
several at once, and not again until it has been unplugged: a line per device
as it ends (with --json: a JSON line), a summary at Ctrl-C or after --count
devices.
Exit status: 0 update complete (with --all: on every device; with --station:
on every device it took, at least one, and --count reached), 1 any failure,
2 configuration unreadable, several devices without a choice, or usage error.

  --config FILE            read this UpdaterInfo document instead of the shipped one
  --serial SERIAL          the device with this serial number
  --path PATH              the device at this path (as 'list' shows it)
  --all                    every matching device at once, then a summary table
  --station                update each device as it is connected, until Ctrl-C
  --count N                with --station: end after N devices
  --wait[=SECONDS]         wait for a device to be connected (default: until Ctrl-C)
  --log FILE               append a session log to FILE
  --json                   print one JSON document at the end instead of the lines
  --help                   show this help
  --simulate               update virtual devices instead of real ones
  --sim-devices N          attach N virtual devices (default 1)
  --sim-arrive-after MS    they appear MS milliseconds after the start
  --sim-arrive MS[@DEVICE]  a device arrives MS milliseconds after the start and is
                           away until then; repeatable, DEVICE from 1 (default: each)
  --sim-leave MS[@DEVICE]  it is unplugged then; arriving again, it is plugged in anew
  --sim-no-permission      they are there but may not be opened
  --sim-serial SERIAL      a virtual device's serial number, repeatable: the first
                           for device 1, the next for device 2 (default VT0001, ...)
  --sim-manufacturer TEXT  its manufacturer, in the same way (default Daxo)
  --sim-product TEXT       its product, in the same way (default NAME (virtual),
                           NAME the configured device name)
  --sim-latency MS         frame time of the virtual link: each reply comes at the
                           next frame (default 0)
  --sim-version MAJOR.MINOR  its firmware version before the update
  --sim-not-upgrade        it is not in upgrade mode (refuses the start code)
  --sim-absent             there is no device
  --sim-fault KIND@TARGET[xN][@DEVICE]  a fault, repeatable:
        KIND    refuse, drop (no reply), late (reply after the next command),
                wrong (another command's reply code), garbage, unplug
        TARGET  start, erase, data:K (K-th data report, from 0), version, end
        xN      on N consecutive attempts (default 1)
        DEVICE  only on that virtual device, from 1 (default: on every one)
)";
    if (command == "list")
        return R"(usage: daxo-updater list [--config FILE] [--json] [--simulate [SIM OPTIONS]]

Lists every attached HID device with the configured vendor and product ids,
one line each: path, serial number, manufacturer and product. Control
characters in the device's strings are shown escaped (\n, \t, \x1b, and a
backslash as \\); --json gives the strings as the device does.
Exit status: 0 at least one found, 1 none found, 2 configuration unreadable
or usage error.

  --config FILE            read this UpdaterInfo document instead of the shipped one
  --json                   print one JSON document at the end instead of the lines
  --help                   show this help
  --simulate               list virtual devices instead of real ones
  --sim-devices N          attach N virtual devices (default 1)
  --sim-no-permission      they are there but may not be opened
  --sim-serial SERIAL      a virtual device's serial number, repeatable: the first
                           for device 1, the next for device 2 (default VT0001, ...)
  --sim-manufacturer TEXT  its manufacturer, in the same way (default Daxo)
  --sim-product TEXT       its product, in the same way (default NAME (virtual),
                           NAME the configured device name)
  --sim-absent             there is no device
)";
    // An unknown command name is recorded as a failure of the test, and the overview is returned
    // all the same, since the function has to return some text.
    EXPECT_EQ(command, "") << "no help known for this command";
    return R"(usage: daxo-updater COMMAND [OPTIONS] ARGUMENTS

Firmware updater for the Tavrin, on a real device or a virtual one.

Commands:
  verify IMAGE                            check a firmware image
  stamp RAW OUT --version MAJOR.MINOR     make an image from a raw one
  update IMAGE                            write an image into the device
  list                                    list the attached devices

  --help                                  show this help

Run 'daxo-updater COMMAND --help' for a command's options;
'daxo-updater --version' for the program's version and its document's.
)";
}

// The whole standard error of a usage error: the reason, then the way to the help
// of `command` ("" when no command was known by then).
std::string UsageError(const std::string& reason, const std::string& command) {
    // The hint names the help of the command that was already known when the mistake was met. For
    // "verify" it reads "Run 'daxo-updater verify --help' for usage.", without a command "Run
    // 'daxo-updater --help' for usage.".
    const std::string help = command.empty() ? "daxo-updater --help" : "daxo-updater " + command + " --help";
    // Reason and hint are the whole of standard error, each on its own line, so the tests compare
    // for equality and notice any further line.
    return "daxo-updater: " + reason + "\nRun '" + help + "' for usage.\n";
}

// A test's own configuration: a 256-byte image in two sections at two flash
// addresses, short time-outs so silent-device cases stay quick.
const char kBenchConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<UpdaterInfo version="2.0.0.1">
	<deviceName>Bench</deviceName>
	<vid>0x1209</vid>
	<pid>0x0002</pid>
	<bin size="0x100" vidAddr="0xF0" pidAddr="0xF2" verAddr="0xF4" checksumAddr="0xFE">
		<section binStartAddr="0x00" size="0x80" mcuStartAddr="0x1000"/>
		<section binStartAddr="0x80" size="0x80" mcuStartAddr="0x2000"/>
	</bin>
	<debug>
		<timeout>1000</timeout>
		<retryCount>2</retryCount>
	</debug>
	<startupMessage><![CDATA[Bench rig]]></startupMessage>
</UpdaterInfo>
)";

// What a run tells where no system bus is (as the fixture's runs have it): once a process, on standard error.
const char* const kNoSleepHold =
    "daxo-updater: can't hold off sleep or shutdown during the update (no system bus: No such file or directory)";

// The lines of `text` that match `pattern` whole.
std::vector<std::string> Matching(const std::string& text, const std::string& pattern);

// The rows a terminal shows at the end of `bytes`, as far as the program's
// bytes go: text, \r, \n, and the escapes to erase the line (K), the screen
// below (J) and to go up (A). A row is not broken at the terminal's width.
std::vector<std::string> ShowOnTerminal(const std::string& bytes) {
    // Begins with one empty row so that the row index is valid from the first byte. Throughout the
    // loop the index stays below the number of rows.
    std::vector<std::string> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // Looked up afresh for each byte, because adding a row may move the strings and a
        // reference kept over that step would dangle.
        std::string& line = rows[row];
        if (c == '\r') {
            // A carriage return moves the cursor and leaves the row's text in place. What is drawn
            // next overwrites it character by character, and a longer old text stays visible
            // beyond it unless it is erased, just as on a real terminal.
            column = 0;
        } else if (c == '\n') {
            column = 0;
            // After the cursor has gone up, a newline comes down onto a row that already exists; a
            // new row is added only when the cursor leaves the last one.
            if (++row == rows.size()) rows.emplace_back();
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            // Walks over the digits of the escape, so that end is the place of its final letter,
            // or the end of the text when the escape was cut off.
            std::size_t end = i + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])) != 0) ++end;
            // Without digits the count is 1, the default for going up: "\x1b[A" goes up one row
            // and "\x1b[2A" two. For the two erasing escapes the number is not looked at.
            const std::size_t count = end > i + 2 ? std::stoul(bytes.substr(i + 2, end - i - 2)) : 1;
            // A zero byte stands for an escape cut off at the end of the output. It equals none of
            // the known letters, so such a run is reported as a failure below.
            const char kind = end < bytes.size() ? bytes[end] : '\0';
            if (kind == 'K' || kind == 'J') {
                // Erases from the cursor to the end of the row and keeps what stands before it.
                // With the cursor at column 0, the usual case after a carriage return, the row
                // becomes empty.
                if (line.size() > column) line.resize(column);
                // Erasing the screen below also drops the rows under the cursor; the cursor's own
                // row stays, cut at the column.
                if (kind == 'J') rows.resize(row + 1);
            } else if (kind == 'A') {
                // Stops at the top row, as a terminal does. The smaller of the two numbers is
                // taken because the index is unsigned and would wrap around to a huge value below
                // zero.
                row -= std::min(row, count);
            } else {
                // Fails the test but lets the replay continue past the escape. When the program
                // starts to use another escape, it has to be taught here, or the rows computed
                // after it mean nothing.
                ADD_FAILURE() << "an escape the test does not know: " << bytes.substr(i, end - i + 1);
            }
            // Leaves the index on the escape's final letter; the loop's step then goes past it, so
            // the letter is not drawn as text.
            i = end;
        } else {
            // Grows the row with spaces as far as the cursor and then overwrites one cell. A byte
            // counts as one column, so this holds for the ASCII the progress consists of; a UTF-8
            // letter would take two cells or more.
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    // Empty rows at the end are removed before this, so the last element is the last row with text
    // and callers can count back from the end.
    return rows;
}

// What was sent between line starts (\r, \n) and escapes: each piece of text drawn.
std::vector<std::string> Pieces(const std::string& bytes) {
    // Unlike the replay above, this keeps text that was overdrawn later. It is what lets a test
    // check the width of every bar that was sent and not just of the one left on the screen.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\x1b') {
            // Starts a new piece only when the current one holds text, so a run such as "\r\x1b[K"
            // makes a single break. The last element may be empty when the output ends in a break.
            if (!pieces.back().empty()) pieces.emplace_back();
            // Skips from the escape character to its final letter: bracket and digits are not
            // letters. The outer loop then steps over the letter, so "\x1b[K 50.0%" gives the
            // piece " 50.0%".
            if (bytes[i] == '\x1b')
                while (i < bytes.size() && std::isalpha(static_cast<unsigned char>(bytes[i])) == 0) ++i;
        } else {
            pieces.back() += bytes[i];
        }
    }
    // For "\r\x1b[K 12.5%\r\x1b[K 25.0%" the result is " 12.5%" and " 25.0%", one piece for each
    // drawing, leading spaces included.
    return pieces;
}

// Where a run's standard output and standard error go: files, unless `readerGone`
// (standard output is a pipe whose reader has already gone away) or `errOnTerminal`
// (standard error is a terminal, whose output comes back in Outcome::err).
// A FIFO and a peer blocked in opening its other end: the peer's open returns
// only once someone opens the FIFO as `programOpens` says. So `opened()` after a
// run tells whether the program opened it at all (a device node's open alone may
// act, as a watchdog's does).
class FifoWatch {
public:
    // programOpens is the access mode the program under test would use, O_RDONLY for an input file
    // and O_WRONLY for a log. The thread is started in the body, once all members it reads through
    // this exist.
    FifoWatch(const fs::path& path, int programOpens) : path_(path), programOpens_(programOpens) {
        EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
        peer_ = std::thread([this] {
            // The peer takes the opposite direction. Opening a FIFO blocks until its other end is
            // opened too, so this call is still waiting for as long as nobody has touched the
            // file.
            const int fd = open(path_.c_str(), (programOpens_ == O_RDONLY ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
            // Set as soon as the open returns, whether it succeeded or not; from then on opened()
            // is true for good.
            opened_ = true;
            if (fd >= 0) close(fd);
        });
        // The peer is in its open once the FIFO counts it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The destructor opens the FIFO itself, so it makes the peer report an opening. A test has to
    // ask opened() while the object still lives.
    ~FifoWatch() {
        // Lets the peer go (the FIFO's other end opened without waiting).
        const int fd = open(path_.c_str(), programOpens_ | O_NONBLOCK | O_CLOEXEC);
        // The thread is joined while the end opened above is still held, so the peer has something
        // to meet for as long as it is in its open. A thread destroyed without being joined would
        // end the whole test program.
        peer_.join();
        // The descriptor is -1 when nobody was at the other end, for instance when the peer had
        // already gone because the program did open the file.
        if (fd >= 0) close(fd);
    }
    // False after a run means that the program decided against the file by its type without
    // opening it, which is what the tests want to see.
    bool opened() const { return opened_; }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
    int programOpens_;
    // Written by the peer's thread and read by the test's, hence atomic; no other synchronization
    // connects the two.
    std::atomic<bool> opened_{false};
    // Runs code that uses the members above through this, so it is started after them and joined
    // in the destructor before they go away.
    std::thread peer_;
};

// A device this user may not open, the rule not installed (a regex, after the path).
const std::string kRefusedNoRule =
    ": the Bench is there, but this user may not open it: the udev rule 70-daxo-tavrin\\.rules is not installed: "
    "install the package daxo-updater \\(or copy the rule cmake --install puts in /.*/udev/rules\\.d to "
    "/etc/udev/rules\\.d\\), then plug the device in again";

// Tests fill this by position, as in {false, false, 0, 5000} for a limit of five seconds. A new
// member therefore belongs at the end; put in the middle, it would silently shift the meaning of
// those lists.
struct Streams {
    bool readerGone = false;
    bool errOnTerminal = false;
    int interruptAfterMs = 0;  // > 0: Ctrl-C (SIGINT) to the program this long after its start
    int killAfterMs = 0;       // > 0: killed (SIGKILL) if it still runs this long after its start
    std::string outTo = {};    // not empty: standard output goes to this file (Outcome::out stays empty)
};

// Gives each test a folder of its own and the means to run the program in it. Output files have
// fixed names in that folder, so a second run in the same test overwrites the first one's; the
// texts of the first live on in its Outcome.
class CliTest : public ::testing::Test {
protected:
    // Must leave behind a system that looks the same on each machine: own folder, own
    // configuration, an address where no bus answers and empty rule folders. Tests that want
    // something else override the variables after this has run.
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X in place, so the template has to be a writable string and is
        // used as the folder's name afterwards.
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/daxo-cli-XXXXXX";
        // A fatal failure in SetUp keeps googletest from running the test's body, which would
        // otherwise work on paths without a folder.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // The stream is a temporary and is closed at the end of the statement, so the document is
        // completely on disk before a program reads it.
        std::ofstream(dir_ / "bench.xml") << kBenchConfig;
        // The same system everywhere: no system bus, so no logind to hold off sleep during a run.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", logindtest::NoBusAddress(dir_.string()).c_str(), 1);
        // udev's folders are the test's own, empty unless a test puts the rule there.
        setenv("DAXO_UDEV_RULES_DIRS", (dir_ / "rules.d").c_str(), 1);
    }
    // Takes the folder away with everything in it, FIFOs and links included; links are removed,
    // not followed. The environment variables stay set, and the next SetUp gives them new values.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }
    std::string Bench() const { return (dir_ / "bench.xml").string(); }

    // `whileRunning`, when given, is called every 20 ms or so until the program has ended.
    Outcome Run(const std::vector<std::string>& args, Streams streams = {},
                const std::function<void()>& whileRunning = {}) {
        return RunProgram(DAXO_UPDATER_PROGRAM, args, streams, whileRunning);
    }

    // Spawns the program, then goes through the optional phases in a fixed order: interrupt,
    // reading the terminal, the callback, the time limit, the final wait. Each phase begins when
    // the one before it is over. The output files are read last, once the program has ended and
    // nothing can be added to them.
    Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, Streams streams = {},
                       const std::function<void()>& whileRunning = {}) {
        const bool readerGone = streams.readerGone;
        const std::string outPath = streams.outTo.empty() ? (dir_ / "stdout.txt").string() : streams.outTo;
        // The signal steps look for this file by its name while the program is still writing it,
        // so the name must not be changed here alone.
        const std::string errPath = (dir_ / "stderr.txt").string();
        int pipeEnds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty and not the tester's terminal, so a program that asks a question
        // gets end of file and can't hang waiting for an answer.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (readerGone) {
            EXPECT_EQ(pipe(pipeEnds), 0);
            // The reading end is closed before the program starts. Its very first write to
            // standard output therefore meets a pipe without a reader, which is the hardest form
            // of `| head`.
            close(pipeEnds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            // File actions are carried out in the child in the order they were added: first the
            // writing end is copied to standard output, then the copy under its old number is
            // closed.
            posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
        } else {
            // Truncates the file, so nothing of an earlier run in the same test can be mistaken
            // for this one's output.
            posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        int terminal = -1;
        if (streams.errOnTerminal) {
            // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
            // program itself.
            terminal = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(terminal, 0);
            fcntl(terminal, F_SETFD, FD_CLOEXEC);  // the program gets the terminal's other side only
            EXPECT_EQ(grantpt(terminal), 0);
            EXPECT_EQ(unlockpt(terminal), 0);
            // The program opens the terminal's other side by its name, in the child. With O_NOCTTY
            // it does not get it as its controlling terminal either.
            posix_spawn_file_actions_addopen(&actions, 2, ptsname(terminal), O_RDWR | O_NOCTTY, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // posix_spawn wants pointers to writable characters, so program and arguments are copied
        // into strings of our own. The vector must neither change nor go away between taking the
        // pointers and the spawn.
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        // The argument list has to end in a null pointer; without it the spawn would read past the
        // vector.
        argv.push_back(nullptr);
        Outcome outcome;
        pid_t pid = 0;
        // Returns an error number and does not set errno. The program is given by its path and not
        // searched for in PATH, and environ hands on what the test has set with setenv.
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        // Stored before any waiting, since the callback passed in uses it to send signals to the
        // running program.
        running_ = pid;
        posix_spawn_file_actions_destroy(&actions);
        // The child holds its own copy by now. This one is no longer needed, and keeping it would
        // leak a descriptor with each such run.
        if (readerGone) close(pipeEnds[1]);
        EXPECT_EQ(spawned, 0);
        // Nothing was started, so there is no process to wait for; the code -1 in the returned
        // outcome makes the test's own check fail as well.
        if (spawned != 0) {
            if (terminal >= 0) close(terminal);
            return outcome;
        }
        // The time counts from the spawn, not from any output. If the program has ended by then,
        // the signal does no harm: the process has not been waited for yet, so its id can't belong
        // to another one.
        if (streams.interruptAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(streams.interruptAfterMs));
            kill(pid, SIGINT);
        }
        // This blocks until the program has closed the terminal, so for a run on a terminal the
        // callback and the time limit further down start after that.
        if (terminal >= 0) {
            // Read while the program runs, so a full terminal never holds it up; the read
            // ends (EIO) once the program has closed its side.
            char buffer[4096];
            for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;)
                outcome.err.append(buffer, static_cast<std::size_t>(got));
            close(terminal);
        }
        int status = 0;
        // Tells whether the process has been collected already. waitpid must succeed just once for
        // it; a second call would fail, so the final wait is skipped when this is true.
        bool ended = false;
        if (whileRunning) {
            // With WNOHANG waitpid returns 0 while the program runs and its id once it has ended.
            // The callback is thus called only for a process that has not been collected, and its
            // id is still good for a kill.
            while (!(ended = waitpid(pid, &status, WNOHANG) == pid)) {
                whileRunning();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (streams.killAfterMs > 0) {
            // The limit counts from here. A steady clock is used so that a change of the system's
            // time can't shorten or stretch it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(streams.killAfterMs);
            while (!(ended = waitpid(pid, &status, WNOHANG) == pid)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    // Recorded as a failure first and then killed. Leaving the loop keeps ended
                    // false, so the final wait below collects the killed process.
                    ADD_FAILURE() << "still running after " << streams.killAfterMs << " ms: killed";
                    kill(pid, SIGKILL);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // The normal way for runs without callback or limit: wait as long as it takes.
        if (!ended) {
            EXPECT_EQ(waitpid(pid, &status, 0), pid);
        }
        // A program that died from a signal, SIGKILL from the limit above included, fails here
        // with its raw status, whatever the test itself expects.
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // With a file of the test's choice nothing is read back. The tests use /dev/full there,
        // which reads as an endless row of zero bytes.
        if (streams.outTo.empty()) outcome.out = ReadText(outPath);
        // On a terminal the text has been gathered above already, and reading the file would
        // replace it with that of an earlier run or with nothing.
        if (!streams.errOnTerminal) outcome.err = ReadText(errPath);
        return outcome;
    }

    // What a terminal of `columns` received from the program, standard output and
    // error both on it. `narrowTo` > 0: once the first bar has been drawn the
    // terminal is made that narrow (and told so, SIGWINCH); `resizedAt` is then
    // where the bytes after it begin.
    struct OnTerminal {
        // The position stays npos until the terminal has been resized, which tells a test that no
        // percentage was seen and no resize happened.
        int code = -1;
        std::string bytes;
        std::size_t resizedAt = std::string::npos;
    };
    // Puts both streams on one terminal, so the bytes arrive in the order the user would see them;
    // separate files could not show whether a bar was taken off before the final message. The run
    // has no time limit.
    OnTerminal RunOnTerminal(const std::vector<std::string>& args, unsigned short columns, unsigned short narrowTo = 0) {
        OnTerminal result;
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        EXPECT_EQ(grantpt(terminal), 0);
        EXPECT_EQ(unlockpt(terminal), 0);
        // The size is set before the program is spawned, so that it already finds this width when
        // it first asks.
        winsize size{24, columns, 0, 0};
        EXPECT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, ptsname(terminal), O_RDWR | O_NOCTTY, 0);
        // Copies standard output's descriptor and does not open the terminal a second time; it has
        // to come after the action that opened it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> all{DAXO_UPDATER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, DAXO_UPDATER_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) {
            close(terminal);
            return result;
        }
        // Read while the program runs; the read ends (EIO) once it has closed its side.
        char buffer[4096];
        for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
            result.bytes.append(buffer, static_cast<std::size_t>(got));
            // A percent sign marks the first bar, since the lines before it have none. The check
            // against npos makes the resize happen once per run.
            if (narrowTo > 0 && result.resizedAt == std::string::npos && result.bytes.find('%') != std::string::npos) {
                // First the new width, then the signal, so that a program asking for the size in
                // answer to it gets the new one. The signal is sent by hand because the terminal
                // is not the program's controlling terminal and the kernel would not tell it.
                size.ws_col = narrowTo;
                EXPECT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
                kill(pid, SIGWINCH);
                // Counts what has been read so far. Bytes the program sent before it noticed the
                // change can still follow, so the caller skips ahead by two carriage returns
                // before it checks the width.
                result.resizedAt = result.bytes.size();
            }
        }
        close(terminal);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    // A signal to the program once `text` is in `file` (its standard error when empty).
    struct SignalStep {
        // Filled by position: text, signal, and where needed the file and the delay. An empty file
        // stands for the standard error of the running program.
        std::string text;
        int signal;
        fs::path file = {};
        int delayMs = 0;  // sent this long after `text` was seen
    };

    // The program run with a signal at each step, in order.
    Outcome RunSignalled(const std::vector<std::string>& args, const std::vector<SignalStep>& steps) {
        // The callback keeps its place in the list here. It sends at most one signal each time it
        // is called, so two steps lie at least one polling interval apart.
        std::size_t sent = 0;
        const Outcome o = Run(args, {}, [&] {
            if (sent == steps.size()) return;
            const SignalStep& step = steps[sent];
            // Searches the file from its beginning on each call, so a text that stood there before
            // the previous step counts too. Steps in a row need texts that appear later than the
            // one before, as "Stopping:" does after the first signal.
            if (ReadText(step.file.empty() ? Path("stderr.txt") : step.file).find(step.text) == std::string::npos)
                return;
            // The delay also holds up the polling loop, which is fine since nothing else has to
            // happen meanwhile. It lets a test place a signal a few reports after the line it
            // waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            kill(running_, step.signal);
            ++sent;
        });
        // Guards the test's own timing: a program that ended early would otherwise pass for one
        // that took the signals calmly.
        EXPECT_EQ(sent, steps.size()) << "the program ended before every signal was sent";
        return o;
    }

    // The lines the configuration reader itself writes for a document.
    static std::vector<std::string> ReaderOutput(const std::string& document, UpdaterSettings& settings) {
        // Runs the reader in this process and returns what it logs. Expected output is built from
        // that, so a change in the reader's wording does not need changing in each test, and the
        // settings come out filled for tests that need ids or offsets.
        CollectingLog log;
        EXPECT_TRUE(ReadUpdaterInfo(document.data(), document.size(), settings, log));
        return log.lines;
    }

    // The tests' raw image from the seed the counts of differing flash bytes below were taken with.
    static std::vector<unsigned char> RawImage(std::size_t size) { return testimage::RawBytes(size, 7); }

    // A verified image for the bench configuration, version FW 1.2.
    fs::path BenchImage() {
        // Also leaves raw.bin in the folder, which later steps of many tests take as the raw
        // image; a test that doesn't call this has to write its own. The path is returned even
        // when stamping failed, and the failure is already recorded then.
        WriteBytes(Path("raw.bin"), RawImage(0x100));
        const Outcome o = Run({"stamp", "--config", Bench(), Path("raw.bin").string(), Path("fw.bin").string(),
                               "--version", "1.2"});
        EXPECT_EQ(o.code, 0) << o.err;
        return Path("fw.bin");
    }

    // The last four lines are the verification's, and what stands before them comes from the
    // reader. For the bench configuration that is its startup message, five lines in total, a
    // number the station tests count on.
    std::vector<std::string> BenchVerifyLines(const fs::path& image) {
        UpdaterSettings settings;
        std::vector<std::string> lines = ReaderOutput(kBenchConfig, settings);
        lines.insert(lines.end(), {"Open " + image.string(), "Verify bin file", "Bin file version : FW 1.2",
                                   "Bin verify passed"});
        return lines;
    }

    // The run again with --json: its exit code unchanged, standard output one JSON document.
    nlohmann::json RunJson(std::vector<std::string> args, int code) {
        // The arguments are taken by value, so the option is added to a copy and the caller can go
        // on using its own list.
        args.push_back("--json");
        const Outcome o = Run(args);
        EXPECT_EQ(o.code, code) << "the same exit code with --json";
        // Parses without exceptions: a broken document gives a discarded value, which the next
        // line reports together with the output instead of ending the test in an exception.
        nlohmann::json json = nlohmann::json::parse(o.out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << o.out;
        return json;
    }

    fs::path dir_;
    // Valid for a kill while Run is still waiting; after that the process has been collected and
    // the number may belong to another one.
    pid_t running_ = 0;  // the program Run started last
};

// Runs each help twice: once to a file to compare the text, once to a full device to see that the
// lost output is reported with status 1 and the system's reason.
TEST_F(CliTest, HelpOnEveryCommandExitsZero) {
    // In the row with --sim-fault the help wins although the line would be a usage error without
    // it, since that option needs --simulate.
    const struct {
        std::vector<std::string> args;
        std::string command;
    } cases[] = {
        {{"--help"}, ""},
        {{"verify", "--help"}, "verify"},
        {{"stamp", "--help"}, "stamp"},
        {{"update", "--help"}, "update"},
        {{"--help", "update", "--sim-fault", "drop@end"}, "update"},
        {{"list", "--help"}, "list"},
    };
    for (const auto& c : cases) {
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.code, 0) << c.args[0];
        EXPECT_EQ(o.out, HelpOf(c.command));
        // Every help names --help, so that completion offers it too.
        EXPECT_TRUE(std::regex_search(o.out, std::regex("\n  --help +show this help\n"))) << o.out;
        // Help that could not be written is not a success.
        Streams full;
        // Each write to /dev/full fails with "No space left on device", which makes a failing
        // standard output easy to arrange.
        full.outTo = "/dev/full";
        const Outcome lost = Run(c.args, full);
        EXPECT_EQ(lost.code, 1) << c.args[0];
        EXPECT_EQ(lost.err, "daxo-updater: can't write to standard output: No space left on device\n");
        EXPECT_EQ(o.err, "");
    }
}

// A mistake on the command line ends with status 2, nothing on standard output and exactly two
// lines on standard error. Images and raw files named in the rows are not created, so a program
// that read them before it judged the options would give another message.
TEST_F(CliTest, UsageErrorsExitTwoWithTheReason) {
    // The third entry follows what was known when the mistake was met: "verify --bogus a.bin"
    // points to verify's help, while "--bogus verify a.bin" fails before a command is seen and
    // points to the overview. Some rows show a value swallowing the operand: in "--count a.bin"
    // the image's name is taken as the number, and in "--sim-manufacturer a.bin" as the text, so
    // IMAGE is missing.
    const struct {
        std::vector<std::string> args;
        std::string reason;
        std::string command;  // whose help the hint names; "" for the overview
    } cases[] = {
        {{}, "no command given (verify, stamp, update or list)", ""},
        {{"flash", "x.bin"}, "unknown command 'flash' (verify, stamp, update or list)", ""},
        {{"verify"}, "verify takes IMAGE: missing", "verify"},
        {{"verify", "a.bin", "b.bin"}, "verify takes IMAGE: too many arguments", "verify"},
        {{"verify", "--bogus", "a.bin"}, "unknown option '--bogus'", "verify"},
        {{"--bogus", "verify", "a.bin"}, "unknown option '--bogus'", ""},
        {{"verify", "a.bin", "--config"}, "option --config needs a value", "verify"},
        {{"verify", "--simulate", "a.bin"}, "option --simulate is not valid with verify", "verify"},
        {{"stamp", "raw", "out"}, "stamp needs --version MAJOR.MINOR", "stamp"},
        {{"stamp", "raw", "out", "--version", "16.0"}, "--version wants MAJOR.MINOR, each 0 to 15, not '16.0'",
         "stamp"},
        {{"stamp", "raw", "out", "--version", "1"}, "--version wants MAJOR.MINOR, each 0 to 15, not '1'", "stamp"},
        {{"update", "--sim-latency", "5", "a.bin"}, "option --sim-latency is only valid with --simulate", "update"},
        {{"update", "--sim-absent", "a.bin"}, "option --sim-absent is only valid with --simulate", "update"},
        {{"update", "--simulate", "--sim-absent=yes", "a.bin"}, "option --sim-absent takes no value", "update"},
        {{"update", "--simulate", "--sim-latency", "-1", "a.bin"},
         "--sim-latency wants milliseconds from 0 to 60000, not '-1'", "update"},
        {{"update", "--simulate", "--sim-version=1.x", "a.bin"},
         "--sim-version wants MAJOR.MINOR, each 0 to 15, not '1.x'", "update"},
        {{"update", "--simulate", "--sim-fault", "drop", "a.bin"},
         "invalid --sim-fault 'drop': expected KIND@TARGET[xN][@DEVICE], for instance drop@data:5, refuse@erasex3 "
         "or unplug@data:9@2",
         "update"},
        {{"update", "--simulate", "--sim-fault", "explode@erase", "a.bin"},
         "invalid --sim-fault 'explode@erase': unknown fault kind 'explode' "
         "(refuse, drop, late, wrong, garbage or unplug)", "update"},
        {{"update", "--simulate", "--sim-fault", "drop@flash", "a.bin"},
         "invalid --sim-fault 'drop@flash': unknown fault target 'flash' (start, erase, data:K, version or end)",
         "update"},
        {{"update", "--simulate", "--sim-fault", "drop@erase3", "a.bin"},
         "invalid --sim-fault 'drop@erase3': unknown fault target 'erase3' (start, erase, data:K, version or end)",
         "update"},
        {{"update", "--simulate", "--sim-fault", "drop@data", "a.bin"},
         "invalid --sim-fault 'drop@data': the target data needs the report index, as data:K", "update"},
        {{"update", "--simulate", "--sim-fault", "drop@data:-1", "a.bin"},
         "invalid --sim-fault 'drop@data:-1': data report index '-1' is not a number from 0 to 100000000",
         "update"},
        {{"update", "--simulate", "--sim-fault", "drop@data:3x0", "a.bin"},
         "invalid --sim-fault 'drop@data:3x0': repeat count '0' is not a number from 1 to 1000000", "update"},
        {{"update", "--simulate", "--sim-fault", "late@endx", "a.bin"},
         "invalid --sim-fault 'late@endx': repeat count '' is not a number from 1 to 1000000", "update"},
        {{"list", "a.bin"}, "list takes no arguments", "list"},
        {{"update", "--wait", "5", "a.bin"},
         "update takes IMAGE: too many arguments (to wait up to 5 s, write --wait=5)", "update"},
        {{"update", "--wait", "a.bin", "b.bin"}, "update takes IMAGE: too many arguments", "update"},
        {{"update", "--wait=x", "a.bin"}, "--wait wants whole seconds from 1 to 86400, not 'x'", "update"},
        {{"update", "--all=1", "a.bin"}, "option --all takes no value", "update"},
        {{"update", "--all", "--serial", "VT0001", "a.bin"},
         "option --all takes every device: it does not go with --serial", "update"},
        {{"update", "--path", "virtual:1", "--all", "a.bin"},
         "option --all takes every device: it does not go with --path", "update"},
        {{"update", "--log=", "a.bin"}, "--log wants a file name", "update"},
        {{"update", "--station", "--all", "a.bin"},
         "option --station takes each device as it is connected: it does not go with --all", "update"},
        {{"update", "--serial", "VT0001", "--station", "a.bin"},
         "option --station takes each device as it is connected: it does not go with --serial", "update"},
        {{"update", "--station", "--path", "virtual:1", "a.bin"},
         "option --station takes each device as it is connected: it does not go with --path", "update"},
        {{"update", "--station", "--wait=5", "a.bin"},
         "option --station takes each device as it is connected: it does not go with --wait", "update"},
        {{"update", "--count", "2", "a.bin"}, "option --count is only valid with --station", "update"},
        {{"update", "--station", "--count", "0", "a.bin"},
         "--count wants a number of devices from 1 to 1000000, not '0'", "update"},
        {{"update", "--station", "--count=1000001", "a.bin"},
         "--count wants a number of devices from 1 to 1000000, not '1000001'", "update"},
        {{"update", "--station", "--count", "a.bin"}, "--count wants a number of devices from 1 to 1000000, not 'a.bin'",
         "update"},
        {{"update", "--sim-arrive", "5", "a.bin"}, "option --sim-arrive is only valid with --simulate", "update"},
        {{"list", "--simulate", "--sim-leave", "5"}, "option --sim-leave is not valid with list", "list"},
        {{"update", "--simulate", "--sim-arrive", "5@", "a.bin"},
         "--sim-arrive wants MS[@DEVICE], milliseconds from 0 to 600000 and a device from 1 to 64, not '5@'", "update"},
        {{"update", "--simulate", "--sim-arrive", "@2", "a.bin"},
         "--sim-arrive wants MS[@DEVICE], milliseconds from 0 to 600000 and a device from 1 to 64, not '@2'", "update"},
        {{"update", "--simulate", "--sim-devices", "2", "--sim-leave", "100@3", "a.bin"},
         "--sim-leave names device 3, but there are 2 virtual devices", "update"},
        {{"update", "--sim-devices", "2", "a.bin"}, "option --sim-devices is only valid with --simulate", "update"},
        {{"list", "--sim-no-permission"}, "option --sim-no-permission is only valid with --simulate", "list"},
        {{"update", "--simulate", "--sim-devices", "2", "--sim-fault", "drop@erase@3", "a.bin"},
         "--sim-fault names device 3, but there are 2 virtual devices", "update"},
        {{"update", "--simulate", "--sim-fault", "drop@erase@x", "a.bin"},
         "invalid --sim-fault 'drop@erase@x': device 'x' is not a number from 1 to 64", "update"},
        {{"list", "--sim-serial", "S1"}, "option --sim-serial is only valid with --simulate", "list"},
        {{"list", "--simulate", "--sim-serial", "S1", "--sim-serial", "S2"},
         "--sim-serial is given 2 times, but there is 1 virtual device", "list"},
        {{"update", "--simulate", "--sim-devices", "2", "--sim-product", "P", "--sim-product", "P", "--sim-product",
          "P", "a.bin"},
         "--sim-product is given 3 times, but there are 2 virtual devices", "update"},
        {{"update", "--simulate", "--sim-manufacturer", "a.bin"}, "update takes IMAGE: missing", "update"},
    };
    for (const auto& c : cases) {
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.code, 2) << c.reason;
        EXPECT_EQ(o.out, "") << c.reason;
        // Equality of the whole text also proves that just one mistake is told, even in rows where
        // a second could be found.
        EXPECT_EQ(o.err, UsageError(c.reason, c.command));
    }
}

// Every option against every command, standing before the command and after the
// operands: a command that takes it runs as it does without it (or shows its help),
// any other refuses it. A new option is one row; a new command one run and its name
// in the rows that it takes.
TEST_F(CliTest, OptionsAreTakenOnlyByTheirCommands) {
    const std::string image = BenchImage().string();
    // Per command, a quick complete run that each option it takes can join unchanged.
    const struct {
        // The update and list runs have no device, so they end quickly and with status 1. That is
        // still a normal outcome, to be told apart from the 2 of a refused option.
        std::string command;
        std::vector<std::string> args;
    } runs[] = {
        {"verify", {"verify", "--config", Bench(), image}},
        {"stamp",
         {"stamp", "--config", Bench(), Path("raw.bin").string(), Path("out.bin").string(), "--version", "1.2"}},
        {"update", {"update", "--config", Bench(), "--simulate", "--sim-absent", image}},
        {"list", {"list", "--config", Bench(), "--simulate", "--sim-absent"}},
    };
    // A station waits for devices until Ctrl-C: with none there it ends with the
    // outcome of an update that finds none.
    const Streams stopped{false, false, 300};
    // A row is the option with its value, the commands that accept it, whether the output stays
    // the same, and how the run has to be started. Options that change what is printed, such as
    // --json or --wait, are checked by their exit code alone.
    const struct {
        std::vector<std::string> option;
        // Commands not listed here are expected to refuse the option, so an option newly accepted
        // by a command fails this test until the row is extended.
        std::set<std::string> takenBy;
        bool sameOutput = true;  // false: it changes what is shown, not the outcome
        Streams streams = {};
    } rows[] = {
        {{"--help"}, {"verify", "stamp", "update", "list"}},
        {{"--config", Bench()}, {"verify", "stamp", "update", "list"}},
        {{"--version", "1.2"}, {"stamp"}},
        {{"--simulate"}, {"update", "list"}},
        {{"--json"}, {"update", "list"}, false},
        {{"--log", Path("options.log").string()}, {"update"}},
        {{"--serial", "VT0001"}, {"update"}},
        {{"--path", "virtual:1"}, {"update"}},
        {{"--wait=1"}, {"update"}, false},
        {{"--all"}, {"update"}},
        {{"--station"}, {"update"}, false, stopped},
        {{"--count", "1", "--station"}, {"update"}, false, stopped},
        {{"--sim-devices", "2"}, {"update", "list"}},
        {{"--sim-arrive-after", "5"}, {"update"}},
        {{"--sim-arrive", "5"}, {"update"}},
        {{"--sim-leave", "5@1"}, {"update"}},
        {{"--sim-no-permission"}, {"update", "list"}},
        {{"--sim-serial", "S1"}, {"update", "list"}},
        {{"--sim-manufacturer", "M1"}, {"update", "list"}},
        {{"--sim-product", "P1"}, {"update", "list"}},
        {{"--sim-latency", "5"}, {"update"}},
        {{"--sim-version", "1.0"}, {"update"}},
        {{"--sim-not-upgrade"}, {"update"}},
        {{"--sim-absent"}, {"update", "list"}},
        {{"--sim-fault", "drop@end"}, {"update"}},
    };
    for (const auto& run : runs) {
        // The reference for all rows of this command: accepted options are compared with this run
        // and not with a fixed text.
        const Outcome plain = Run(run.args);
        // Were the plain run itself refused, status 2 would say nothing in the rows that follow,
        // so the test stops here.
        ASSERT_NE(plain.code, 2) << run.command << ": " << plain.err;
        for (const auto& row : rows) {
            // The name as error messages give it, without an attached value: "--wait=1" becomes
            // "--wait". Where there is no equals sign the whole text is kept.
            const std::string name = row.option[0].substr(0, row.option[0].find('='));
            // Before the command the parser does not know yet whom the option belongs to, after
            // the operands it does; the outcome has to be the same.
            for (const bool first : {true, false}) {
                SCOPED_TRACE(run.command + " with " + name + (first ? " first" : " last"));
                // Joins the two halves in either order. For stamp this gives --version twice with
                // the same value, which is accepted as one.
                std::vector<std::string> args = first ? row.option : run.args;
                const std::vector<std::string>& rest = first ? run.args : row.option;
                args.insert(args.end(), rest.begin(), rest.end());
                // The row's special start, an interrupt after 300 ms for the station, is used
                // where the option is taken. A refused run ends by itself and must not get a
                // signal meant for a waiting one.
                const Outcome o = Run(args, row.takenBy.count(run.command) != 0 ? row.streams : Streams{});
                if (row.takenBy.count(run.command) == 0) {
                    EXPECT_EQ(o.code, 2);
                    EXPECT_EQ(o.out, "");
                    EXPECT_EQ(o.err, UsageError("option " + name + " is not valid with " + run.command, run.command));
                } else if (name == "--help") {
                    // Help replaces the run and so has status 0, even for the runs that end with 1
                    // without it.
                    EXPECT_EQ(o.code, 0);
                    EXPECT_EQ(o.out, HelpOf(run.command));
                    EXPECT_EQ(o.err, "");
                } else {
                    // The code of the plain run, 1 for update and list because no device is there.
                    // An option that is accepted must not turn that into another outcome.
                    EXPECT_EQ(o.code, plain.code);
                    if (row.sameOutput) {
                        EXPECT_EQ(o.out, plain.out);
                        EXPECT_EQ(o.err, plain.err);
                    }
                }
            }
        }
    }
}

// Each bound of the command line from both sides: its last accepted value runs
// (update: up to the search for the absent device), the first one past it is refused.
TEST_F(CliTest, BoundsTakeTheirLastValueAndRefuseTheNext) {
    // The image has to be a good one: accepted rows go through the whole verification before they
    // reach the search for a device.
    const std::string image = BenchImage().string();
    const std::vector<std::string> notFound = {"Can't find device", "Can't find device, Please connect device!"};
    // A row passes options to update and says how they are refused. Several give --sim-devices
    // too, since a device number is checked against that count: "5@64" is fine with 64 devices.
    const struct {
        std::vector<std::string> options;
        std::string refusal;  // empty: accepted
    } updateCases[] = {
        {{"--sim-latency", "0"}, ""},
        {{"--sim-latency", "60000"}, ""},
        {{"--sim-latency", "60001"}, "--sim-latency wants milliseconds from 0 to 60000, not '60001'"},
        {{"--sim-version", "0.0"}, ""},
        {{"--sim-version", "15.15"}, ""},
        {{"--sim-version", "15.16"}, "--sim-version wants MAJOR.MINOR, each 0 to 15, not '15.16'"},
        {{"--sim-version", "16.0"}, "--sim-version wants MAJOR.MINOR, each 0 to 15, not '16.0'"},
        {{"--sim-fault", "drop@data:0"}, ""},
        {{"--sim-fault", "drop@data:100000000"}, ""},
        {{"--sim-fault", "drop@data:100000001"},
         "invalid --sim-fault 'drop@data:100000001': data report index '100000001' is not a number from 0 to "
         "100000000"},
        {{"--sim-fault", "refuse@erasex1"}, ""},
        {{"--sim-fault", "refuse@erasex1000000"}, ""},
        {{"--sim-fault", "refuse@erasex1000001"},
         "invalid --sim-fault 'refuse@erasex1000001': repeat count '1000001' is not a number from 1 to 1000000"},
        {{"--sim-devices", "1"}, ""},
        {{"--sim-devices", "64", "--sim-fault", "drop@erase@64"}, ""},
        {{"--sim-devices", "65"}, "--sim-devices wants a number from 1 to 64, not '65'"},
        {{"--sim-devices", "0"}, "--sim-devices wants a number from 1 to 64, not '0'"},
        {{"--sim-fault", "drop@erase@1"}, ""},
        {{"--sim-fault", "drop@erase@65"}, "invalid --sim-fault 'drop@erase@65': device '65' is not a number from 1 to 64"},
        {{"--sim-fault", "drop@erase@0"}, "invalid --sim-fault 'drop@erase@0': device '0' is not a number from 1 to 64"},
        {{"--sim-arrive-after", "0"}, ""},
        {{"--sim-arrive-after", "600000"}, ""},
        {{"--sim-arrive-after", "600001"},
         "--sim-arrive-after wants milliseconds from 0 to 600000, not '600001'"},
        {{"--sim-arrive", "0"}, ""},
        {{"--sim-leave", "600000"}, ""},
        {{"--sim-leave", "600001"},
         "--sim-leave wants MS[@DEVICE], milliseconds from 0 to 600000 and a device from 1 to 64, not '600001'"},
        {{"--sim-devices", "64", "--sim-arrive", "5@64"}, ""},
        {{"--sim-devices", "64", "--sim-arrive", "5@65"},
         "--sim-arrive wants MS[@DEVICE], milliseconds from 0 to 600000 and a device from 1 to 64, not '5@65'"},
        {{"--sim-arrive", "5@0"},
         "--sim-arrive wants MS[@DEVICE], milliseconds from 0 to 600000 and a device from 1 to 64, not '5@0'"},
        {{"--wait=0"}, "--wait wants whole seconds from 1 to 86400, not '0'"},
        {{"--wait=86401"}, "--wait wants whole seconds from 1 to 86400, not '86401'"},
    };
    for (const auto& c : updateCases) {
        SCOPED_TRACE(c.options.back());
        // The device is absent, so an accepted bound such as a latency of 60000 ms or an arrival
        // after 600000 ms costs no time: nothing is ever sent or waited for.
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-absent"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image);
        const Outcome o = Run(args);
        if (c.refusal.empty()) {
            // Accepted means status 1 here, the outcome of a search that found nothing. Status 2
            // would be a refusal.
            EXPECT_EQ(o.code, 1);
            std::vector<std::string> expected = BenchVerifyLines(image);
            expected.insert(expected.end(), notFound.begin(), notFound.end());
            ExpectLines(Lines(o.out), expected);
            // Empty also because the notice about the missing system bus belongs to a run on a
            // device, and none begins.
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.code, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, UsageError(c.refusal, "update"));
        }
    }

    // The same bound for stamp, whose version goes into the image. Both parts end at 15, since
    // they share one byte, four bits each.
    const struct {
        std::string version;
        std::string shown;  // empty: refused
    } stampCases[] = {
        {"0.0", "FW 0.0"}, {"15.15", "FW 15.15"}, {"15.16", ""}, {"16.0", ""},
    };
    for (const auto& c : stampCases) {
        SCOPED_TRACE(c.version);
        const Outcome o = Run({"stamp", "--config", Bench(), Path("raw.bin").string(), Path("out.bin").string(),
                               "--version", c.version});
        if (c.shown.empty()) {
            EXPECT_EQ(o.code, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, UsageError("--version wants MAJOR.MINOR, each 0 to 15, not '" + c.version + "'",
                                        "stamp"));
        } else {
            EXPECT_EQ(o.code, 0) << o.err;
            // The line is compared in part, as the checksum depends on the version and differs
            // from row to row.
            EXPECT_NE(o.out.find(", version " + c.shown + ", checksum "), std::string::npos) << o.out;
        }
    }
}

// Two ways to fail with status 2: a document that is there but is not well formed, told on
// standard output, and one that can't be read at all, told on standard error with nothing on
// standard output. The image named does not exist, which shows that the configuration comes first.
TEST_F(CliTest, UnreadableConfigurationExitsTwo) {
    std::ofstream(Path("broken.xml")) << "<UpdaterInfo version=\"1\"><vid>";
    Outcome o = Run({"verify", "--config", Path("broken.xml").string(), "fw.bin"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "Can't parser config\n");

    o = Run({"verify", "--config", Path("missing.xml").string(), "fw.bin"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "daxo-updater: can't read the configuration " + Path("missing.xml").string() +
                         ": No such file or directory\n");
}

// A configuration is read up to 1 MiB, far beyond any real document; past that it
// is refused with the bound, and no more is read.
TEST_F(CliTest, ConfigurationIsReadUpToItsBound) {
    const fs::path image = BenchImage();
    // The bench document, padded with a comment to `size` bytes.
    auto padded = [&](const std::string& name, std::size_t size) {
        // Starts from the real document, so a padded file of the permitted size has to be accepted
        // and gives the usual lines.
        const std::string document = kBenchConfig;
        // The length of the text around the padding, 8 bytes with the newline. The number of
        // blanks is the wanted size less the document and these 8, so the file comes out at
        // exactly that size, which the check below confirms.
        const std::size_t frame = std::strlen("<!---->\n");
        std::ofstream(Path(name), std::ios::binary)
            << document << "<!--" << std::string(size - document.size() - frame, ' ') << "-->\n";
        EXPECT_EQ(fs::file_size(Path(name)), size);
        return Path(name).string();
    };
    // The bound from both sides: 1048576 bytes are taken, 1048577 are refused.
    const struct {
        std::string config;
        bool taken;
    } cases[] = {
        {padded("mib.xml", 1 << 20), true},
        {padded("over.xml", (1 << 20) + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // The time limit turns a reader that goes on and on into a failure after five seconds.
        const Outcome o = Run({"verify", "--config", c.config, image.string()}, {false, false, 0, 5000});
        if (c.taken) {
            EXPECT_EQ(o.code, 0);
            ExpectLines(Lines(o.out), BenchVerifyLines(image));
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.code, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "daxo-updater: can't read the configuration " + c.config + ": it is larger than 1 MiB\n");
        }
    }
}

// The shipped document is inside the program: stamp and verify run without any file beside it.
TEST_F(CliTest, StampThenVerifyWithTheShippedConfiguration) {
    std::ifstream in(DAXO_SHIPPED_CONFIG, std::ios::binary);
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Filled by the reader from the same file the program has built in, so the offsets and ids
    // below follow the shipped document when it changes.
    UpdaterSettings s;
    std::vector<std::string> expected = ReaderOutput(document, s);
    const std::vector<unsigned char> raw = RawImage(s.m_BinSize);
    WriteBytes(Path("raw.bin"), raw);

    const Outcome stamped =
        Run({"stamp", Path("raw.bin").string(), Path("fw.bin").string(), "--version", "3.10"});
    ASSERT_EQ(stamped.code, 0) << stamped.err;
    // Stamping works on a copy; the raw file must come out of it byte for byte as it was.
    EXPECT_EQ(ReadBytes(Path("raw.bin")), raw);

    const std::vector<unsigned char> image = ReadBytes(Path("fw.bin"));
    // Fatal, because the checks below index the image with offsets taken from the configuration.
    ASSERT_EQ(image.size(), raw.size());
    uint32_t sum = 0;
    // The checksum is the plain sum of the bytes before its own field, so ids and version are part
    // of it and have to be written first.
    for (uint32_t i = 0; i < s.m_BinChechsumFieldAddr; ++i) sum += image[i];
    // Both ids are stored with the high byte first: 0x1209 gives 0x12 and then 0x09.
    EXPECT_EQ(image[s.m_BinVIDFieldAddr], s.m_iVID >> 8);
    EXPECT_EQ(image[s.m_BinVIDFieldAddr + 1], s.m_iVID & 0xFF);
    EXPECT_EQ(image[s.m_BinPIDFieldAddr], s.m_iPID >> 8);
    EXPECT_EQ(image[s.m_BinPIDFieldAddr + 1], s.m_iPID & 0xFF);
    // Major in the high four bits, minor in the low four: 3.10 is 3 and 10, hence 0x3A.
    EXPECT_EQ(image[s.m_BinVersionFieldAddr], 0x3A);
    // Of the sum the low 16 bits are kept, high byte first. For a sum of 0x0123AB the two bytes
    // are 0x23 and 0xAB.
    EXPECT_EQ(image[s.m_BinChechsumFieldAddr], (sum >> 8) & 0xFF);
    EXPECT_EQ(image[s.m_BinChechsumFieldAddr + 1], sum & 0xFF);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) changed += raw[i] != image[i];
    // Two bytes each for vendor id, product id and checksum and one for the version make seven.
    // The bound is not an equality, because a raw byte may already have the value that is written
    // over it.
    EXPECT_LE(changed, 7u) << "only the seven field bytes may change";

    char checksum[8];
    // Six characters and the end mark fit into the eight bytes. The sum is cut to 16 bits here
    // too, as the field holds no more.
    std::snprintf(checksum, sizeof checksum, "0x%04x", sum & 0xFFFF);
    EXPECT_EQ(stamped.out, "Stamped " + Path("fw.bin").string() + ": vid 0x1209, pid 0x0001, version FW 3.10, "
                           "checksum " + checksum + "\n");

    const Outcome verified = Run({"verify", Path("fw.bin").string()});
    EXPECT_EQ(verified.code, 0);
    // The reader's lines for the shipped document, then the four of the verification, as without
    // --config the program uses the document inside it.
    expected.insert(expected.end(), {"Open " + Path("fw.bin").string(), "Verify bin file",
                                     "Bin file version : FW 3.10", "Bin verify passed"});
    ExpectLines(Lines(verified.out), expected);
}

// make-test-image, the scripts' image maker, writes the tests' image: raw as the
// suites make it, and stamped as daxo-updater stamps it.
TEST_F(CliTest, TheScriptsImageMakerWritesTheTestsImage) {
    // Runs the image maker on the bench configuration and expects it to be silent, since the
    // scripts would otherwise have its output among their own.
    const auto make = [&](std::vector<std::string> args) {
        const std::vector<std::string> config{"--config", Bench()};
        args.insert(args.begin(), config.begin(), config.end());
        const Outcome o = RunProgram(DAXO_MAKE_TEST_IMAGE_PROGRAM, args);
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out + o.err, "");
    };
    make({Path("default.bin").string()});
    // Without --seed the tool must give what RawBytes gives with its default, so both defaults
    // have to change together.
    EXPECT_EQ(ReadBytes(Path("default.bin")), testimage::RawBytes(0x100));
    make({"--seed", "7", Path("raw.bin").string()});
    // With seed 7 it must match the raw image from which the numbers of differing flash bytes in
    // these tests were taken.
    EXPECT_EQ(ReadBytes(Path("raw.bin")), RawImage(0x100));

    make({"--seed", "7", "--version", "2.5", Path("made.bin").string()});
    const Outcome stamped = Run({"stamp", "--config", Bench(), Path("raw.bin").string(), Path("stamped.bin").string(),
                                 "--version", "2.5"});
    ASSERT_EQ(stamped.code, 0) << stamped.err;
    // One image made in a single step, the other stamped from the raw one: both ways have to agree
    // on ids, version and checksum.
    EXPECT_EQ(ReadBytes(Path("made.bin")), ReadBytes(Path("stamped.bin")));
}

// Each bad image is made from a good one with a single thing wrong, so the line expected for it
// can't come from another check. The expected texts have to match the program's to the letter,
// spelling included.
TEST_F(CliTest, VerifyRefusesBadImagesWithTheReasonAndTheAlert) {
    const fs::path good = BenchImage();
    std::vector<unsigned char> bytes = ReadBytes(good);
    const std::vector<std::string> passed = BenchVerifyLines(good);
    // What the configuration reader writes, without the four lines of the verification, which
    // differ for each bad image.
    const std::vector<std::string> reader(passed.begin(), passed.end() - 4);

    std::vector<unsigned char> damaged = bytes;
    damaged[5] ^= 0x01;  // one bit before the checksum field, the checksum left as it was
    // Reads the checksum field as it is stored, high byte first.
    const unsigned stored = bytes[0xFE] << 8 | bytes[0xFF];
    // Flipping the lowest bit changes the sum by one: up if the bit is set now, down if it was
    // cleared. Adding 0xFFFF and keeping 16 bits is the same as taking one away, so 0x1000 becomes
    // 0x1001 or 0x0fff and 0x0000 becomes 0xffff.
    const unsigned found = (stored + ((damaged[5] & 1) ? 1 : 0xFFFF)) & 0xFFFF;
    WriteBytes(Path("damaged.bin"), damaged);
    char checksumLine[80];
    std::snprintf(checksumLine, sizeof checksumLine, "Error : Checksum error, requeset 0x%04x, bin file is 0x%04x",
                  stored, found);

    // One byte short, 255 instead of 256, which the message gives as 0x0000ff against 0x000100.
    WriteBytes(Path("short.bin"), std::vector<unsigned char>(bytes.begin(), bytes.end() - 1));
    std::vector<unsigned char> swapped = bytes;
    // The stored 0x12 0x09 becomes 0x09 0x12 and is read as 0x0912. The sum of the bytes stays the
    // same, so the checksum can't be what refuses this image.
    std::swap(swapped[0xF0], swapped[0xF1]);  // the vendor id in little-endian order
    WriteBytes(Path("swapped.bin"), swapped);
    // Larger than any image a configuration may name: refused unread.
    WriteBytes(Path("huge.bin"), {});
    // Grows the empty file to one byte past the limit without writing any data, so the test is
    // quick in spite of the size.
    fs::resize_file(Path("huge.bin"), uint64_t{kMaxBinSize} + 1);

    const struct {
        fs::path image;
        std::vector<std::string> tail;
    } cases[] = {
        {Path("damaged.bin"), {"Verify bin file", "Bin file version : FW 1.2", checksumLine,
                               "Bin file error: Bin is damage!"}},
        {Path("short.bin"), {"Verify bin file", "Error : Bin size error, requeset 0x000100, bin file is 0x0000ff",
                             "Bin file error: Bin is damage!"}},
        {Path("swapped.bin"), {"Verify bin file", "Error : Device vid error, requeset 0x1209, bin file is 0x0912",
                               "Bin file error: Bin is damage!"}},
        {Path("absent.bin"), {"Can't open bin file: Cna't load " + Path("absent.bin").string()}},
        {Path("huge.bin"), {"Can't open bin file: Cna't load " + Path("huge.bin").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.string());
        const Outcome o = Run({"verify", "--config", Bench(), c.image.string()});
        EXPECT_EQ(o.code, 1);
        std::vector<std::string> expected = reader;
        expected.push_back("Open " + c.image.string());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // The verification stops at the first thing wrong, which is why the tails differ in
        // length. Files that can't be loaded don't even get the line "Verify bin file".
        ExpectLines(Lines(o.out), expected);
    }
    // The good image again at the end, which shows that none of the cases above touched it.
    ExpectLines(Lines(Run({"verify", "--config", Bench(), good.string()}).out), passed);
}

// Every file the user names that cannot be used says why, in a line of the
// program's own after the lines the programs define; none is opened before its
// type is known, so a FIFO (or a device) is never opened and never waited on.
TEST_F(CliTest, FilesThatCannotBeUsedSayWhy) {
    // Goes through files that exist but are no use, among them a folder, devices, an empty file,
    // FIFOs and files that are not XML. The checks cover the exit code, the last line of standard
    // output and the whole of standard error.
    const fs::path image = BenchImage();
    fs::create_directory(Path("adir"));
    WriteBytes(Path("empty.bin"), {});
    // Not a configuration: its lines must never be shown.
    const std::string hashes = "root:$y$j9T$Qm9vYmFy$c2VjcmV0aGFzaA:19000:0:99999:7:::\n";
    // Stands for a file the user should not get to see through an error message. The parser may
    // name the place of the first mistake but not quote the line.
    std::ofstream(Path("shadow")) << hashes;
    std::ofstream(Path("mismatch.xml")) << "<UpdaterInfo>\n  <vid>1</pid>\n</UpdaterInfo>\n";
    // Both watches wait with the writing end, so a program that opened the FIFO for reading would
    // be noticed, whatever it did with it.
    FifoWatch imageFifo(Path("fifo.bin"), O_RDONLY);
    FifoWatch configFifo(Path("fifo.xml"), O_RDONLY);
    const std::string noFile = "No such file or directory";
    const std::string cnaLoad = "Can't open bin file: Cna't load ";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;  // the last line of standard output
        std::string err;  // the whole of standard error, without "daxo-updater: "
    } cases[] = {
        {{"verify", Path("absent.bin").string()}, 1, cnaLoad + Path("absent.bin").string(),
         "can't read the image " + Path("absent.bin").string() + ": " + noFile},
        {{"verify", Path("adir").string()}, 1, cnaLoad + Path("adir").string(),
         "can't read the image " + Path("adir").string() + ": Is a directory"},
        {{"verify", "/dev/null"}, 1, cnaLoad + "/dev/null", "can't read the image /dev/null: it is not a regular file"},
        {{"verify", Path("empty.bin").string()}, 1, cnaLoad + Path("empty.bin").string(),
         "can't read the image " + Path("empty.bin").string() + ": it is empty"},
        {{"verify", imageFifo.path()}, 1, cnaLoad + imageFifo.path(),
         "can't read the image " + imageFifo.path() + ": it is not a regular file"},
        {{"verify", "--config", configFifo.path(), image.string()}, 2, "",
         "can't read the configuration " + configFifo.path() + ": it is not a regular file"},
        {{"verify", "--config", Path("adir").string(), image.string()}, 2, "",
         "can't read the configuration " + Path("adir").string() + ": Is a directory"},
        {{"verify", "--config", Path("shadow").string(), image.string()}, 2, "Can't parser config",
         "can't read the configuration " + Path("shadow").string() + ": line 1, column 1: Start tag expected, "
         "'<' not found"},
        {{"verify", "--config", Path("mismatch.xml").string(), image.string()}, 2, "Can't parser config",
         "can't read the configuration " + Path("mismatch.xml").string() +
             ": line 2, column 15: Opening and ending tag mismatch: vid line 2 and pid"},
        {{"stamp", Path("adir").string(), Path("out.bin").string(), "--version", "1.2"}, 1, "",
         "can't open the raw image " + Path("adir").string() + ": Is a directory"},
        {{"stamp", "/dev/zero", Path("out.bin").string(), "--version", "1.2"}, 1, "",
         "can't open the raw image /dev/zero: it is not a regular file"},
        {{"stamp", "--config", Bench(), Path("raw.bin").string(), Path("nowhere/out.bin").string(), "--version",
          "1.2"},
         1, "", "can't write " + Path("nowhere/out.bin").string() + ": " + noFile},
    };
    for (const auto& c : cases) {
        // Picks the file at fault for the message: the one after --config when that comes right
        // after the command, otherwise the first operand.
        SCOPED_TRACE(c.args.at(c.args.size() > 2 && c.args[1] == "--config" ? 2 : 1));
        std::vector<std::string> args = c.args;
        // Rows of verify that are about the image get the bench configuration; rows about the
        // configuration name their own. The stamp rows run as they are, most of them with the
        // shipped document.
        if (args[0] == "verify" && args[1] != "--config") args.insert(args.begin() + 1, {"--config", Bench()});
        // A program that does wait on a FIFO, or reads /dev/zero without end, is killed after ten
        // seconds and the test fails.
        const Outcome o = Run(args, {false, false, 0, 10000});
        EXPECT_EQ(o.code, c.code);
        const std::vector<std::string> out = Lines(o.out);
        // For a configuration that can't even be read nothing is printed on standard output, which
        // an empty expected text stands for.
        EXPECT_EQ(out.empty() ? std::string() : out.back(), c.out);
        EXPECT_EQ(o.err, "daxo-updater: " + c.err + "\n");
        // Looks for a piece of the file's content in both streams, for every row and not just for
        // the one that names this file.
        EXPECT_EQ((o.out + o.err).find("c2VjcmV0aGFzaA"), std::string::npos) << "the file's content shown";
    }
    // Asked before the watches are destroyed, since their destructors open the FIFOs themselves.
    EXPECT_FALSE(imageFifo.opened());
    EXPECT_FALSE(configFifo.opened());

    // The JSON of update carries the same reasons.
    const std::string notXml = "can't read the configuration " + Path("shadow").string() +
                               ": line 1, column 1: Start tag expected, '<' not found";
    // With --json the reason moves into the document's message field, together with a result name
    // that scripts can test.
    nlohmann::json json = RunJson({"update", "--config", Path("shadow").string(), "--simulate", image.string()}, 2);
    EXPECT_EQ(json["result"], "configuration-unreadable");
    EXPECT_EQ(json["message"], notXml);
    json = RunJson({"update", "--config", Bench(), "--simulate", Path("adir").string()}, 1);
    EXPECT_EQ(json["result"], "image-rejected");
    EXPECT_EQ(json["message"], "can't read the image " + Path("adir").string() + ": Is a directory");
    // And the log.
    const std::string log = Path("reasons.log").string();
    // The log was already open when the configuration turned out to be unreadable, so it too ends
    // with a result line that holds the reason.
    EXPECT_EQ(Run({"update", "--config", Path("shadow").string(), "--simulate", "--log", log, image.string()}).code,
              2);
    EXPECT_NE(ReadText(log).find("result: configuration-unreadable (exit 2): " + notXml + "\n"), std::string::npos)
        << ReadText(log);
}

// ---- signed images, with minisign itself

class SignedImageTest : public CliTest {
protected:
    // A key pair made by minisign; its public key line and its key id as the tool names it.
    struct Key {
        // The three parts are the path of the secret key file, the base64 line that goes into a
        // configuration, and the key id that appears in the program's messages. An empty id means
        // that the public key file was not as expected.
        std::string secret;
        std::string line;
        std::string id;
    };

    Key MakeKey(const std::string& name) {
        Key key;
        key.secret = Path(name + ".key").string();
        const std::string pub = Path(name + ".pub").string();
        // -G makes a new pair and -W leaves the secret key without a password. minisign would
        // otherwise ask for one, and standard input is empty in these runs.
        const Outcome made = RunProgram(DAXO_MINISIGN_PROGRAM, {"-G", "-W", "-p", pub, "-s", key.secret});
        EXPECT_EQ(made.code, 0) << made.err;
        // A minisign public key file has two lines: a comment that ends in the key id, and the key
        // itself in base64.
        const std::vector<std::string> lines = Lines(ReadText(pub));
        EXPECT_EQ(lines.size(), 2u);
        // Guarded by an if because the fatal assertions of googletest can't be used in a function
        // that returns a value; the callers check that the id is not empty.
        if (lines.size() == 2) {
            // The id is the last word of the comment line.
            key.id = lines[0].substr(lines[0].rfind(' ') + 1);
            key.line = lines[1];
        }
        return key;
    }

    // minisign -S: the prehashed form unless `legacy`; its default trusted comment unless `comment`.
    void Sign(const Key& key, const fs::path& image, bool legacy = false, const std::string& comment = "") {
        // minisign writes the signature next to the image, as the image's name with .minisig
        // added, which is where the updater looks for it.
        std::vector<std::string> args{"-S", "-s", key.secret, "-m", image.string()};
        // The legacy form signs the file itself, the default one a hash of it; the updater has to
        // take both.
        if (legacy) args.push_back("-l");
        if (!comment.empty()) args.insert(args.end(), {"-t", comment});
        const Outcome signed_ = RunProgram(DAXO_MINISIGN_PROGRAM, args);
        EXPECT_EQ(signed_.code, 0) << signed_.err;
    }

    // The bench document trusting `keys`.
    std::string TrustingConfig(const std::string& name, const std::vector<Key>& keys) {
        // Adds the element to the bench document as text, just before the closing tag, with one
        // publicKey for each key. The rest stays the same, so the reader's and the verification's
        // lines can be compared as usual.
        std::string document = kBenchConfig;
        std::string element = "\t<trustedKeys>\n";
        for (const Key& key : keys) element += "\t\t<publicKey>" + key.line + "</publicKey>\n";
        element += "\t</trustedKeys>\n";
        document.insert(document.find("</UpdaterInfo>"), element);
        std::ofstream(Path(name)) << document;
        return Path(name).string();
    }

    // A copy of the bench image under `name`, changed by `change`.
    fs::path ImageCopy(const std::string& name, const std::vector<unsigned char>& bytes) {
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    // The line of `signature`'s file starting at line `line` (from 0), changed by `change`.
    static void EditLine(const fs::path& signature, int line, const std::function<void(std::string&)>& change) {
        // A minisign signature file has four lines: a comment that is not signed, the signature,
        // the trusted comment, and the global signature, which covers the signature and the
        // trusted comment. Changing one of them shows which check notices it.
        std::vector<std::string> lines = Lines(ReadText(signature));
        // Fatal within this helper, so a file of another form is left as it was and no line is
        // indexed that isn't there.
        ASSERT_EQ(lines.size(), 4u);
        change(lines[static_cast<std::size_t>(line)]);
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        WriteBytes(signature, std::vector<unsigned char>(text.begin(), text.end()));
    }

    // One base64 digit of `text` swapped for another.
    static void FlipDigit(std::string& text, std::size_t at) { text.at(at) = text.at(at) == 'A' ? 'B' : 'A'; }

    // The trusted comment minisign wrote into `signature`, as the line shows it.
    static std::string ShownComment(const fs::path& signature) {
        // Takes the third line without its label. minisign's default comment separates its parts
        // with tabs, which the program shows as blanks.
        std::string comment = Lines(ReadText(signature)).at(2).substr(std::string("trusted comment: ").size());
        std::replace(comment.begin(), comment.end(), '\t', ' ');
        return comment;
    }
};

// verify and update take an image only with a good signature by a trusted key:
// minisign's two forms, each part of its file tampered with, another key, no
// file or a broken one; a document with two keys takes either.
TEST_F(SignedImageTest, VerifyTakesOnlyAGoodSignatureByATrustedKey) {
    const Key a = MakeKey("a");
    const Key b = MakeKey("b");
    const Key stranger = MakeKey("stranger");
    // Ends the test early if a key could not be made; the messages below would otherwise be
    // compared with empty ids.
    ASSERT_FALSE(a.id.empty() || b.id.empty() || stranger.id.empty());
    const std::string trustsA = TrustingConfig("trusts-a.xml", {a});
    const std::string trustsAB = TrustingConfig("trusts-ab.xml", {a, b});
    // All the images are copies of these bytes, so without a signature check each untouched one
    // would pass.
    const std::vector<unsigned char> good = ReadBytes(BenchImage());

    const fs::path prehashed = ImageCopy("prehashed.bin", good);
    Sign(a, prehashed);
    const fs::path legacy = ImageCopy("legacy.bin", good);
    Sign(a, legacy, true, "Bench release 1.2");
    const fs::path byB = ImageCopy("by-b.bin", good);
    Sign(b, byB, false, "by b");
    const fs::path byStranger = ImageCopy("by-stranger.bin", good);
    Sign(stranger, byStranger);
    // A byte changed after signing, and another by as much the other way: the checksum still holds.
    std::vector<unsigned char> changed = good;
    const fs::path tampered = ImageCopy("tampered.bin", good);
    // Signed while the bytes were still good; the changed bytes are written over the image
    // afterwards and the signature file stays as it is.
    Sign(a, tampered);
    changed[0x20] = static_cast<unsigned char>(changed[0x20] + 1);
    changed[0x21] = static_cast<unsigned char>(changed[0x21] - 1);
    WriteBytes(tampered, changed);
    const fs::path badSignature = ImageCopy("bad-signature.bin", good);
    Sign(a, badSignature);
    // Digit 40 lies in the signature proper: algorithm and key id take the first ten bytes, which
    // is fourteen base64 digits. The file therefore still names the trusted key, and what fails is
    // the signature itself.
    EditLine(fs::path(badSignature.string() + ".minisig"), 1, [](std::string& l) { FlipDigit(l, 40); });
    const fs::path badComment = ImageCopy("bad-comment.bin", good);
    Sign(a, badComment, false, "Bench release 1.2");
    // Turns "Bench release 1.2" into "Bench release 1.3". The signature over the image still
    // holds, so just the global signature can show that the comment was altered.
    EditLine(fs::path(badComment.string() + ".minisig"), 2, [](std::string& l) { l.back() = '3'; });
    const fs::path badGlobal = ImageCopy("bad-global.bin", good);
    Sign(a, badGlobal);
    // Here image, signature and comment are as they were and the global signature alone is wrong;
    // the program reports it as a comment that doesn't match.
    EditLine(fs::path(badGlobal.string() + ".minisig"), 3, [](std::string& l) { FlipDigit(l, 20); });
    const fs::path unsigned_ = ImageCopy("unsigned.bin", good);
    const fs::path broken = ImageCopy("broken.bin", good);
    Sign(a, broken);
    const std::vector<std::string> brokenLines = Lines(ReadText(broken.string() + ".minisig"));
    // Keeps the first two lines, comment and signature, so the file is cut off before the trusted
    // comment.
    std::ofstream(broken.string() + ".minisig") << brokenLines.at(0) << "\n" << brokenLines.at(1) << "\n";

    const std::string refused = "Bin file error: Bin is damage!";
    const struct {
        fs::path image;
        std::string config;
        int code;
        // A good image passes with two lines, the second naming key and comment. A refused one
        // ends in the error and the same closing line as a damaged image.
        std::vector<std::string> tail;  // after the version line
    } cases[] = {
        {prehashed, trustsA, 0,
         {"Bin verify passed", "Bin signature verified, key " + a.id + ", trusted comment: " +
                                   ShownComment(prehashed.string() + ".minisig")}},
        {legacy, trustsA, 0,
         {"Bin verify passed", "Bin signature verified, key " + a.id + ", trusted comment: Bench release 1.2"}},
        {byStranger, trustsA, 1,
         {"Error : Signature error, signed by key " + stranger.id + ", which is not trusted", refused}},
        {byB, trustsA, 1, {"Error : Signature error, signed by key " + b.id + ", which is not trusted", refused}},
        {tampered, trustsA, 1,
         {"Error : Signature error, bin file does not match the signature by key " + a.id, refused}},
        {badSignature, trustsA, 1,
         {"Error : Signature error, bin file does not match the signature by key " + a.id, refused}},
        {badComment, trustsA, 1,
         {"Error : Signature error, trusted comment does not match the signature by key " + a.id, refused}},
        {badGlobal, trustsA, 1,
         {"Error : Signature error, trusted comment does not match the signature by key " + a.id, refused}},
        {unsigned_, trustsA, 1, {"Error : Signature error, can't read unsigned.bin.minisig", refused}},
        {broken, trustsA, 1, {"Error : Signature error, broken.bin.minisig is not a minisign signature", refused}},
        {prehashed, trustsAB, 0,
         {"Bin verify passed", "Bin signature verified, key " + a.id + ", trusted comment: " +
                                   ShownComment(prehashed.string() + ".minisig")}},
        {byB, trustsAB, 0, {"Bin verify passed", "Bin signature verified, key " + b.id + ", trusted comment: by b"}},
        {byStranger, trustsAB, 1,
         {"Error : Signature error, signed by key " + stranger.id + ", which is not trusted", refused}},
        // A document without keys: today's lines, signature or not.
        {unsigned_, Bench(), 0, {"Bin verify passed"}},
        {badGlobal, Bench(), 0, {"Bin verify passed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.filename().string() + " with " + fs::path(c.config).filename().string());
        const Outcome o = Run({"verify", "--config", c.config, c.image.string()});
        EXPECT_EQ(o.code, c.code);
        // A missing signature file is a file that can't be read, so standard error gives the
        // system's reason as well. It happens only where the configuration names keys; without
        // keys the signature is not looked for.
        const bool noSignature = c.image == unsigned_ && c.config != Bench();
        EXPECT_EQ(o.err, noSignature ? "daxo-updater: can't read the signature " + unsigned_.string() +
                                           ".minisig: No such file or directory\n"
                                     : "");
        UpdaterSettings settings;
        // The reader's lines are taken for the row's own configuration, since the documents with
        // keys are not the bench document.
        std::vector<std::string> expected = ReaderOutput(ReadText(c.config), settings);
        expected.insert(expected.end(), {"Open " + c.image.string(), "Verify bin file", "Bin file version : FW 1.2"});
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ExpectLines(Lines(o.out), expected);
    }
}

// update refuses before any device is touched, each of --all's too; a good
// signature's line comes before the device's.
TEST_F(SignedImageTest, UpdateRefusesAnUnsignedImageBeforeAnyDevice) {
    // The same run is made with a tampered and with a good image, once for a single device and
    // once with --all and two devices.
    const Key a = MakeKey("a");
    const std::string trustsA = TrustingConfig("trusts-a.xml", {a});
    const std::vector<unsigned char> good = ReadBytes(BenchImage());
    const fs::path signedImage = ImageCopy("signed.bin", good);
    Sign(a, signedImage, false, "Bench release 1.2");
    std::vector<unsigned char> changed = good;
    // One byte up and its neighbour down leave the sum alone, so the image passes the checksum and
    // the signature has to refuse it.
    changed[0x40] = static_cast<unsigned char>(changed[0x40] + 1);
    changed[0x41] = static_cast<unsigned char>(changed[0x41] - 1);
    const fs::path tampered = ImageCopy("tampered.bin", changed);
    // The tampered image gets the signature of the good one, as if the image had been exchanged
    // after its release.
    fs::copy_file(signedImage.string() + ".minisig", tampered.string() + ".minisig");

    UpdaterSettings settings;
    const std::vector<std::string> reader = ReaderOutput(ReadText(trustsA), settings);
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "one device");
        std::vector<std::string> args{"update", "--config", trustsA, "--simulate", "--sim-version", "1.0"};
        if (all) args.insert(args.end(), {"--all", "--sim-devices", "2"});

        // A copy, so that the good image can be added to the untouched list further down.
        std::vector<std::string> refusedArgs = args;
        refusedArgs.push_back(tampered.string());
        const Outcome refused = Run(refusedArgs);
        EXPECT_EQ(refused.code, 1);
        std::vector<std::string> expected = reader;
        expected.insert(expected.end(),
                        {"Open " + tampered.string(), "Verify bin file", "Bin file version : FW 1.2",
                         "Error : Signature error, bin file does not match the signature by key " + a.id,
                         "Bin file error: Bin is damage!"});
        ExpectLines(Lines(refused.out), expected);
        // A virtual device that had been made would report the state of its flash here at the end
        // of the run.
        EXPECT_EQ(refused.err, "") << "no device was made";

        args.push_back(signedImage.string());
        const Outcome done = Run(args);
        EXPECT_EQ(done.code, 0) << done.err;
        const std::vector<std::string> out = Lines(done.out);
        expected = reader;
        expected.insert(expected.end(),
                        {"Open " + signedImage.string(), "Verify bin file", "Bin file version : FW 1.2",
                         "Bin verify passed",
                         "Bin signature verified, key " + a.id + ", trusted comment: Bench release 1.2"});
        // At least one line has to follow the verification's, which also keeps the slice taken
        // below within the output.
        ASSERT_GT(out.size(), expected.size());
        // Compares the opening lines only. What comes after them depends on the devices, and of
        // that the last line is checked.
        ExpectLines(std::vector<std::string>(out.begin(), out.begin() + static_cast<long>(expected.size())),
                    expected);
        EXPECT_EQ(out.back(), all ? "2 of 2 devices complete" : "Update complete, new version is FW 1.2");
    }
}

// stamp refuses a raw image of another size than the configured one and an output that is the raw
// image itself; in both cases nothing is written.
TEST_F(CliTest, StampRefusesWrongSizeAndItsOwnInput) {
    const std::vector<unsigned char> raw = RawImage(0x100);
    WriteBytes(Path("raw.bin"), raw);
    WriteBytes(Path("long.bin"), RawImage(0x101));
    WriteBytes(Path("short.bin"), RawImage(0xFF));
    WriteBytes(Path("empty.bin"), {});
    // A second name for the raw image. Stamping onto it would overwrite the raw bytes through the
    // link.
    fs::create_symlink(Path("raw.bin"), Path("link.bin"));
    // The same file under another spelling of its path. A comparison of the two texts would take
    // them for two files, so the program has to compare the files themselves.
    const std::string rawDotted = (dir_ / "." / "raw.bin").string();

    const struct {
        std::string rawPath;
        std::string outPath;
        std::string message;
    } cases[] = {
        {Path("long.bin").string(), Path("out.bin").string(),
         "daxo-updater: can't stamp " + Path("long.bin").string() +
             ": the raw image is 0x000101 bytes, the configuration wants 0x000100"},
        {Path("short.bin").string(), Path("out.bin").string(),
         "daxo-updater: can't stamp " + Path("short.bin").string() +
             ": the raw image is 0x0000ff bytes, the configuration wants 0x000100"},
        {Path("empty.bin").string(), Path("out.bin").string(),
         "daxo-updater: can't stamp " + Path("empty.bin").string() +
             ": the raw image is 0x000000 bytes, the configuration wants 0x000100"},
        {Path("raw.bin").string(), rawDotted,
         "daxo-updater: won't stamp " + Path("raw.bin").string() + " onto itself: OUT must be another file than RAW"},
        {Path("raw.bin").string(), Path("link.bin").string(),
         "daxo-updater: won't stamp " + Path("raw.bin").string() + " onto itself: OUT must be another file than RAW"},
        {Path("none.bin").string(), Path("out.bin").string(),
         "daxo-updater: can't open the raw image " + Path("none.bin").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const Outcome o = Run({"stamp", "--config", Bench(), c.rawPath, c.outPath, "--version", "1.2"});
        EXPECT_EQ(o.code, 1) << c.message;
        EXPECT_EQ(o.err, c.message + "\n");
        // A refusal must not leave an empty or half-made output behind, and the line after this
        // one makes sure that the raw image survived.
        EXPECT_FALSE(fs::exists(Path("out.bin")));
        EXPECT_EQ(ReadBytes(Path("raw.bin")), raw);
    }
}

// The plain successful run against a virtual device, checked on both streams: status lines on
// standard output, the hold notice, the progress and the flash comparison on standard error.
TEST_F(CliTest, SimulatedUpdateWritesEverySectionAndEndsWithTheOutcome) {
    const fs::path image = BenchImage();
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", image.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> expected = BenchVerifyLines(image);
    // The version read back comes from the second section's flash: the mapping of the
    // image's version field to a device address holds.
    expected.insert(expected.end(), {"Device Version: FW 1.0", "Update complete, new version is FW 1.2"});
    ExpectLines(Lines(o.out), expected);

    const std::vector<std::string> err = Lines(o.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.at(0), kNoSleepHold);
    EXPECT_EQ(err.back(), "Simulated device: flash equals the image's sections (256 bytes in 2 sections)");
    // Not a terminal: plain lines, one per tenth.
    EXPECT_TRUE(std::regex_match(err.at(1), std::regex(R"(Progress  1\d\.\d%  \d+/256 bytes  elapsed .*)")))
        << err.at(1);
    EXPECT_TRUE(std::regex_match(err.at(err.size() - 2),
                                 std::regex(R"(Progress 100\.0%  256/256 bytes  elapsed \d\d:\d\d\.\d  left 00:00\.0)")))
        << err.at(err.size() - 2);
    // The hold notice, ten progress lines and the device's summary. The 256 bytes go out in 16
    // reports of 6.25% each, and a line appears when a new tenth is reached, the first at 12.5%
    // after the second report.
    EXPECT_EQ(err.size(), 12u);
}

// On a terminal the progress is one bar redrawn in place, finished on its own line
// before the summary; the status lines on standard output are untouched by it.
TEST_F(CliTest, SimulatedUpdateDrawsABarOnATerminal) {
    const fs::path image = BenchImage();
    // Standard error is a terminal and standard output a file, so the program has to decide about
    // the bar by standard error alone.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", image.string()},
                          {false, true});
    EXPECT_EQ(o.code, 0);
    std::vector<std::string> expected = BenchVerifyLines(image);
    expected.insert(expected.end(), {"Device Version: FW 1.0", "Update complete, new version is FW 1.2"});
    ExpectLines(Lines(o.out), expected);

    // The terminal turns each "\n" into "\r\n".
    const std::string err = std::regex_replace(o.err, std::regex("\r\n"), "\n");
    // The word stands for the plain lines of a run without a terminal; on a terminal the bar
    // replaces them altogether.
    EXPECT_EQ(err.find("Progress "), std::string::npos) << err;
    // The pattern pins the order of the last bytes: row erased, full bar, row erased again, then
    // the summary as the last line. Without the second erase the end of the bar would stay visible
    // behind a shorter text.
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(\r\x1b\[K\[#{24}\] 100\.0%  256/256 bytes  elapsed \d\d:\d\d\.\d  left 00:00\.0\r\x1b\[K)"
                        R"(Simulated device: flash equals the image's sections \(256 bytes in 2 sections\)\n$)")))
        << err;
}

// The bar fits the terminal, whatever its width and when it changes: never a
// character past the last column; the bar is shortened first, then left out,
// then the byte counts. It is taken off before the final message, so that
// nothing is drawn after it.
TEST_F(CliTest, TheBarFitsTheTerminalAndIsGoneBeforeTheFinalMessage) {
    // Reads the raw bytes for the width of each drawing and the replayed rows for what is left on
    // the screen at the end, as the two can go wrong independently.
    const fs::path image = BenchImage();
    // The latency of 40 ms a reply stretches the run, so that several bars are drawn and the
    // resize falls into the middle of it.
    const std::vector<std::string> one{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                       "--sim-latency", "40", image.string()};
    std::vector<std::string> all = one;
    // Put in before the last argument, which has to stay the image.
    all.insert(all.end() - 1, {"--all", "--sim-devices", "2"});
    const std::string bytes = R"(  \d+/256 bytes)";
    // The time left is shown as dashes until it can be estimated, so both forms have to match.
    const std::string times = R"(  elapsed \d\d:\d\d\.\d  left (\d\d:\d\d\.\d|--:--\.-))";
    const std::string equal = R"(Simulated device: flash equals the image's sections \(256 bytes in 2 sections\))";
    const struct {
        std::string name;
        std::vector<std::string> args;
        unsigned short columns;
        unsigned short narrowTo;
        // At least one drawing has to have this form. The others are checked for their width
        // alone, since the lines of a second device or an early bar may look different.
        std::string drawn;                // a drawing of the bar, after the resize when there is one
        std::vector<std::string> last;    // the terminal's last rows
    } cases[] = {
        {"200 columns", one, 200, 0, R"(\[[#-]{30}\] +\d+\.\d%)" + bytes + times,
         {R"(Update complete, new version is FW 1\.2)", equal}},
        {"80 columns: a shorter bar", one, 80, 0, R"(\[[#-]{10,29}\] +\d+\.\d%)" + bytes + times,
         {R"(Update complete, new version is FW 1\.2)", equal}},
        {"40 columns: no bar, no bytes", one, 40, 0, R"( *\d+\.\d%)" + times,
         {R"(Update complete, new version is FW 1\.2)", equal}},
        {"200, then 40", one, 200, 40, R"( *\d+\.\d%)" + times, {R"(Update complete, new version is FW 1\.2)", equal}},
        {"--all at 80", all, 80, 0, R"(virtual:1  \[[#-]{10,29}\] +\d+\.\d%)" + bytes + times,
         {R"(virtual:2  VT0002  complete  FW 1\.0  FW 1\.2  .*)", "2 of 2 devices complete"}},
        {"--all at 70: no bar", all, 70, 0, R"(virtual:1 +\d+\.\d%)" + bytes + times,
         {R"(virtual:2  VT0002  complete  FW 1\.0  FW 1\.2  .*)", "2 of 2 devices complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OnTerminal t = RunOnTerminal(c.args, c.columns, c.narrowTo);
        EXPECT_EQ(t.code, 0) << t.bytes;
        std::size_t from = 0;
        if (c.narrowTo > 0) {
            ASSERT_NE(t.resizedAt, std::string::npos);
            // A drawing under way as the terminal changed may still be the wide one.
            from = t.bytes.find('\r', t.resizedAt);
            ASSERT_NE(from, std::string::npos);
            // Goes to the second carriage return after the resize. The first may begin a drawing
            // that was composed for the old width.
            from = t.bytes.find('\r', from + 1);
            ASSERT_NE(from, std::string::npos);
        }
        // Each drawing of the progress as it was sent (the text between a line's
        // start or an escape and the next), all within the terminal's width.
        bool seen = false;
        const std::string sent = t.bytes.substr(from);
        // After a resize the narrower width counts, because everything before it has been cut off
        // from the text.
        const std::size_t columns = c.narrowTo > 0 ? c.narrowTo : c.columns;
        for (const std::string& piece : Pieces(sent)) {
            // Pieces without a percent sign are status lines. These may be longer than the
            // terminal is wide and are not part of this check.
            if (piece.find('%') == std::string::npos) continue;
            // Strictly shorter than the width: a character in the last column makes many terminals
            // wrap, after which a carriage return would no longer reach the start of the bar.
            EXPECT_LT(piece.size(), columns) << piece;
            seen = seen || std::regex_match(piece, std::regex(c.drawn));
        }
        EXPECT_TRUE(seen) << "no drawing like " << c.drawn << " in:\n" << sent;
        // Replays the whole run from its first byte, not just the part after the resize, because
        // the rows depend on each cursor movement before.
        const std::vector<std::string> rows = ShowOnTerminal(t.bytes);
        ASSERT_GE(rows.size(), c.last.size());
        for (std::size_t i = 0; i < c.last.size(); ++i) {
            const std::string& row = rows[rows.size() - c.last.size() + i];
            EXPECT_TRUE(std::regex_match(row, std::regex(c.last[i]))) << row;
        }
        // The final message is not followed by a drawing.
        const std::size_t final = t.bytes.rfind(c.args[4] == "--all" ? "complete, new version" : "Update complete");
        ASSERT_NE(final, std::string::npos);
        EXPECT_EQ(t.bytes.find('%', final), std::string::npos) << t.bytes.substr(final);
    }
}

// A terminal that takes no escapes (TERM=dumb) gets plain lines, a line per tenth.
TEST_F(CliTest, ADumbTerminalGetsPlainLines) {
    const fs::path image = BenchImage();
    const char* term = std::getenv("TERM");
    // Copied into a string before setenv is called, since the pointer from getenv may no longer be
    // good after the variable has changed.
    const std::string saved = term != nullptr ? term : "";
    setenv("TERM", "dumb", 1);
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "one");
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0"};
        if (all) args.insert(args.end(), {"--all", "--sim-devices", "2"});
        args.push_back(image.string());
        const OnTerminal t = RunOnTerminal(args, 80);
        EXPECT_EQ(t.code, 0) << t.bytes;
        // Not one escape character may be sent, neither for erasing a line nor for moving the
        // cursor.
        EXPECT_EQ(t.bytes.find('\x1b'), std::string::npos) << t.bytes;
        const std::string label = all ? "virtual:1: " : "";
        // After two reports of 16 bytes: 32 of 256 bytes are 12.5%, the first value in a new
        // tenth. With --all the line begins with the device's path.
        EXPECT_NE(t.bytes.find(label + "Progress  12.5%  32/256 bytes  elapsed "), std::string::npos) << t.bytes;
        EXPECT_NE(t.bytes.find(label + "Progress 100.0%  256/256 bytes  elapsed "), std::string::npos) << t.bytes;
    }
    // Puts the variable back as it was, or removes it if there was none, since the tests that
    // follow in this process pass it on to their programs.
    if (term != nullptr)
        setenv("TERM", saved.c_str(), 1);
    else
        unsetenv("TERM");
}

// Sections weigh the same share of the progress whatever their size; the bytes shown are
// the bytes written, and a run that ends between two tenths still shows where it ended.
TEST_F(CliTest, ProgressCountsTheBytesOfUnevenSections) {
    const fs::path image = BenchImage();
    std::string uneven = kBenchConfig;
    // Has to match the bench document to the byte, with newline and tabs; the check below fails if
    // that document is laid out differently.
    const std::string sections = R"(<section binStartAddr="0x00" size="0x80" mcuStartAddr="0x1000"/>
		<section binStartAddr="0x80" size="0x80" mcuStartAddr="0x2000"/>)";
    ASSERT_NE(uneven.find(sections), std::string::npos);
    // Three sections of 32, 0 and 88 bytes, 120 together. The middle one has nothing to send but
    // still has its share of the progress.
    uneven.replace(uneven.find(sections), sections.size(),
                   R"(<section binStartAddr="0x00" size="0x20" mcuStartAddr="0x1000"/>
		<section binStartAddr="0x20" size="0x0" mcuStartAddr="0x3000"/>
		<section binStartAddr="0x80" size="0x58" mcuStartAddr="0x2000"/>)");
    std::ofstream(Path("uneven.xml")) << uneven;

    const Outcome o = Run({"update", "--config", Path("uneven.xml").string(), "--simulate", image.string()});
    EXPECT_EQ(o.code, 0) << o.out;
    std::vector<std::string> shown;
    // Cuts off the times, which differ from run to run. Lines without them, the notice and the
    // summary, are kept whole.
    for (const std::string& line : Lines(o.err)) shown.push_back(line.substr(0, line.find("  elapsed")));
    // Each of the three sections weighs a third. After 16 of the first 32 bytes that is 16.7%,
    // after 32 it is 33.3%; with 32 of the 88 bytes it is 33.3 + 33.3 * 32/88 = 45.5%. The last
    // report carries 8 bytes but counts as a full one in the percentage: 33.3 + 33.3 * 96/88 =
    // 69.7%.
    const std::vector<std::string> expected{
        kNoSleepHold,
        "Progress  16.7%  16/120 bytes",  "Progress  33.3%  32/120 bytes",  "Progress  45.5%  64/120 bytes",
        "Progress  51.5%  80/120 bytes",  "Progress  63.6%  112/120 bytes", "Progress  69.7%  120/120 bytes",
        "Simulated device: flash equals the image's sections (120 bytes in 2 sections)",
    };
    EXPECT_EQ(shown, expected);
}

// A reader that stops early (`| head`) must not kill the run halfway through the flash.
TEST_F(CliTest, SimulatedUpdateOutlivesItsReader) {
    const fs::path image = BenchImage();
    // Standard output is a pipe without a reader. Writing to it raises SIGPIPE, which ends a
    // program that does not deal with it, and the runner would report that as a death by signal.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", image.string()}, {true, false});
    EXPECT_EQ(o.code, 0);
    ASSERT_FALSE(o.err.empty());
    // The status lines are lost, so the proof that the update went through to the end is the flash
    // comparison on standard error.
    EXPECT_EQ(Lines(o.err).back(), "Simulated device: flash equals the image's sections (256 bytes in 2 sections)");
}

// Injects one fault or two per run and checks the lines shown, the exit code and what the device's
// flash holds afterwards. The configuration has a retry count of 2, so a fault on two attempts
// fails the run and a fault on one is overcome.
TEST_F(CliTest, SimulatedFaultsGiveTheirLinesAndExitCode) {
    const fs::path image = BenchImage();
    const std::vector<std::string> verified = BenchVerifyLines(image);
    const std::string equal = "Simulated device: flash equals the image's sections (256 bytes in 2 sections)";
    // The flash figures follow from reports of 16 bytes, eight to a section. With reports 0 to 9
    // written 160 bytes are right and 96 differ, the first at 0x2000 + 2 * 16 = 0x002020.
    // Unplugged at report 3, 48 are right and 208 differ, from 0x001030.
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> tail;  // after the verification's lines
        int code;
        std::string summary;  // last line on stderr; empty: no run, no summary
    } cases[] = {
        {{"--sim-fault", "refuse@erasex2"},
         {"Device Version: FW 1.0", "Can't erase mcu(#)", "Can't erase mcu(#)", "Device Erase Flash Error(#)"},
         1,
         "Simulated device: flash differs from the image's sections (256 of 256 bytes differ, first at flash "
         "address 0x001000)"},
        {{"--sim-fault", "garbage@data:9x2"},
         {"Device Version: FW 1.0", "Unknow reply code(#)", "Unknow reply code(#)",
          "Device Download Data Error(#)"},
         1,
         // The device wrote report 9; only its reply was garbled.
         "Simulated device: flash differs from the image's sections (96 of 256 bytes differ, first at flash "
         "address 0x002020)"},
        {{"--sim-fault", "unplug@data:3"},
         {"Device Version: FW 1.0", "Read data reply fail(#)", "Write data fail(#)", "Device Download Data Error(#)"},
         1,
         "Simulated device: flash differs from the image's sections (208 of 256 bytes differ, first at flash "
         "address 0x001030)"},
        {{"--sim-fault", "drop@versionx2"},
         {"Device Version: FW 1.0", "Unknow reply code(#)", "Unknow reply code(#)",
          "Write get version code fail(#)"},
         1, equal},
        {{"--sim-fault", "wrong@endx2"},
         {"Device Version: FW 1.0", "Unknow reply code(#)", "Unknow reply code(#)", "Write end code fail(#)"},
         1, equal},
        // A late reply answers the retry, and the retry's own reply is dropped
        // before the next report goes out: every later exchange reads its own.
        {{"--sim-fault", "late@data:2"},
         {"Device Version: FW 1.0", "Unknow reply code(#)", "Update complete, new version is FW 1.2"}, 0, equal},
        // A late reply, then a refusal: the refused report is sent again, and the
        // run completes over a flash that holds the image.
        {{"--sim-fault", "late@data:0", "--sim-fault", "refuse@data:10"},
         {"Device Version: FW 1.0", "Unknow reply code(#)", "Can't write data(#)",
          "Update complete, new version is FW 1.2"},
         0, equal},
        // A fault that one retry overcomes: one line, then the run completes.
        {{"--sim-fault", "refuse@data:4"},
         {"Device Version: FW 1.0", "Can't write data(#)", "Update complete, new version is FW 1.2"},
         0, equal},
        // The hold is asked for before the handshake.
        {{"--sim-not-upgrade"},
         {"Can't enter into upgrade mode(#)", "Can't enter into upgrade mode(#)", "Device is not in upgrade mode(#)"},
         1, kNoSleepHold},
        {{"--sim-absent"}, {"Can't find device", "Can't find device, Please connect device!"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        const Outcome o = Run(args);
        EXPECT_EQ(o.code, c.code);
        std::vector<std::string> expected = verified;
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ExpectLines(Lines(o.out), expected);
        const std::vector<std::string> err = Lines(o.err);
        // No device means no run: neither the hold notice nor a summary may appear.
        if (c.summary.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            ASSERT_FALSE(err.empty());
            // Only the last line is compared, because the number of progress lines before it
            // depends on how far the run came.
            EXPECT_EQ(err.back(), c.summary);
        }
    }
}

// Replies later than every wait for them, through the command line: data report
// 3 late on one, two or three arrivals or its reply dropped, then a refusal, a
// wrong reply or an unplug 1, 2 and 10 reports later. A run says complete only
// over a flash that holds the image; unplugged, it fails with the reports before
// the unplugged one written and no other.
// One spoiled report a test: each run waits its time-outs in real time.
class CliLateReplies : public CliTest, public ::testing::WithParamInterface<const char*> {};

// Each parameter spoils report 3, and the loops add a second fault 1, 2 or 10 reports later, nine
// runs per parameter. The danger is a late reply being taken for the answer to a later report,
// which would let a report that was not written pass as done.
TEST_P(CliLateReplies, NeverMakeARunCompleteOverADifferingFlash) {
    const fs::path image = BenchImage();
    const char* spoil = GetParam();
    const std::string equal = "Simulated device: flash equals the image's sections (256 bytes in 2 sections)";
    // The bench layout: reports 0 to 7 at 0x1000, 8 to 15 at 0x2000.
    const auto unpluggedAt = [](int report) {
        // With reports 0 to n-1 written, 256 - 16 * n bytes differ. Unplugged at report 4 that is
        // 192 bytes from 0x001040; at report 13, in the second section, 48 bytes from 0x2000 + 16
        // * 5 = 0x002050.
        char text[160];
        std::snprintf(text, sizeof text,
                      "Simulated device: flash differs from the image's sections (%d of 256 bytes differ, first at "
                      "flash address 0x%06x)",
                      256 - 16 * report, report < 8 ? 0x1000 + 16 * report : 0x2000 + 16 * (report - 8));
        return std::string(text);
    };
    for (const char* later : {"refuse", "wrong", "unplug"}) {
        for (int after : {1, 2, 10}) {
            // The second fault hits report 4, 5 or 13 on its first attempt; for a refusal or a
            // wrong reply the retry then goes through.
            const std::string fault = std::string(later) + "@data:" + std::to_string(3 + after);
            SCOPED_TRACE(std::string(spoil) + ", then " + fault);
            const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", "--sim-fault",
                                   spoil, "--sim-fault", fault, image.string()});
            const std::vector<std::string> out = Lines(o.out);
            const std::vector<std::string> err = Lines(o.err);
            ASSERT_FALSE(out.empty());
            ASSERT_FALSE(err.empty());
            // A device that is gone can't be finished, so the run has to fail, and the flash has
            // to show the reports before that point and nothing else.
            if (std::string(later) == "unplug") {
                EXPECT_EQ(o.code, 1);
                EXPECT_TRUE(std::regex_match(out.back(), LinePattern("Device Download Data Error(#)"))) << out.back();
                EXPECT_EQ(err.back(), unpluggedAt(3 + after));
            } else {
                // Refusals and wrong replies are overcome, so the run has to be complete and the
                // flash equal. Either one without the other would be the error this test looks
                // for.
                EXPECT_EQ(o.code, 0);
                EXPECT_EQ(out.back(), "Update complete, new version is FW 1.2");
                EXPECT_EQ(err.back(), equal);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Spoiled, CliLateReplies,
                         ::testing::Values("late@data:3", "late@data:3x2", "late@data:3x3", "drop@data:3"),
                         [](const auto& param) {
                             // googletest accepts letters, digits and underscores in the name of a
                             // parameter, so "late@data:3x2" becomes "late_data_3x2".
                             std::string name = param.param;
                             for (char& c : name)
                                 if (c == '@' || c == ':') c = '_';
                             return name;
                         });

// Data reports carry 24-bit addresses: sections that end at the last one are
// simulated; a document with one past it, or with two sections that share a
// flash byte, is refused by the reader, before any virtual device (whose flash
// spans every section) is made.
TEST_F(CliTest, SimulationTakesSectionsUpToTheLastReportAddress) {
    const fs::path image = BenchImage();
    // The rows come in pairs around a limit. 0xFFFF80 with 0x80 bytes ends at 0xFFFFFF and is
    // taken, 0xFFFF81 ends one past it. In flash, 0x1080 begins right after the first section's
    // 0x107F, while 0x107F shares that byte with it and 0x0F81 reaches 0x1000 with its last byte.
    const struct {
        const char* first;
        const char* second;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"0xFFFF00", "0xFFFF80", ""},  // the second section's last byte at 0xFFFFFF
        {"0xFFFF00", "0xFFFF81",
         "Error : Section 2 mcuStartAddr 0xffff81 size 0x000080 out of flash address 0xffffff"},
        {"0x1000", "0x1000000",
         "Error : Section 2 mcuStartAddr 0x1000000 size 0x000080 out of flash address 0xffffff"},
        {"0x1000", "0xFFFF0000",
         "Error : Section 2 mcuStartAddr 0xffff0000 size 0x000080 out of flash address 0xffffff"},
        // Sections share no flash byte: touching is fine, one byte over is not.
        {"0x1000", "0x1080", ""},
        {"0x1000", "0x107F", "Error : Section 2 mcuStartAddr 0x00107f size 0x000080 overlaps section 1 in flash"},
        {"0x1000", "0x0F81", "Error : Section 2 mcuStartAddr 0x000f81 size 0x000080 overlaps section 1 in flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        std::string config = kBenchConfig;
        // Six characters are replaced, the number without the quote that was searched for with it;
        // the quote stays and closes the attribute.
        config.replace(config.find("0x1000\""), 6, c.first);
        config.replace(config.find("0x2000"), 6, c.second);
        std::ofstream(Path("far.xml")) << config;
        const Outcome o = Run({"update", "--config", Path("far.xml").string(), "--simulate", image.string()});
        // list reads the same document and has to judge it in the same way, although it sends no
        // report to any address.
        const Outcome listed = Run({"list", "--config", Path("far.xml").string(), "--simulate"});
        if (c.refusal.empty()) {
            EXPECT_EQ(o.code, 0) << o.err;
            ASSERT_FALSE(o.err.empty());
            EXPECT_EQ(Lines(o.err).back(),
                      "Simulated device: flash equals the image's sections (256 bytes in 2 sections)");
            EXPECT_EQ(listed.code, 0) << listed.err;
        } else {
            // Both commands print the reader's line on standard output and nothing else. An empty
            // standard error also means that no virtual device was made, as update would have
            // reported its flash.
            for (const Outcome& refused : {o, listed}) {
                EXPECT_EQ(refused.code, 2);
                EXPECT_EQ(refused.out, c.refusal + "\n");
                EXPECT_EQ(refused.err, "");
            }
        }
    }
}

// Without --simulate the program looks for a real device through hidapi; this
// machine has none with the shipped ids.
TEST_F(CliTest, UpdateWithoutADeviceCannotFindIt) {
    std::ifstream in(DAXO_SHIPPED_CONFIG, std::ios::binary);
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The image has to fit the shipped document, since a run that is refused at the verification
    // would never come to the search for a device.
    UpdaterSettings s;
    const std::vector<std::string> reader = ReaderOutput(document, s);
    WriteBytes(Path("raw.bin"), RawImage(s.m_BinSize));
    ASSERT_EQ(Run({"stamp", Path("raw.bin").string(), Path("fw.bin").string(), "--version", "2.0"}).code, 0);

    const Outcome o = Run({"update", Path("fw.bin").string()});
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> expected = reader;
    expected.insert(expected.end(), {"Open " + Path("fw.bin").string(), "Verify bin file", "Bin file version : FW 2.0",
                                     "Bin verify passed", "Can't find device",
                                     "Can't find device, Please connect device!"});
    ExpectLines(Lines(o.out), expected);
}

// ---- devices: list, choice, wait; session log, JSON; every device at once

const char kEqual[] = "Simulated device: flash equals the image's sections (256 bytes in 2 sections)";

// Covers none, one and three devices, as text and as JSON. An empty list is a result of its own
// with status 1, with a line on standard error that names the ids searched for.
TEST_F(CliTest, ListShowsEveryVirtualDeviceOrExitsOneWithoutAny) {
    const std::string line = "  serial VT000#  manufacturer Daxo  product Bench (virtual)";
    auto device = [&](int n) {
        std::string text = "virtual:" + std::to_string(n) + line;
        // Puts the device's number in place of the mark in the serial. One digit is written, so
        // this serves for devices 1 to 9.
        text[text.find('#')] = static_cast<char>('0' + n);
        return text;
    };
    const struct {
        std::vector<std::string> options;
        int code;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        {{"--sim-absent"}, 1, {}, "daxo-updater: no Bench found (vid 0x1209, pid 0x0002)\n"},
        {{}, 0, {device(1)}, ""},
        {{"--sim-devices", "3"}, 0, {device(1), device(2), device(3)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out.size());
        std::vector<std::string> args{"list", "--config", Bench(), "--simulate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(Lines(o.out), c.out);
        EXPECT_EQ(o.err, c.err);

        // The same command again with --json; the number and order of the devices have to agree
        // with the lines.
        const nlohmann::json json = RunJson(args, c.code);
        EXPECT_EQ(json["command"], "list");
        EXPECT_EQ(json["exit_code"], c.code);
        // Fatal, as the loop indexes the JSON array by the number of lines expected.
        ASSERT_EQ(json["devices"].size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ(json["devices"][i]["path"], "virtual:" + std::to_string(i + 1));
            EXPECT_EQ(json["devices"][i]["serial"], "VT000" + std::to_string(i + 1));
            EXPECT_EQ(json["devices"][i]["product"], "Bench (virtual)");
        }
    }
}

// Several matching devices: no choice is no run; a choice writes that one alone.
TEST_F(CliTest, SeveralDevicesNeedAChoiceAndTheOtherIsLeftAlone) {
    const fs::path image = BenchImage();
    // Two devices in each run of this test; the cases add their choice and the image at the end.
    const std::vector<std::string> base{"update", "--config", Bench(), "--simulate", "--sim-devices", "2"};
    std::vector<std::string> args = base;
    args.push_back(image.string());
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 2);
    // The image is verified before the devices are looked at, so these lines appear although
    // nothing is written afterwards.
    ExpectLines(Lines(o.out), BenchVerifyLines(image));
    EXPECT_EQ(o.err,
              "daxo-updater: 2 devices match; choose one with --serial or --path, or take them all with --all:\n"
              "  virtual:1  serial VT0001  manufacturer Daxo  product Bench (virtual)\n"
              "  virtual:2  serial VT0002  manufacturer Daxo  product Bench (virtual)\n");
    const nlohmann::json json = RunJson(args, 2);
    EXPECT_EQ(json["result"], "several-devices");
    ASSERT_EQ(json["candidates"].size(), 2u);
    EXPECT_EQ(json["candidates"][1]["serial"], "VT0002");
    // Null, because no device was taken. The devices to choose from are listed under candidates
    // instead.
    EXPECT_EQ(json["device"], nullptr);

    // A choice by serial, by path, by both at once, and by a serial with a letter outside ASCII,
    // which has to be compared byte for byte as the device gives it.
    const struct {
        std::vector<std::string> choice;
        std::string written;
        std::string untouched;
    } cases[] = {
        {{"--serial", "VT0002"}, "virtual:2", "virtual:1"},
        {{"--path=virtual:1"}, "virtual:1", "virtual:2"},
        {{"--path", "virtual:1", "--serial", "VT0001"}, "virtual:1", "virtual:2"},
        {{"--sim-serial", "VT0001", "--sim-serial", "Tavr\xc3\xadn-2", "--serial", "Tavr\xc3\xadn-2"}, "virtual:2",
         "virtual:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        args = base;
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        args.insert(args.end(), {"--sim-version", "1.0", image.string()});
        o = Run(args);
        EXPECT_EQ(o.code, 0) << o.err;
        std::vector<std::string> expected = BenchVerifyLines(image);
        expected.insert(expected.end(), {"Device Version: FW 1.0", "Update complete, new version is FW 1.2"});
        ExpectLines(Lines(o.out), expected);
        const std::vector<std::string> err = Lines(o.err);
        ASSERT_GE(err.size(), 2u);
        // At the end each virtual device reports its state, device 1 first. The last two lines
        // thus say for both what happened to them.
        const std::vector<std::string> states(err.end() - 2, err.end());
        // The order goes by the path and not by which one was written, so the two lines are put
        // together by comparing the names.
        const std::vector<std::string> expectedStates =
            c.written < c.untouched
                ? std::vector<std::string>{c.written + ": " + kEqual,
                                           c.untouched + ": Simulated device: received nothing, flash untouched"}
                : std::vector<std::string>{c.untouched + ": Simulated device: received nothing, flash untouched",
                                           c.written + ": " + kEqual};
        EXPECT_EQ(states, expectedStates);
    }

    // A choice that matches no device finds none.
    args = base;
    // A serial that no device has gives status 1 like an absent device, not the 2 of a missing
    // choice.
    args.insert(args.end(), {"--serial", "VT0009", image.string()});
    o = Run(args);
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> expected = BenchVerifyLines(image);
    expected.insert(expected.end(), {"Can't find device", "Can't find device, Please connect device!"});
    ExpectLines(Lines(o.out), expected);
}

TEST_F(CliTest, WaitFindsALateDeviceOrGivesUp) {
    const fs::path image = BenchImage();
    const std::string waiting = "Waiting up to 5 s for a Bench in upgrade mode to be connected (Ctrl-C stops)";
    std::vector<std::string> found = BenchVerifyLines(image);
    found.insert(found.end(), {"Device Version: FW 1.0", "Update complete, new version is FW 1.2"});
    std::vector<std::string> notFound = BenchVerifyLines(image);
    notFound.insert(notFound.end(), {"Can't find device", "Can't find device, Please connect device!"});
    // Each row has a lower and an upper bound for the run's duration. The lower one shows that the
    // program really waited, the upper one that it stopped waiting when the device came, the time
    // was up or Ctrl-C was pressed.
    const struct {
        std::string name;
        std::vector<std::string> options;
        Streams streams;
        int code;
        std::vector<std::string> out;
        std::string waitLine;  // empty: no waiting
        int minMs;
        int maxMs;
    } cases[] = {
        {"arrives in time", {"--sim-arrive-after", "600", "--wait=5"}, {}, 0, found, waiting, 600, 4500},
        {"gives up", {"--sim-arrive-after", "60000", "--wait=1"}, {}, 1, notFound,
         "Waiting up to 1 s for a Bench in upgrade mode to be connected (Ctrl-C stops)", 1000, 2500},
        {"Ctrl-C", {"--sim-arrive-after", "60000", "--wait"}, {false, false, 700}, 1, notFound,
         "Waiting for a Bench in upgrade mode to be connected (Ctrl-C stops)", 700, 2500},
        {"the longest wait, Ctrl-C", {"--sim-arrive-after", "60000", "--wait=86400"}, {false, false, 700}, 1,
         notFound, "Waiting up to 86400 s for a Bench in upgrade mode to be connected (Ctrl-C stops)", 700, 2500},
        // Without --wait a late device is not there.
        {"no wait", {"--sim-arrive-after", "600"}, {}, 1, notFound, "", 0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = Run(args, c.streams);
        // Measured around the whole process, so starting it, stamping excluded, and the
        // verification are part of the time; the bounds leave room for that.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(o.code, c.code) << o.err;
        ExpectLines(Lines(o.out), c.out);
        const std::vector<std::string> err = Lines(o.err);
        if (c.waitLine.empty()) {
            EXPECT_EQ(o.err, "");
        } else {
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err[0], c.waitLine);
            // The program looks for the device several times a second but must tell the user just
            // once that it is waiting.
            EXPECT_EQ(std::count(err.begin(), err.end(), c.waitLine), 1) << "said once";
        }
        EXPECT_GE(ms.count(), c.minMs);
        EXPECT_LT(ms.count(), c.maxMs + 2000) << "the settle after the end reply is 2 s";
    }

    // Noticed soon after it arrives, within a look or two (200 ms apart), not only
    // before the limit: the device's first line against the last before the waiting.
    const nlohmann::json json = RunJson({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                         "--sim-arrive-after", "300", "--wait=5", image.string()},
                                        0);
    // Minus one stands for a line that did not appear, which the checks below catch before the
    // difference is taken.
    int64_t verified = -1;
    int64_t connected = -1;
    for (const nlohmann::json& line : json["status_lines"]) {
        if (line["line"] == "Bin verify passed") verified = line["time_ms"].get<int64_t>();
        if (line["line"] == "Device Version: FW 1.0") connected = line["time_ms"].get<int64_t>();
    }
    ASSERT_GE(verified, 0);
    ASSERT_GE(connected, 0);
    EXPECT_GE(connected - verified, 300);
    // The arrival, two looks of 200 ms and 150 ms of slack: 850 ms at most.
    EXPECT_LE(connected - verified, 300 + 2 * 200 + 150);
}

// No signal cuts a run short: the first (SIGINT, SIGTERM or SIGHUP) is told at
// once and the runs under way end as they would have; a second ends the program
// at once with 130, each device named as half written, the log and the JSON
// closed as interrupted. The flash is what the virtual device holds at the end.
TEST_F(CliTest, SignalsLetTheRunsUnderWayEndAndASecondEndsAtOnce) {
    const fs::path image = BenchImage();
    const std::string log = Path("signals.log").string();
    const std::string equal = R"(Simulated device: flash equals the image's sections \(256 bytes in 2 sections\))";
    const std::string differs = R"(Simulated device: flash differs from the image's sections \(\d+ of 256 bytes differ.*)";
    const std::string one = R"(Stopping: the update under way ends first \(Ctrl-C again ends at once\))";
    const std::string two = R"(Stopping: the 2 updates under way end first \(Ctrl-C again ends at once\))";
    // The \1 repeats the digit captured from the path, so path and serial have to belong to the
    // same device. It refers to the first group of the whole pattern; the texts put in front of it
    // must therefore not open a group of their own.
    const std::string halfWritten = R"(Interrupted: the Bench at virtual:(\d) \(serial VT000\1\) is half written; update it again)";
    // The same line for a given device, used where both are named one after the other and the
    // order is fixed.
    const auto device = [](int n) {
        return "Interrupted: the Bench at virtual:" + std::to_string(n) + " \\(serial VT000" + std::to_string(n) +
               "\\) is half written; update it again";
    };
    const std::vector<std::string> all{"--all", "--sim-devices", "2"};
    // The first progress line, shown when 32 of 256 bytes are written. By then the update is under
    // way, with most of it still to come.
    const std::string progress = "Progress  12.5%";
    // The first signal changes nothing in the outcome: status 0 and an equal flash. With the
    // second the status is 130 and the flash differs. The second step waits for "Stopping:", so it
    // is sent after the first signal has been taken notice of.
    const struct {
        std::string name;
        std::vector<std::string> options;
        std::vector<SignalStep> steps;
        int code;
        std::vector<std::string> last;  // standard output's last lines
        std::vector<std::string> err;   // lines standard error holds, each once
        std::string result;             // the log's result line
    } cases[] = {
        {"one, SIGINT", {}, {{progress, SIGINT}}, 0, {"Update complete, new version is FW 1\\.2"}, {one, equal},
         R"(result: complete \(exit 0\): Update complete, new version is FW 1\.2)"},
        {"one, SIGTERM", {}, {{progress, SIGTERM}}, 0, {"Update complete, new version is FW 1\\.2"}, {one, equal},
         R"(result: complete \(exit 0\).*)"},
        {"one, SIGHUP", {}, {{progress, SIGHUP}}, 0, {"Update complete, new version is FW 1\\.2"}, {one, equal},
         R"(result: complete \(exit 0\).*)"},
        {"one, SIGINT twice", {}, {{progress, SIGINT}, {"Stopping:", SIGINT}}, 130, {halfWritten}, {one, differs},
         "result: interrupted \\(exit 130\\): " + halfWritten},
        {"one, SIGTERM then SIGHUP", {}, {{progress, SIGTERM}, {"Stopping:", SIGHUP}}, 130, {halfWritten},
         {one, differs}, "result: interrupted \\(exit 130\\): " + halfWritten},
        {"--all, SIGINT", all, {{progress, SIGINT}}, 0, {"2 of 2 devices complete"},
         {two, "virtual:1: " + equal, "virtual:2: " + equal}, R"(result: complete \(exit 0\): 2 of 2 complete)"},
        {"--all, SIGTERM", all, {{progress, SIGTERM}}, 0, {"2 of 2 devices complete"},
         {two, "virtual:1: " + equal, "virtual:2: " + equal}, R"(result: complete \(exit 0\).*)"},
        {"--all, SIGHUP", all, {{progress, SIGHUP}}, 0, {"2 of 2 devices complete"},
         {two, "virtual:1: " + equal, "virtual:2: " + equal}, R"(result: complete \(exit 0\).*)"},
        {"--all, SIGINT twice", all, {{progress, SIGINT}, {"Stopping:", SIGINT}}, 130, {device(1), device(2)},
         {two, "virtual:1: " + differs, "virtual:2: " + differs},
         R"(result: interrupted \(exit 130\): Interrupted: 2 devices are half written)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is appended to by each run, and the check below wants exactly one result line.
        fs::remove(log);
        // At 100 ms a reply the 16 data reports take 1.6 s or more, enough for the polling to see
        // a line and send its signals before the end.
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                      "--sim-latency", "100", "--log", log};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        const Outcome o = RunSignalled(args, c.steps);
        EXPECT_EQ(o.code, c.code) << o.err;
        const std::vector<std::string> out = Lines(o.out);
        ASSERT_GE(out.size(), c.last.size()) << o.out;
        for (std::size_t i = 0; i < c.last.size(); ++i) {
            const std::string& line = out[out.size() - c.last.size() + i];
            EXPECT_TRUE(std::regex_match(line, std::regex(c.last[i]))) << line;
        }
        const std::vector<std::string> err = Lines(o.err);
        // Exactly once each: a message missing fails as well as one that is repeated, for instance
        // by both runs of --all.
        for (const std::string& pattern : c.err)
            EXPECT_EQ(std::count_if(err.begin(), err.end(),
                                    [&](const std::string& l) { return std::regex_match(l, std::regex(pattern)); }),
                      1)
                << pattern << "\n" << o.err;
        // Also after a second signal the log has to be closed properly, with one result line and
        // not with none or two.
        const std::vector<std::string> ends = Matching(ReadText(log), "result: .*");
        ASSERT_EQ(ends.size(), 1u) << ReadText(log);
        EXPECT_TRUE(std::regex_match(ends[0], std::regex(c.result))) << ends[0];
    }
    // The JSON of a run cut short: its result, the device and what it wrote.
    const Outcome j = RunSignalled({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                    "--sim-latency", "100", "--json", image.string()},
                                   {{progress, SIGHUP}, {"Stopping:", SIGTERM}});
    EXPECT_EQ(j.code, 130);
    // The document has to be whole although the program ended in the middle of a run.
    const nlohmann::json json = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << j.out;
    EXPECT_EQ(json["result"], "interrupted");
    EXPECT_EQ(json["exit_code"], 130);
    EXPECT_EQ(json["message"], "Interrupted: the Bench at virtual:1 (serial VT0001) is half written; update it again");
    EXPECT_EQ(json["device"]["path"], "virtual:1");
    // More than nothing, as the first signal came after a progress line, and less than the image,
    // as the second one cut the run short.
    EXPECT_GT(json["bytes_written"].get<int>(), 0);
    EXPECT_LT(json["bytes_written"].get<int>(), 256);
}

// A signal before the update has begun (the handshake under way): the update
// is not begun, and nothing is written.
TEST_F(CliTest, ASignalBeforeTheUpdateBeginsLeavesTheDeviceUntouched) {
    const fs::path image = BenchImage();
    // At 400 ms a frame the handshake's exchanges take a second or more.
    const Outcome o = RunSignalled({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                    "--sim-latency", "400", image.string()},
                                   {{"Bin verify passed", SIGINT, Path("stdout.txt")}});
    // Status 1 and not 130: there was one signal, and the program ended in its own time.
    EXPECT_EQ(o.code, 1);
    std::vector<std::string> expected = BenchVerifyLines(image);
    // The handshake is finished, which is why the device's version still appears, and the run
    // stops before the erase.
    expected.insert(expected.end(), {"Device Version: FW 1.0", "Interrupted before the update: nothing was written"});
    ExpectLines(Lines(o.out), expected);
    const std::vector<std::string> err = Lines(o.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), "Stopping: no update is started now"), 1) << o.err;
    EXPECT_EQ(o.err.find("Progress"), std::string::npos) << o.err;
    // The handshake's reports only: no erase, no data.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "Simulated device: flash differs from the image's sections (256 of 256 bytes differ, first at flash address 0x001000)") << o.err;
}

// Runs a complete and a failing update into the same file and then compares the whole log line by
// line, so the second session has to follow the first without disturbing it.
TEST_F(CliTest, LogHoldsTheWholeSessionAndIsAppended) {
    const fs::path image = BenchImage();
    const std::string log = Path("session.log").string();
    // The log option is part of the common arguments, so both runs name the same file.
    const std::vector<std::string> base{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0",
                                        "--log", log};
    std::vector<std::string> args = base;
    args.push_back(image.string());
    const Outcome complete = Run(args);
    ASSERT_EQ(complete.code, 0) << complete.err;
    args = base;
    // Two refusals of report 4 use up both attempts. Reports 0 to 3 are written by then, the 64 of
    // 256 bytes the log has to give.
    args.insert(args.end(), {"--sim-fault", "refuse@data:4x2", image.string()});
    const Outcome failed = Run(args);
    ASSERT_EQ(failed.code, 1);
    // Both runs' status lines are also on standard output as before.
    EXPECT_EQ(Lines(failed.out).back().substr(0, 27), "Device Download Data Error(");

    const std::string text = ReadText(log);
    const std::vector<std::string> lines = Lines(text);
    // Status lines carry the time since the start in brackets, padded with blanks. Lines that sum
    // something up, such as the image or the device, come without it.
    const std::string timed = R"(\[ *\d+ ms\] )";
    // Taken from the image's own field, so the expected value follows the raw image and the
    // version without a number written here.
    const std::string checksum = [&] {
        const std::vector<unsigned char> bytes = ReadBytes(image);
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x%02x", bytes[0xFE], bytes[0xFF]);
        return std::string(hex);
    }();
    // Each session: header, command, every status line with its time, the device, the result.
    const std::vector<std::string> sessionStart{
        R"(== daxo-updater \d+\.\d+\.\d+, session of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)",
        "command: daxo-updater update .*",
        timed + "Bench rig",
        "configuration: " + Bench() + ", device Bench, document version 2\\.0\\.0\\.1, vid 0x1209, pid 0x0002",
        timed + "Open .*fw\\.bin",
        timed + "Verify bin file",
        timed + "Bin file version : FW 1\\.2",
        timed + "Bin verify passed",
        "image: .*fw\\.bin, 256 bytes, checksum field " + checksum + ", version FW 1\\.2",
        "found: virtual:1  serial VT0001  manufacturer Daxo  product Bench \\(virtual\\)",
        timed + "Device Version: FW 1\\.0",
    };
    // The opening is the same for both sessions; what follows it is the outcome of the run. Each
    // session ends with an empty line, which separates it from the next.
    std::vector<std::string> expected = sessionStart;
    expected.insert(expected.end(), {
        timed + "Update complete, new version is FW 1\\.2",
        "device virtual:1, serial VT0001: complete; version before FW 1\\.0, after FW 1\\.2; 256 of 256 bytes "
        "written; 0 failed attempts; \\d+ ms",
        "result: complete \\(exit 0\\): Update complete, new version is FW 1\\.2",
        R"(duration: \d+ ms)",
        "",
    });
    expected.insert(expected.end(), sessionStart.begin(), sessionStart.end());
    expected.insert(expected.end(), {
        timed + R"(failed attempt: Can't write data\(\d+\))",
        timed + R"(failed attempt: Can't write data\(\d+\))",
        timed + R"(Device Download Data Error\(\d+\))",
        "device virtual:1, serial VT0001: failed; version before FW 1\\.0, after -; 64 of 256 bytes written; "
        "2 failed attempts; \\d+ ms",
        R"(result: failed \(exit 1\): Device Download Data Error\(\d+\))",
        R"(duration: \d+ ms)",
        "",
    });
    // Fatal, since the loop takes its index from the log and reads the expected lines with it.
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << "line " << i << ": " << lines[i];
}

// A log that cannot be written stops the command before anything is read or sent.
TEST_F(CliTest, UnwritableLogIsRefusedBeforeTheDevice) {
    const fs::path image = BenchImage();
    // A folder is given as the log. Standard output stays empty, so not even the configuration's
    // lines were printed before the refusal.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--log", dir_.string(), image.string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "daxo-updater: can't write the log " + dir_.string() + ": Is a directory\n");
}

// The log is a regular file reached by its own name: never through a symbolic
// link, never a FIFO, a device or a directory; made for its owner alone, and
// appended to when it is there.
TEST_F(CliTest, LogIsARegularFileReachedByItsName) {
    const fs::path image = BenchImage();
    std::ofstream(Path("target.log")) << "kept\n";
    fs::create_symlink(Path("target.log"), Path("link.log"));
    // A link to a device: following it would lose the log without a word, so the link as such is
    // refused.
    fs::create_symlink("/dev/null", Path("null.log"));
    fs::create_symlink(Path("nowhere.log"), Path("dangling.log"));
    // A FIFO nobody reads from. Opening it for writing would block, so the program has to see its
    // type beforehand.
    ASSERT_EQ(mkfifo(Path("fifo.log").c_str(), 0600), 0);
    // Here a reader is waiting, so an open would succeed at once and go unnoticed by a time limit;
    // the watch notices it.
    const FifoWatch reader(Path("read.log"), O_WRONLY);  // a FIFO with a reader waiting for a writer
    fs::create_directory(Path("logs"));
    std::ofstream(Path("old.log")) << "an earlier session\n";
    // Another mode than the 0600 of a new log, to show that an existing file keeps the mode its
    // owner gave it.
    fs::permissions(Path("old.log"), fs::perms(0644));
    const struct {
        std::string name;
        std::string refusal;       // empty: written
        std::string before = "";   // what the log held before the session
        fs::perms mode = fs::perms::none;
    } cases[] = {
        {"link.log", "it is a symbolic link"},
        {"null.log", "it is a symbolic link"},
        {"dangling.log", "it is a symbolic link"},
        {"fifo.log", "it is not a regular file"},
        {"read.log", "it is not a regular file"},
        {"logs", "Is a directory"},
        {"new.log", "", "", fs::perms(0600)},
        {"old.log", "", "an earlier session\n", fs::perms(0644)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = Path(c.name).string();
        // A FIFO with no reader would hold the program: stopped if it does.
        const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-absent", "--log", log,
                               image.string()},
                              {false, false, 0, 10000});
        // The same status for both kinds of row: a refused log, and a run that finds no device.
        // The two are told apart by the output.
        EXPECT_EQ(o.code, 1);
        if (c.refusal.empty()) {
            EXPECT_EQ(o.err, "");
            const std::string text = ReadText(log);
            // What was in the file stays in front, and the new session begins right behind it.
            EXPECT_EQ(text.substr(0, c.before.size()), c.before);
            // Sixteen characters are the length of the session's opening mark, the blank at its
            // end included.
            EXPECT_EQ(text.compare(c.before.size(), 16, "== daxo-updater "), 0) << text;
            EXPECT_EQ(fs::status(log).permissions(), c.mode);
        } else {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "daxo-updater: can't write the log " + log + ": " + c.refusal + "\n");
        }
    }
    EXPECT_FALSE(reader.opened());
    EXPECT_EQ(ReadText(Path("target.log")), "kept\n");
    // Writing through the dangling link would have created its target, so a file at that place
    // shows that the link was followed.
    EXPECT_FALSE(fs::exists(Path("nowhere.log")));
}

// Run by root for another user (sudo), the log is written with that user's
// rights: made as theirs, refused where they may not write, and reached through
// no symbolic link, folders included. Without sudo a folder's link is followed.
TEST_F(CliTest, LogUnderSudoIsWrittenWithTheUsersRights) {
    // Fatal: giving up rights for those of another user can't be tried out without having root's
    // first.
    ASSERT_EQ(geteuid(), 0u) << "sudo's case needs root";
    const fs::path image = BenchImage();
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    // mkdtemp makes the folder accessible to its owner alone. The other user has to get through it
    // to reach the folders inside.
    fs::permissions(dir_, fs::perms(0755));
    fs::create_directory(Path("theirs"));
    // Permissions are set in a step of their own, as those given at creation would be narrowed by
    // the umask of whoever runs the tests.
    fs::permissions(Path("theirs"), fs::perms(0777));
    fs::create_directory(Path("roots"));
    // Belongs to root and may be read and entered by others but not written, so the user can't
    // create a log in it.
    fs::permissions(Path("roots"), fs::perms(0755));
    fs::create_directory_symlink(Path("theirs"), Path("link"));
    std::ofstream(Path("theirs/root.log")) << "root's\n";
    // Lies in a folder the user may write to, but the file is root's alone. A log opened with
    // root's rights would be appended to here.
    fs::permissions(Path("theirs/root.log"), fs::perms(0600));
    // The link to the same folder appears twice: refused with sudo, followed without it.
    const struct {
        std::string log;
        bool sudo;
        std::string refusal;  // empty: written, as the user's when `sudo`
    } cases[] = {
        {Path("theirs/new.log").string(), true, ""},
        {Path("link/via.log").string(), true, "its folder link is a symbolic link"},
        {Path("roots/x.log").string(), true, "Permission denied"},
        {Path("theirs/root.log").string(), true, "Permission denied"},
        {Path("link/plain.log").string(), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        if (c.sudo) {
            // The two variables sudo sets for the program it starts; the test stands in for sudo
            // by setting them itself.
            setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
            setenv("SUDO_GID", std::to_string(kGroup).c_str(), 1);
        }
        const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", "--log", c.log,
                               image.string()});
        // Removed directly after the run, so the row without sudo and the tests that follow don't
        // inherit them.
        unsetenv("SUDO_UID");
        unsetenv("SUDO_GID");
        if (!c.refusal.empty()) {
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.err, "daxo-updater: can't write the log " + c.log + ": " + c.refusal + "\n");
            continue;
        }
        EXPECT_EQ(o.code, 0) << o.err;
        struct stat st {};
        ASSERT_EQ(stat(c.log.c_str(), &st), 0);
        // A log made under sudo belongs to the user who called it, so that this user can read and
        // remove it later; without sudo it is root's.
        EXPECT_EQ(st.st_uid, c.sudo ? kUser : 0u);
        EXPECT_EQ(st.st_gid, c.sudo ? kGroup : 0u);
        // The mask removes the file type and keeps the permission bits, which have to be those of
        // a file for its owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_NE(ReadText(c.log).find("result: complete (exit 0)"), std::string::npos);
    }
    // None of the refused paths may have left a file, and the content of root's own log has to be
    // as it was.
    EXPECT_FALSE(fs::exists(Path("theirs/via.log")));
    EXPECT_FALSE(fs::exists(Path("roots/x.log")));
    EXPECT_EQ(ReadText(Path("theirs/root.log")), "root's\n");
}

// Nothing from outside starts a line of its own in the log: an image's name,
// the command line and a device's strings come with their controls escaped.
TEST_F(CliTest, NoLineCanBeInjectedIntoTheLog) {
    // The name holds a newline, a carriage return and the Unicode line separator, each of which
    // some reader of the log may take for the start of a line.
    const fs::path named = Path("fw\nssh-ed25519 AAAAC3Nz injected\r\u2028.bin");
    fs::copy_file(BenchImage(), named);
    const std::string log = Path("session.log").string();
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", "--sim-serial",
                           "VT\n01\u202e", "--log", log, named.string()});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string text = ReadText(log);
    // The name as it has to appear: the newline and the carriage return as two characters each,
    // the separator as the escapes of its three UTF-8 bytes.
    const std::string shown = Path("fw\\nssh-ed25519 AAAAC3Nz injected\\r\\xe2\\x80\\xa8.bin").string();
    // Lines splits at newlines only, so an injected newline would show up as a line that begins
    // with the key text. The other two separators have to be searched for within the lines.
    for (const std::string& line : Lines(text)) {
        EXPECT_NE(line.compare(0, 11, "ssh-ed25519"), 0) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    }
    // The escaped forms have to be in the log at the places where the names are written: command
    // line, status line, image line and serial. Dropping the odd characters would pass the loop
    // above but not this.
    for (const std::string& expected : std::vector<std::string>{
             " --log " + log + " " + shown + "\n", "] Open " + shown + "\n", "image: " + shown + ", 256 bytes",
             "serial VT\\n01\\xe2\\x80\\xae"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

#ifdef DAXO_VIRTUAL_TAVRIN_PROGRAM
// virtual-tavrin, which runs as root, checks its files as daxo-updater does,
// before it makes any device (so without /dev/uhid too).
TEST_F(CliTest, VirtualTavrinRefusesItsFilesBeforeAnyDevice) {
    // The file kept behind the link shows at the end whether anything was written through it.
    std::ofstream(Path("target.txt")) << "kept\n";
    std::ofstream(Path("authorized_keys")) << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 someone\n";
    fs::create_symlink(Path("target.txt"), Path("link.txt"));
    fs::create_symlink("/dev/null", Path("null.txt"));
    ASSERT_EQ(mkfifo(Path("fifo.txt").c_str(), 0600), 0);
    const std::string usage =
        "usage: virtual-tavrin --uhid [--config FILE] [--image FILE] [--received FILE] [--sim-devices N] "
        "[SIM OPTIONS]\nTry 'virtual-tavrin --help' for more.\n";
    // Covers the received file, the configuration and the device options. The bounds on strings
    // are checked one past their limit: 64 bytes against 63 for a serial, and a product of 123
    // which with "Daxo" and the blank comes to 128 against 127.
    const struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{"--received", Path("link.txt").string()},
         "virtual-tavrin: can't write " + Path("link.txt").string() + ": it is a symbolic link\n"},
        {{"--received", Path("null.txt").string()},
         "virtual-tavrin: can't write " + Path("null.txt").string() + ": it is a symbolic link\n"},
        {{"--received", Path("fifo.txt").string()},
         "virtual-tavrin: can't write " + Path("fifo.txt").string() + ": it is not a regular file\n"},
        {{"--received", dir_.string()}, "virtual-tavrin: can't write " + dir_.string() + ": Is a directory\n"},
        {{"--received", Path("authorized_keys").string()},
         "virtual-tavrin: can't write " + Path("authorized_keys").string() +
             ": it holds more than the reports of an earlier run; remove it first\n"},
        {{"--config", "/dev/zero"}, "virtual-tavrin: can't read the configuration /dev/zero: it is not a regular file\n"},
        {{"--sim-serial", std::string(64, 'S')},
         "virtual-tavrin: --sim-serial wants at most 63 bytes, as the kernel keeps no more, not 64\n" + usage},
        {{"--sim-product", std::string(123, 'P')},
         "virtual-tavrin: device 1's manufacturer and product come to 128 bytes with the space between them, more "
         "than the 127 the kernel keeps\n" + usage},
        {{"--sim-serial", "A", "--sim-serial", "B"},
         "virtual-tavrin: --sim-serial is given 2 times, but there is 1 device\n" + usage},
        {{"--sim-devices", "2", "--sim-manufacturer", "A", "--sim-manufacturer", "B", "--sim-manufacturer", "C"},
         "virtual-tavrin: --sim-manufacturer is given 3 times, but there are 2 devices\n" + usage},
        {{"--sim-devices", "2", "--sim-fault", "drop@erase@3"},
         "virtual-tavrin: --sim-fault names device 3, but there are 2\n" + usage},
        {{"--sim-devices", "65"}, "virtual-tavrin: --sim-devices wants a number from 1 to 64, not '65'\n" + usage},
    };
    for (const auto& c : cases) {
        // The first 40 characters of the value are enough to know the row; some values are long
        // rows of one letter.
        SCOPED_TRACE(c.options.at(1).substr(0, 40));
        std::vector<std::string> args{"--uhid"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The limit of five seconds catches a program that goes on to serve a device, or waits on
        // a FIFO, instead of refusing.
        const Outcome o = RunProgram(DAXO_VIRTUAL_TAVRIN_PROGRAM, args, {false, false, 0, 5000});
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(ReadText(Path("target.txt")), "kept\n");
    // A file with other content than its own reports is refused and must be left as it was, as its
    // name could have been given by mistake.
    EXPECT_EQ(ReadText(Path("authorized_keys")), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 someone\n");
}
#endif

// A device's strings reach the terminal and the log with their control
// characters escaped, everywhere they are shown; --json gives them as they are,
// only bytes that are not UTF-8 replaced.
TEST_F(CliTest, DeviceStringsAreShownEscaped) {
    const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
    // A row is the string the device gives, how it has to be shown, and where it differs what JSON
    // gives. It covers terminal escapes, control characters, a backslash, C1 controls, characters
    // that change the text's direction, and bytes that are not UTF-8. The row of neighbours just
    // outside the escaped ranges has to come through unchanged.
    const struct {
        std::string raw;
        std::string shown;
        // JSON has to be UTF-8, so a byte that belongs to no valid sequence is replaced by U+FFFD.
        // The overlong form of two bytes gives two replacements, the surrogate of three bytes
        // three, and a sequence cut short a single one.
        std::string json = "";  // empty: the raw string
    } cases[] = {
        {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        {"one\ntwo\rthree\tfour", R"(one\ntwo\rthree\tfour)"},
        {"back\\slash \\x41", R"(back\\slash \\x41)"},
        {"del\x7f", R"(del\x7f)"},
        {"c1 \xc2\x9b" "2J", R"(c1 \xc2\x9b2J)"},  // CSI as a C1 control
        // Text that reorders or breaks what follows it: the bidirectional controls and separators.
        {"rlo\u202eevil lre\u202a \u2066iso\u2069 ls\u2028ps\u2029",
         R"(rlo\xe2\x80\xaeevil lre\xe2\x80\xaa \xe2\x81\xa6iso\xe2\x81\xa9 ls\xe2\x80\xa8ps\xe2\x80\xa9)"},
        {"near \u2027\u202f\u2065\u206a", "near \u2027\u202f\u2065\u206a"},
        {"Tavr\xc3\xadn \xce\xa9 \xe2\x9c\x93", "Tavr\xc3\xadn \xce\xa9 \xe2\x9c\x93"},
        {"lone \xff", R"(lone \xff)", "lone " + replaced},
        {"overlong \xc0\xaf", R"(overlong \xc0\xaf)", "overlong " + replaced + replaced},
        {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)", "surrogate " + replaced + replaced + replaced},
        {"cut \xe2\x82", R"(cut \xe2\x82)", "cut " + replaced},
    };
    // One virtual device for each row, so a single run shows all the strings, and a raw newline
    // would spoil the count of lines at once.
    std::vector<std::string> args{"list", "--config", Bench(), "--simulate", "--sim-devices",
                                  std::to_string(std::size(cases))};
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        // The same string goes into all three fields. The options are repeatable and are counted
        // by device, so the order of the rows is the order of the devices.
        args.insert(args.end(), {"--sim-serial", c.raw, "--sim-manufacturer", c.raw, "--sim-product", c.raw});
        // The number is taken before the line is added, so the first row describes virtual:1.
        lines.push_back("virtual:" + std::to_string(lines.size() + 1) + "  serial " + c.shown + "  manufacturer " +
                        c.shown + "  product " + c.shown);
    }
    const Outcome o = Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Lines(o.out), lines);
    EXPECT_EQ(o.err, "");
    const nlohmann::json json = RunJson(args, 0);
    ASSERT_EQ(json["devices"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Most strings come through JSON unchanged after parsing, since its own escapes are undone
        // by then; only the rows that are not UTF-8 give their own text.
        const std::string expected = cases[i].json.empty() ? cases[i].raw : cases[i].json;
        for (const char* field : {"serial", "manufacturer", "product"})
            EXPECT_EQ(json["devices"][i][field], expected) << cases[i].shown << " " << field;
    }

    // The list to choose from, the --all table (its columns by characters, not
    // bytes) and the session log.
    const fs::path image = BenchImage();
    const std::string red = "\x1b[31mred\x1b[0m";
    const std::string redShown = R"(\x1b[31mred\x1b[0m)";
    // Eight characters in nine bytes, which makes a column that is padded by bytes one blank too
    // narrow.
    const std::string accented = "Tavr\xc3\xadn-2";
    const std::vector<std::string> two{"update", "--config", Bench(), "--simulate", "--sim-devices", "2",
                                       "--sim-serial", red, "--sim-serial", accented, "--sim-version", "1.0"};
    std::vector<std::string> choice = two;
    choice.push_back(image.string());
    Outcome chosen = Run(choice);
    EXPECT_EQ(chosen.code, 2);
    EXPECT_EQ(chosen.err,
              "daxo-updater: 2 devices match; choose one with --serial or --path, or take them all with --all:\n"
              "  virtual:1  serial " + redShown + "  manufacturer Daxo  product Bench (virtual)\n"
              "  virtual:2  serial " + accented + "  manufacturer Daxo  product Bench (virtual)\n");
    // JSON gives the string as the device does, escape characters and all, also in the list of
    // candidates.
    EXPECT_EQ(RunJson(choice, 2)["candidates"][0]["serial"], red);

    const std::string log = Path("session.log").string();
    std::vector<std::string> all = two;
    all.insert(all.end(), {"--all", "--log", log, image.string()});
    const Outcome o2 = Run(all);
    EXPECT_EQ(o2.code, 0) << o2.err;
    const std::vector<std::string> out = Lines(o2.out);
    ASSERT_GE(out.size(), 4u);
    // Heading, two devices and the closing line; the devices' own status lines stand before them.
    std::vector<std::string> table(out.end() - 4, out.end());
    // The times are replaced by a text of the same length, so the columns behind them stay in
    // place and the table can be compared as it is.
    for (std::string& line : table) line = std::regex_replace(line, std::regex(R"(\d\d:\d\d\.\d)"), "mm:ss.t");
    // The serial column is as wide as the longest serial shown, the 18 characters of the escaped
    // one. The accented one has 8 characters and is followed by 10 blanks of padding and 2 between
    // the columns.
    EXPECT_EQ(table, (std::vector<std::string>{
                         "DEVICE     SERIAL              RESULT    OLD     NEW     TIME     MESSAGE",
                         "virtual:1  " + redShown + "  complete  FW 1.0  FW 1.2  mm:ss.t  Update complete, new version is FW 1.2",
                         "virtual:2  " + accented + "            complete  FW 1.0  FW 1.2  mm:ss.t  Update complete, new version is FW 1.2",
                         "2 of 2 devices complete"}));
    std::vector<std::string> logged;
    for (const std::string& line : Lines(ReadText(log))) {
        if (line.rfind("found: ", 0) == 0) logged.push_back(line);
        // Cut at the semicolon, as the rest holds versions and times that are of no interest here.
        if (line.rfind("device ", 0) == 0) logged.push_back(line.substr(0, line.find(';')));
    }
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "found: virtual:1  serial " + redShown + "  manufacturer Daxo  product Bench (virtual)",
                          "found: virtual:2  serial " + accented + "  manufacturer Daxo  product Bench (virtual)",
                          "device virtual:1, serial " + redShown + ": complete",
                          "device virtual:2, serial " + accented + ": complete"}));
}

// An image's name need not be UTF-8, which JSON must be: a byte that is not is
// replaced (U+FFFD), the document stays whole, and the exit status is the run's.
TEST_F(CliTest, JsonReplacesBytesOfNamesThatAreNotUtf8) {
    const fs::path image = BenchImage();
    const std::string replaced = "\xef\xbf\xbd";
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"fw\xff.bin", "fw" + replaced + ".bin"},                          // a lone 0xFF
        {"fw\xe2\x82.bin", "fw" + replaced + ".bin"},                      // a sequence cut short
        {"fw\xc0\xaf.bin", "fw" + replaced + replaced + ".bin"},           // an overlong '/'
        {"fw-\xc3\xa9\xe2\x9c\x93.bin", "fw-\xc3\xa9\xe2\x9c\x93.bin"},  // UTF-8, kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // The file is created under the raw name, bytes that are not UTF-8 included, which Linux
        // file systems commonly allow.
        fs::copy_file(image, Path(c.name));
        const nlohmann::json json = RunJson(
            {"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", Path(c.name).string()}, 0);
        EXPECT_EQ(json["result"], "complete");
        // The document differs from the name only in the replaced bytes. A script can't use this
        // text to open such a file, but it can parse the document.
        EXPECT_EQ(json["image"]["path"], Path(c.shown).string());
        ASSERT_GE(json["status_lines"].size(), 2u);
        // The second status line: the first is the configuration's startup message.
        EXPECT_EQ(json["status_lines"][1]["line"], "Open " + Path(c.shown).string());
    }
}

// Compares the fields of the JSON document for a complete run and for runs that fail at the data,
// at the end step, by an unplug and in the handshake.
TEST_F(CliTest, JsonReportsCompleteAndFailedRuns) {
    const fs::path image = BenchImage();
    const struct {
        std::vector<std::string> options;
        int code;
        std::string result;
        // The versions are JSON values and not strings, so that a row can expect null where no
        // version was read or the run did not end well.
        nlohmann::json oldVersion;
        nlohmann::json newVersion;
        int bytes;
        std::vector<std::string> attempts;  // patterns of the failed attempts' lines
        std::string last;                   // pattern of the last status line
    } cases[] = {
        {{}, 0, "complete", "1.0", "1.2", 256, {}, "Update complete, new version is FW 1\\.2"},
        {{"--sim-fault", "refuse@data:4x2"}, 1, "failed", "1.0", nullptr, 64,
         {R"(Can't write data\(\d+\))", R"(Can't write data\(\d+\))"}, R"(Device Download Data Error\(\d+\))"},
        // The version is read back after the data, but a run that fails after it has no new version.
        {{"--sim-fault", "refuse@endx2"}, 1, "failed", "1.0", nullptr, 256,
         {R"(Can't enter into end mode\(\d+\))", R"(Can't enter into end mode\(\d+\))"},
         R"(Write end code fail\(\d+\))"},
        // Unplugged: the reply is not read, then the retry is not sent; each is a failed attempt.
        {{"--sim-fault", "unplug@data:3"}, 1, "failed", "1.0", nullptr, 48,
         {R"(Read data reply fail\(\d+\))", R"(Write data fail\(\d+\))"}, R"(Device Download Data Error\(\d+\))"},
        {{"--sim-not-upgrade"}, 1, "not-in-upgrade-mode", nullptr, nullptr, 0,
         {R"(Can't enter into upgrade mode\(\d+\))", R"(Can't enter into upgrade mode\(\d+\))"},
         R"(Device is not in upgrade mode\(\d+\))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--sim-version", "1.0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        // Checks the exit code too, so from here on the document alone is looked at.
        const nlohmann::json json = RunJson(args, c.code);
        EXPECT_EQ(json["command"], "update");
        EXPECT_EQ(json["result"], c.result);
        EXPECT_EQ(json["exit_code"], c.code);
        EXPECT_EQ(json["old_version"], c.oldVersion);
        EXPECT_EQ(json["new_version"], c.newVersion);
        // Whole reports that the device took, 16 bytes each: a failure at report 4 gives 64, at
        // report 3 gives 48, and one at the end step the full 256.
        EXPECT_EQ(json["bytes_written"], c.bytes);
        EXPECT_EQ(json["bytes_total"], 256);
        EXPECT_EQ(json["device"]["serial"], "VT0001");
        EXPECT_EQ(json["image"]["size"], 256);
        EXPECT_EQ(json["image"]["version"], "1.2");
        EXPECT_GE(json["duration_ms"].get<int>(), 0);
        // Fatal, as the loop below indexes the list by the expected patterns.
        ASSERT_EQ(json["failed_attempts"].size(), c.attempts.size());
        for (std::size_t i = 0; i < c.attempts.size(); ++i)
            EXPECT_TRUE(std::regex_match(json["failed_attempts"][i]["line"].get<std::string>(),
                                         std::regex(c.attempts[i])));
        // Every status line, in the order shown, the final message last.
        const nlohmann::json& lines = json["status_lines"];
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0]["line"], "Bench rig");
        EXPECT_TRUE(std::regex_match(lines.back()["line"].get<std::string>(), std::regex(c.last)));
        // The message is the final status line again, so a script need not search the list for it.
        EXPECT_TRUE(std::regex_match(json["message"].get<std::string>(), std::regex(c.last)));
        int64_t previous = 0;
        for (const nlohmann::json& line : lines) {
            // Times may be equal, since several lines can fall into one millisecond, but must not
            // go back.
            EXPECT_GE(line["time_ms"].get<int64_t>(), previous);
            previous = line["time_ms"].get<int64_t>();
        }
    }
}

// Four virtual Tavrins, the second unplugged halfway, the third refusing its end
// step after its version was read back: two complete, two failed.
TEST_F(CliTest, AllUpdatesEveryDeviceAndTablesTheOutcome) {
    const fs::path image = BenchImage();
    const std::string log = Path("session.log").string();
    // The last part of a fault names its device: the first hits device 2 at report 10, the second
    // device 3 at both attempts of its end step. Devices 1 and 4 are left alone and have to
    // complete beside the failing ones.
    const std::vector<std::string> base{"update", "--config", Bench(), "--simulate", "--sim-devices", "4",
                                        "--sim-version", "1.0", "--all", "--sim-fault", "unplug@data:10@2",
                                        "--sim-fault", "refuse@endx2@3", "--log", log, image.string()};
    Outcome o = Run(base);
    // One failed device is enough for status 1, however many completed.
    EXPECT_EQ(o.code, 1);
    const std::vector<std::string> out = Lines(o.out);
    ASSERT_GE(out.size(), 6u);
    // The heading, one row for each of the four devices in the order of their numbers, and the
    // count.
    const std::vector<std::string> table(out.end() - 6, out.end());
    const std::string complete = R"(complete  FW 1\.0  FW 1\.2  \d\d:\d\d\.\d  Update complete, new version is FW 1\.2)";
    const std::vector<std::string> expectedTable{
        "DEVICE     SERIAL  RESULT    OLD     NEW     TIME     MESSAGE",
        "virtual:1  VT0001  " + complete,
        R"(virtual:2  VT0002  failed    FW 1\.0  -       \d\d:\d\d\.\d  Device Download Data Error\(\d+\))",
        R"(virtual:3  VT0003  failed    FW 1\.0  -       \d\d:\d\d\.\d  Write end code fail\(\d+\))",
        "virtual:4  VT0004  " + complete,
        "2 of 4 devices complete",
    };
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_TRUE(std::regex_match(table[i], std::regex(expectedTable[i]))) << table[i];
    // Each device's lines carry its path; the common ones come first, once.
    std::vector<std::string> common = BenchVerifyLines(image);
    ExpectLines(std::vector<std::string>(out.begin(), out.begin() + static_cast<long>(common.size())), common);
    // The devices run at the same time, so their lines come mixed in an order that can't be
    // foretold. They are counted and not compared in sequence.
    for (const std::string device : {"virtual:1", "virtual:2", "virtual:3", "virtual:4"})
        EXPECT_EQ(std::count(out.begin(), out.end(), device + ": Device Version: FW 1.0"), 1) << device;
    for (const std::string device : {"virtual:1", "virtual:4"})
        EXPECT_EQ(std::count(out.begin(), out.end(), device + ": Update complete, new version is FW 1.2"), 1);
    // The log: each device's outcome, every failed attempt counted (after an unplug the
    // unread reply and the unsent retry), no new version where the run failed.
    std::vector<std::string> outcomes;
    // Keeps the outcome lines and the result; the status lines in between depend on how the runs
    // interleave. The outcomes themselves are expected by device number, not by who ended first.
    for (const std::string& line : Lines(ReadText(log)))
        if (line.rfind("device ", 0) == 0 || line.rfind("result: ", 0) == 0) outcomes.push_back(line);
    const std::string completed = "complete; version before FW 1\\.0, after FW 1\\.2; 256 of 256 bytes written; "
                                  "0 failed attempts; \\d+ ms";
    const std::vector<std::string> expectedOutcomes{
        "device virtual:1, serial VT0001: " + completed,
        "device virtual:2, serial VT0002: failed; version before FW 1\\.0, after -; 160 of 256 bytes written; "
        "2 failed attempts; \\d+ ms",
        "device virtual:3, serial VT0003: failed; version before FW 1\\.0, after -; 256 of 256 bytes written; "
        "2 failed attempts; \\d+ ms",
        "device virtual:4, serial VT0004: " + completed,
        "result: failed \\(exit 1\\): 2 of 4 complete",
    };
    ASSERT_EQ(outcomes.size(), expectedOutcomes.size()) << ReadText(log);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        EXPECT_TRUE(std::regex_match(outcomes[i], std::regex(expectedOutcomes[i]))) << outcomes[i];
    // Each device's flash, checked by the virtual device itself.
    const std::vector<std::string> err = Lines(o.err);
    // Device 3 is among them although its run failed: its data was written completely before the
    // end step was refused.
    for (const std::string device : {"virtual:1", "virtual:3", "virtual:4"})
        EXPECT_EQ(std::count(err.begin(), err.end(), device + ": " + kEqual), 1) << o.err;
    // Ten reports written make 160 bytes, so 96 differ, beginning with the third report of the
    // second section.
    EXPECT_EQ(std::count(err.begin(), err.end(),
                         "virtual:2: Simulated device: flash differs from the image's sections (96 of 256 bytes "
                         "differ, first at flash address 0x002020)"),
              1)
        << o.err;
    // Not a terminal: plain progress lines, labelled.
    EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const std::string& line) {
        return std::regex_match(line, std::regex(R"(virtual:3: Progress 100\.0%  256/256 bytes .*)"));
    }));
    // Four runs and no logind: said once, and every run went on without it.
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& line) { return line.find("can't hold off") != std::string::npos; }),
              1)
        << o.err;
    // The reason is something the four runs share, so it is told once for the whole program and
    // without a device in front of it.
    EXPECT_EQ(std::count(err.begin(), err.end(), kNoSleepHold), 1) << o.err;

    // The log is appended to by this second run, which does no harm since its text has been read
    // already.
    const nlohmann::json doc = RunJson(base, 1);
    EXPECT_EQ(doc["result"], "failed");
    ASSERT_EQ(doc["devices"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const nlohmann::json& d = doc["devices"][i];
        EXPECT_EQ(d["device"]["path"], "virtual:" + std::to_string(i + 1));
        // Indexes 1 and 2 are devices 2 and 3, the ones with a fault.
        const bool failed = i == 1 || i == 2;
        EXPECT_EQ(d["result"], failed ? "failed" : "complete");
        EXPECT_EQ(d["bytes_written"], i == 1 ? 160 : 256);
        EXPECT_EQ(d["old_version"], "1.0");
        // A json made without a value is null, the entry expected where a run failed.
        EXPECT_EQ(d["new_version"], failed ? nlohmann::json() : nlohmann::json("1.2"));
        EXPECT_EQ(d["failed_attempts"].size(), failed ? 2u : 0u);
    }
}

TEST_F(CliTest, AllOnATerminalDrawsALineEachAndEndsWithZeroWhenAllComplete) {
    const fs::path image = BenchImage();
    // Standard error is a terminal, so each device has a line of its own that is redrawn in place
    // instead of the labelled plain lines.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-devices", "2", "--all",
                           image.string()},
                          {false, true});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Lines(o.out).back(), "2 of 2 devices complete");
    const std::string err = std::regex_replace(o.err, std::regex("\r\n"), "\n");
    // The last drawing: both lines at 100%, the cursor first taken back to the first.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\x1b\[1A\r\x1b\[J)"
                                                  R"(virtual:1  \[#{13}\] 100\.0%  256/256 bytes  elapsed [^\n]*\n)"
                                                  R"(virtual:2  \[#{13}\] 100\.0%  256/256 bytes  elapsed [^\n]*\n)")))
        << err;
    EXPECT_EQ(err.find("Progress "), std::string::npos);
    // A line written while the lines are drawn steps around them: it stands whole, on a line of its own.
    const std::size_t hold = err.find(std::string(kNoSleepHold) + "\n");
    ASSERT_NE(hold, std::string::npos) << err;
    // What comes before the notice may be nothing, a finished line, or the escape that has just
    // cleared the drawn lines. In each case it starts at the beginning of a line.
    const std::string before = err.substr(0, hold);
    EXPECT_TRUE(before.empty() || before.back() == '\n' ||
                (before.size() >= 3 && before.compare(before.size() - 3, 3, "\x1b[J") == 0))
        << err;
}

// A device that is there but may not be opened is named with the rule that would allow it.
// While each run of --all writes, logind holds a lock of its own against sleep,
// shutdown and idling; a run that ends gives its lock back while the other still writes.
TEST_F(CliTest, EachRunHoldsOffSleepAndShutdownWhileItWrites) {
    // The test double has to live until the end of the test, since the locks are asked for once
    // more after the run.
    const logindtest::LogindStandIn logind;
    ASSERT_TRUE(logind.ready()) << logind.output();
    // Replaces the address without a bus that SetUp has set; it has to happen before the program
    // starts.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    const fs::path image = BenchImage();
    // One look at the run in progress: what it had printed, and which locks were held right after
    // that.
    struct Sample {
        std::string out;  // read first: a line in it was written before the locks were listed
        std::optional<std::vector<logindtest::Inhibitor>> locks;
    };
    std::vector<Sample> samples;
    const auto sample = [&] {
        // This order makes the sample mean something: a line that is in the text was written
        // before the locks were listed, so a run that has told its end must no longer be counted
        // among the holders.
        std::string out = ReadText(Path("stdout.txt"));
        samples.push_back({std::move(out), logind.inhibitors()});
    };
    // The second device is unplugged at its ninth data report; the first writes on.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--sim-devices", "2", "--all", "--sim-version",
                           "1.0", "--sim-latency", "50", "--sim-fault", "unplug@data:8@2", image.string()},
                          {}, sample);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_EQ(o.err.find("can't hold off"), std::string::npos) << o.err;
    EXPECT_EQ(Lines(o.out).back(), "1 of 2 devices complete");

    // What, who, why and mode as logind lists them. Each lock seen during the run has to be
    // exactly this one, which also rules out locks by anybody else.
    const logindtest::Inhibitor bench{"sleep:shutdown:idle", "Daxo Updater", "Writing firmware to a Bench", "block"};
    const std::string secondEnded = "virtual:2: Device Download Data Error(";
    const std::string firstEnded = "virtual:1: Update complete";
    bool both = false, firstAlone = false;
    for (const Sample& seen : samples) {
        // No answer from logind is different from an empty list, and no conclusion can be drawn
        // from it, so the test stops with logind's own output.
        ASSERT_TRUE(seen.locks) << "logind did not answer\n" << logind.output();
        for (const logindtest::Inhibitor& lock : *seen.locks) EXPECT_EQ(lock, bench);
        const bool secondDone = seen.out.find(secondEnded) != std::string::npos;
        const bool firstDone = seen.out.find(firstEnded) != std::string::npos;
        // Two locks while the second device was still being written: each run holds its own and
        // they don't share one.
        both = both || (!secondDone && seen.locks->size() == 2);
        // One lock left after the second run had ended and before the first had: the lock is given
        // back at the end of a run and not at the end of the program.
        firstAlone = firstAlone || (secondDone && !firstDone && seen.locks->size() == 1);
    }
    EXPECT_TRUE(both) << samples.size() << " samples";
    EXPECT_TRUE(firstAlone) << samples.size() << " samples";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The program has ended, but logind may need a moment to notice that a lock was let go. The
    // last check is therefore preceded by up to five seconds of looking; no answer counts as not
    // empty.
    while (logind.inhibitors() != std::vector<logindtest::Inhibitor>{} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logind.inhibitors(), std::vector<logindtest::Inhibitor>{});
}

// A system bus that takes the connection and answers nothing, or nothing after
// the sign-in, holds a run up for the hold's 5 s at most (not sd-bus's own 90 s
// or 25 s); the run then goes on without the hold and says so once.
TEST_F(CliTest, ASilentSystemBusHoldsARunUpFiveSecondsAtMost) {
    const fs::path image = BenchImage();
    // The two ways a bus can be silent: from the beginning, or after it has answered the sign-in,
    // which ends another wait of the client.
    for (const bool signsIn : {false, true}) {
        SCOPED_TRACE(signsIn ? "silent after the sign-in" : "silent");
        const logindtest::SilentBus bus(signsIn);
        ASSERT_TRUE(bus.ready());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        Streams streams;
        // Far beyond the expected time, so that a run which waits for one of the longer limits
        // fails here and does not stop the whole suite.
        streams.killAfterMs = 40000;
        const auto start = std::chrono::steady_clock::now();
        const Outcome o =
            Run({"update", "--config", Bench(), "--simulate", "--sim-version", "1.0", image.string()}, streams);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(Lines(o.out).back(), "Update complete, new version is FW 1.2");
        const std::vector<std::string> err = Lines(o.err);
        EXPECT_EQ(std::count(err.begin(), err.end(),
                             "daxo-updater: can't hold off sleep or shutdown during the update (system bus: no "
                             "answer in 5000 ms)"),
                  1)
            << o.err;
        // One connection means that the program gave up after the first try; a second try would
        // cost another five seconds.
        EXPECT_EQ(bus.connections(), 1);
        // At least the five seconds of the limit, and below nine: the wait, the two seconds the
        // program settles after the end reply, and some slack.
        EXPECT_GE(took, std::chrono::seconds(5));
        EXPECT_LT(took, std::chrono::seconds(9));
    }
}

// A device without permission is found but not opened. The test follows that through update, list,
// --all, the JSON and the log, where the same explanation has to appear each time.
TEST_F(CliTest, NoPermissionNamesTheUdevRule) {
    const fs::path image = BenchImage();
    const std::string refusal = kRefusedNoRule;
    const std::string message = "daxo-updater: virtual:1" + refusal;
    const std::vector<std::string> one{"update", "--config", Bench(), "--simulate", "--sim-no-permission",
                                       image.string()};
    Outcome o = Run(one);
    EXPECT_EQ(o.code, 1);
    // Standard output ends with the run's final line: the refusal.
    std::vector<std::string> out = Lines(o.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::regex_match(out.back(), std::regex("virtual:1" + refusal))) << o.out;
    // With the refusal taken off, the rest has to be just the verification: no device version,
    // since nothing was sent to the device.
    out.pop_back();
    ExpectLines(out, BenchVerifyLines(image));
    EXPECT_TRUE(std::regex_match(o.err, std::regex(message + "\n"))) << o.err;
    const nlohmann::json json = RunJson(one, 1);
    EXPECT_EQ(json["result"], "no-permission");
    EXPECT_EQ(json["device"]["permitted"], false);

    o = Run({"list", "--config", Bench(), "--simulate", "--sim-no-permission"});
    // list does not need to open a device to show it, so it succeeds and gives the reason on
    // standard error.
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "virtual:1  serial VT0001  manufacturer Daxo  product Bench (virtual)\n");
    EXPECT_TRUE(std::regex_match(o.err, std::regex(message + "\n"))) << o.err;

    // With --all, devices that may not be opened are not run, and not left out either:
    // each is in the table, the JSON and the log, and the run fails.
    const std::string log = Path("session.log").string();
    const std::vector<std::string> all{"update", "--config", Bench(), "--simulate", "--sim-devices", "2",
                                       "--sim-no-permission", "--all", "--log", log, image.string()};
    o = Run(all);
    EXPECT_EQ(o.code, 1);
    const std::vector<std::string> verified = BenchVerifyLines(image);
    // Dashes for the versions and zero for the time, since no run took place. The RESULT column is
    // wider here than in other tables because its longest entry decides.
    const std::vector<std::string> table{
        "DEVICE     SERIAL  RESULT         OLD  NEW  TIME     MESSAGE",
        "virtual:1  VT0001  no-permission  -    -    00:00\\.0  virtual:1" + refusal,
        "virtual:2  VT0002  no-permission  -    -    00:00\\.0  virtual:2" + refusal,
        "0 of 2 devices complete",
    };
    out = Lines(o.out);
    // Verification and table are the whole output, so no line of a run can hide between the two.
    ASSERT_EQ(out.size(), verified.size() + table.size()) << o.out;
    ExpectLines(std::vector<std::string>(out.begin(), out.begin() + static_cast<long>(verified.size())), verified);
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_TRUE(std::regex_match(out[verified.size() + i], std::regex(table[i]))) << out[verified.size() + i];
    EXPECT_TRUE(std::regex_match(o.err, std::regex(message + "\ndaxo-updater: virtual:2" + refusal + "\n")))
        << o.err;
    std::vector<std::string> outcomes;
    for (const std::string& line : Lines(ReadText(log)))
        if (line.rfind("device ", 0) == 0 || line.rfind("result: ", 0) == 0) outcomes.push_back(line);
    // The total is 0 bytes as well: these devices were not run, so there was nothing to count
    // against.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"device virtual:1, serial VT0001: no-permission; version before -, after -; "
                                        "0 of 0 bytes written; 0 failed attempts; 0 ms",
                                        "device virtual:2, serial VT0002: no-permission; version before -, after -; "
                                        "0 of 0 bytes written; 0 failed attempts; 0 ms",
                                        "result: failed (exit 1): 0 of 2 complete"}));
    const nlohmann::json doc = RunJson(all, 1);
    EXPECT_EQ(doc["result"], "failed");
    EXPECT_EQ(doc["message"], "0 of 2 complete");
    ASSERT_EQ(doc["devices"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string path = "virtual:" + std::to_string(i + 1);
        EXPECT_EQ(doc["devices"][i]["device"]["path"], path);
        EXPECT_EQ(doc["devices"][i]["result"], "no-permission");
        EXPECT_TRUE(std::regex_match(doc["devices"][i]["message"].get<std::string>(), std::regex(path + refusal)));
    }
}

// The rule installed already: where it is, to plug the device in again, and the
// rule's own group for a session that is not a local one (none when it names none).
TEST_F(CliTest, NoPermissionWithTheRuleInstalledSaysWhereAndWhatHelps) {
    const fs::path image = BenchImage();
    const fs::path etc = Path("etc"), lib = Path("lib");
    fs::create_directories(etc);
    fs::create_directories(lib);
    // The folders are separated by colons and searched in this order. The rule lies in the second,
    // so a search that stops after the first would report it as not installed.
    const std::string dirs = etc.string() + ":" + lib.string();
    // In the first rule the group stands in a comment too, where it has to be ignored: the advice
    // must name "line" and not "not-this". The second rule has no group and gets no advice about
    // one.
    const struct {
        std::string rule;  // the rule file's text, in lib (the second folder udev reads)
        std::string advice;
    } cases[] = {
        {"# GROUP=\"not-this\" in a comment\nSUBSYSTEM==\"hidraw\", TAG+=\"uaccess\", GROUP=\"line\", "
         "MODE=\"0660\"\n",
         "the udev rule 70-daxo-tavrin.rules is installed in " + lib.string() +
             ": plug the device in again; where the session is not a local one, join the group line first"},
        {"SUBSYSTEM==\"hidraw\", TAG+=\"uaccess\"\n",
         "the udev rule 70-daxo-tavrin.rules is installed in " + lib.string() + ": plug the device in again"},
    };
    // Points away from the empty folder SetUp has chosen; the next test's SetUp sets it again.
    setenv("DAXO_UDEV_RULES_DIRS", dirs.c_str(), 1);
    for (const auto& c : cases) {
        // Overwrites the rule of the row before, so one rule is in place for each run.
        std::ofstream(lib / "70-daxo-tavrin.rules") << c.rule;
        const std::string line = "virtual:1: the Bench is there, but this user may not open it: " + c.advice;
        const Outcome o =
            Run({"update", "--config", Bench(), "--simulate", "--sim-no-permission", image.string()});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "daxo-updater: " + line + "\n");
        EXPECT_EQ(Lines(o.out).back(), line);
    }
}

// --version (or -V) alone: the version CMake's project() gives and the shipped
// document's own; with stamp it is stamp's option, which needs a value; with
// another command it points at the program's.
TEST_F(CliTest, VersionAloneNamesTheProgramAndTheDocument) {
    UpdaterSettings shipped;
    // Called for the settings it fills in; the reader's lines are not needed here.
    ReaderOutput(ReadText(DAXO_SHIPPED_CONFIG), shipped);
    // The same option means three things: alone it asks for the program's version, with stamp it
    // is the firmware version and wants a value, and with other commands it is a mistake that gets
    // a hint. "--version=1.2" has a value and so is not the question for the program's version.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--version"}, 0,
         "daxo-updater " DAXO_PROGRAM_VERSION "\nconfiguration: the shipped document, device " + shipped.m_DeviceName +
             ", document version " + shipped.m_ScriptVersion + "\n",
         ""},
        {{"--version=1.2"}, 2, "", UsageError("no command given (verify, stamp, update or list)", "")},
        {{"-V"}, 0,
         "daxo-updater " DAXO_PROGRAM_VERSION "\nconfiguration: the shipped document, device " + shipped.m_DeviceName +
             ", document version " + shipped.m_ScriptVersion + "\n",
         ""},
        {{"verify", "a.bin", "--version"}, 2, "",
         UsageError("verify has no version of its own; 'daxo-updater --version' gives the program's", "verify")},
        {{"update", "-V", "a.bin"}, 2, "",
         UsageError("update has no version of its own; 'daxo-updater --version' gives the program's", "update")},
        {{"stamp", "raw", "out", "--version"}, 2, "", UsageError("option --version needs a value", "stamp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // Ties the test to the shipped document's version, so a new edition of that document has to be
    // noted here.
    EXPECT_EQ(shipped.m_ScriptVersion, "1.0.0.7");
}

// Mistakes that have a fix get a line that says it: -h as --help, a device
// asked for that is not there (the ones that are), an image for another device
// (its ids and the configured ones). (--wait's value: UsageErrorsExitTwoWithTheReason.)
TEST_F(CliTest, HintsPointToTheFix) {
    // Each hint comes in addition to the usual final line, which stays as it is; the tests check
    // both.
    const fs::path image = BenchImage();
    EXPECT_EQ(Run({"-h"}).out, HelpOf(""));
    EXPECT_EQ(Run({"update", "-h"}).out, HelpOf("update"));
    Outcome o;

    const std::string devices = "--sim-devices";
    // The hint repeats what was asked for, serial before path whatever their order on the command
    // line, and then lists what is there. One device gives "this one is", several give "these
    // are".
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> err;  // standard error's last lines
    } absent[] = {
        {{devices, "2", "--serial", "NOPE"},
         {"daxo-updater: no Bench with serial NOPE is connected; these are:",
          "  virtual:1  serial VT0001  manufacturer Daxo  product Bench (virtual)",
          "  virtual:2  serial VT0002  manufacturer Daxo  product Bench (virtual)"}},
        {{"--path", "virtual:9"},
         {"daxo-updater: no Bench with path virtual:9 is connected; this one is:",
          "  virtual:1  serial VT0001  manufacturer Daxo  product Bench (virtual)"}},
        {{"--path", "virtual:2", "--serial", "VT0001", devices, "2"},
         {"daxo-updater: no Bench with serial VT0001 and path virtual:2 is connected; these are:",
          "  virtual:1  serial VT0001  manufacturer Daxo  product Bench (virtual)",
          "  virtual:2  serial VT0002  manufacturer Daxo  product Bench (virtual)"}},
    };
    for (const auto& c : absent) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        o = Run(args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(Lines(o.out).back(), "Can't find device, Please connect device!");
        const std::vector<std::string> err = Lines(o.err);
        ASSERT_GE(err.size(), c.err.size()) << o.err;
        // Compares as many lines from the end as are expected, since other messages may stand
        // before them; the size has been checked, so the iterator stays within the vector.
        EXPECT_EQ(std::vector<std::string>(err.end() - static_cast<std::ptrdiff_t>(c.err.size()), err.end()), c.err);
    }
    // Nothing to name when nothing is there, nor when no device was asked for.
    o = Run({"update", "--config", Bench(), "--simulate", "--sim-absent", "--serial", "NOPE", image.string()});
    // With no device at all there is nothing to list, and the plain message that none was found
    // has to be enough.
    EXPECT_EQ(o.err.find("is connected"), std::string::npos) << o.err;

    // The same raw image stamped for a device with another pid.
    std::string other = kBenchConfig;
    // Seventeen characters are the length of the whole element. Searching with its tags makes sure
    // that the product id is replaced and not the same number somewhere else.
    other.replace(other.find("<pid>0x0002</pid>"), 17, "<pid>0x0003</pid>");
    std::ofstream(Path("other.xml")) << other;
    ASSERT_EQ(Run({"stamp", "--config", Path("other.xml").string(), Path("raw.bin").string(),
                   Path("other.bin").string(), "--version", "1.2"})
                  .code,
              0);
    for (const std::string command : {"verify", "update"}) {
        SCOPED_TRACE(command);
        // update runs without --simulate here and still reaches no real device, because the image
        // is refused first.
        o = Run({command, "--config", Bench(), Path("other.bin").string()});
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(Lines(o.out).back(), "Bin file error: Bin is damage!");
        EXPECT_EQ(Lines(o.err).back(),
                  "daxo-updater: " + Path("other.bin").string() +
                      " is an image for another device (vid 0x1209, pid 0x0003): the configuration is for the Bench "
                      "(vid 0x1209, pid 0x0002)");
    }
    // A damaged image for the right device gets no such line.
    std::vector<unsigned char> bytes = ReadBytes(image);
    // Changes the first byte and so the sum, while the ids in the image stay right. The image is
    // damaged and not meant for another device, so the hint must not appear.
    bytes[0] ^= 0xFF;
    WriteBytes(Path("damaged.bin"), bytes);
    o = Run({"verify", "--config", Bench(), Path("damaged.bin").string()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "");
}

// The lines of `text` that match `pattern`, in their order.
std::vector<std::string> Matching(const std::string& text, const std::string& pattern) {
    // The whole line has to match, so a pattern for a line with a variable end needs its own ".*".
    std::vector<std::string> found;
    for (const std::string& line : Lines(text))
        if (std::regex_match(line, std::regex(pattern))) found.push_back(line);
    return found;
}

// Each line of `actual` matches the pattern at its place in `patterns`, in any
// order the devices ended in: both sorted first.
void ExpectSortedMatch(std::vector<std::string> actual, std::vector<std::string> patterns) {
    // The actual lines are sorted here and the patterns are taken in the order given. Callers
    // therefore list them in the byte order of the lines they stand for, as with "virtual:1 ... FW
    // 1\.0 -> FW 1\.2" before "virtual:1 ... FW 1\.2 -> FW 1\.2".
    std::sort(actual.begin(), actual.end());
    ASSERT_EQ(actual.size(), patterns.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(actual[i], std::regex(patterns[i]))) << actual[i] << " is not " << patterns[i];
}

const char kStationTime[] = R"(\d\d:\d\d\.\d)";

// `text` as a pattern that matches it alone.
std::string Literal(const std::string& text) {
    // Puts a backslash before each special character, so "(256 bytes in 2 sections)" is matched
    // with its parentheses and does not become a group.
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// update --station with virtual devices that come and go, as a line sees them:
// device 1 is there from the start, completes, is unplugged and plugged in again,
// and is updated again only then; devices 2 and 3 arrive together, 3 with a fault
// that fails it; device 4 is unplugged mid-run (40 ms frames: its run takes some
// 800 ms, and it leaves 700 ms after it arrived). --count 5 ends the station.
class StationTest : public CliTest {
protected:
    // The timetable the tests of the coming and going share. At a latency of 40 ms device 1 is
    // done well before it leaves at 4000 ms and comes back at 4400 ms as a new connection.
    // Changing one of the times means checking them against each other and against the bounds used
    // below.
    std::vector<std::string> Station(const std::vector<std::string>& more) {
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--station", "--count", "5",
                                      "--sim-devices", "4", "--sim-version", "1.0", "--sim-latency", "40",
                                      "--sim-leave", "4000@1", "--sim-arrive", "4400@1",
                                      "--sim-arrive", "1000@2", "--sim-arrive", "1000@3",
                                      "--sim-fault", "refuse@data:3x2@3",
                                      "--sim-arrive", "2000@4", "--sim-leave", "2700@4"};
        // Further options and the image go to the end, so the image is the last argument as usual.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

// Five runs on four devices: device 1 twice, devices 2 to 4 once. Three complete and two fail, so
// the station ends with status 1 although it reached its count.
TEST_F(StationTest, EachDeviceIsUpdatedAsItComesAndAgainOnlyAfterItWasUnplugged) {
    const fs::path image = BenchImage();
    const std::string log = Path("station.log").string();
    // A device missed would leave the station waiting for its fifth.
    const Streams bounded{false, false, 0, 60000};
    const Outcome o = Run(Station({"--log", log, image.string()}), bounded);
    EXPECT_EQ(o.code, 1);
    const std::string t = kStationTime;
    // The number in parentheses is written out here, not left open as in other tests, so it has to
    // follow when the source line it names moves.
    const std::string failed3 = "virtual:3  VT0003  failed  FW 1\\.0 -> -  " + t + R"(  Device Download Data Error\(105\))";
    const std::string failed4 = "virtual:4  VT0004  failed  FW 1\\.0 -> -  " + t + R"(  Device Download Data Error\(105\))";
    // The verification once, a line per device as it ends, then the summary.
    const std::vector<std::string> out = Lines(o.out);
    const std::vector<std::string> verified = BenchVerifyLines(image);
    // The verification, one line for each of the five runs, and four lines of summary: the count,
    // a heading, and the two failed runs repeated.
    ASSERT_EQ(out.size(), verified.size() + 5 + 4) << o.out;
    ExpectLines(std::vector<std::string>(out.begin(), out.begin() + 5), verified);
    // Runs end in an order that depends on timing, hence the sorted comparison. The old version
    // tells the two runs of device 1 apart: FW 1.0 the first time, FW 1.2 once it had been
    // updated.
    ExpectSortedMatch(std::vector<std::string>(out.begin() + 5, out.begin() + 10),
                      {"virtual:1  VT0001  complete  FW 1\\.0 -> FW 1\\.2  " + t,
                       "virtual:1  VT0001  complete  FW 1\\.2 -> FW 1\\.2  " + t,
                       "virtual:2  VT0002  complete  FW 1\\.0 -> FW 1\\.2  " + t, failed3, failed4});
    EXPECT_EQ(out[10], "3 of 5 devices complete");
    EXPECT_EQ(out[11], "Not complete:");
    // The failed runs again, indented by two blanks, so that the user need not search for them
    // among the lines above.
    ExpectSortedMatch({out[12], out[13]}, {"  " + failed3, "  " + failed4});

    // Standard error: what the station does, and each run's flash as the device holds it.
    const std::vector<std::string> err = Lines(o.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "Station: each Bench in upgrade mode is updated as it is connected, 5 in all (Ctrl-C ends)");
    // After the opening line come the hold notice, once for the whole station, and the state of
    // the flash for each run. For device 4 the number of bytes is left open, because it depends on
    // how far its run was when it was unplugged.
    ExpectSortedMatch(std::vector<std::string>(err.begin() + 1, err.end()),
                      {Literal(kNoSleepHold), Literal(std::string("virtual:1: ") + kEqual), Literal(std::string("virtual:1: ") + kEqual),
                       Literal(std::string("virtual:2: ") + kEqual),
                       R"(virtual:3: Simulated device: flash differs from the image's sections \(208 of 256 bytes )"
                       R"(differ, first at flash address 0x001030\))",
                       R"(virtual:4: Simulated device: flash differs from the image's sections .*)"});

    // The log: each device's lines carry its path, and its outcome is written as it
    // ends (device 3's long before device 4 was found).
    const std::string text = ReadText(log);
    const std::string completed =
        "complete; version before FW 1\\.[02], after FW 1\\.2; 256 of 256 bytes written; 0 failed attempts; \\d+ ms";
    const std::vector<std::string> outcomes = Matching(text, "(device|result: ).*");
    ExpectSortedMatch(outcomes,
                      {"device virtual:1, serial VT0001: " + completed, "device virtual:1, serial VT0001: " + completed,
                       "device virtual:2, serial VT0002: " + completed,
                       "device virtual:3, serial VT0003: failed; version before FW 1\\.0, after -; 48 of 256 bytes "
                       "written; 2 failed attempts; \\d+ ms",
                       "device virtual:4, serial VT0004: failed; version before FW 1\\.0, after -; \\d+ of 256 bytes "
                       "written; 2 failed attempts; \\d+ ms",
                       "result: failed \\(exit 1\\): 3 of 5 devices complete"});
    // Its version, the two refused attempts and the final error.
    EXPECT_EQ(Matching(text, R"(\[ *\d+ ms\] virtual:3: .*)").size(), 4u) << text;
    // Found twice because it was connected twice. A device that merely stays connected is not
    // found again.
    EXPECT_EQ(Matching(text, "found: virtual:1  serial VT0001 .*").size(), 2u) << text;
    // The outcome of device 3 is in the log before device 4 appears, so it was written when the
    // run ended and not collected until the summary.
    EXPECT_LT(text.find("device virtual:3, serial VT0003: failed"), text.find("found: virtual:4")) << text;

    // The same for a line's systems: a JSON line per device as it ends, then the summary.
    const Outcome j = Run(Station({"--json", image.string()}), bounded);
    EXPECT_EQ(j.code, 1);
    const std::vector<std::string> jsonLines = Lines(j.out);
    // Five device lines and the summary, each a complete JSON document on a line of its own, so a
    // reader can handle them as they come.
    ASSERT_EQ(jsonLines.size(), 6u) << j.out;
    std::vector<std::string> devices;
    std::vector<nlohmann::json> ones;
    // Indexed by the device's number, so place 0 is not used.
    std::vector<int> starts(5, 0);
    for (std::size_t i = 0; i < 5; ++i) {
        const nlohmann::json d = nlohmann::json::parse(jsonLines[i], nullptr, false);
        ASSERT_FALSE(d.is_discarded()) << jsonLines[i];
        EXPECT_EQ(d["event"], "device");
        const std::string path = d["device"]["path"];
        // Puts the fields that matter into one text, so that the five runs can be sorted and
        // compared like lines; dump writes versions with their quotes and null as it is.
        devices.push_back(path + " " + d["result"].get<std::string>() + " " + d["old_version"].dump() + " " +
                          d["new_version"].dump() + " " + std::to_string(d["failed_attempts"].size()));
        // Each device's own status lines, the final message last.
        ASSERT_FALSE(d["status_lines"].empty());
        for (const nlohmann::json& line : d["status_lines"]) EXPECT_EQ(line["device"], path);
        EXPECT_EQ(d["status_lines"].back()["line"], d["message"]);
        if (path == "virtual:1") ones.push_back(d);
        // The number follows the eight characters of "virtual:". Device 1 is written twice and
        // keeps its later start, which is not used; its two runs are kept in the list above.
        starts[std::stoul(path.substr(8))] = d["start_ms"].get<int>();
        if (path == "virtual:3") {
            EXPECT_EQ(d["bytes_written"], 48);
            EXPECT_EQ(d["status_lines"].size(), 4u);
        }
        if (path == "virtual:4") {
            EXPECT_LT(d["bytes_written"].get<int>(), 256);
        }
    }
    ExpectSortedMatch(devices, {R"(virtual:1 complete "1\.0" "1\.2" 0)", R"(virtual:1 complete "1\.2" "1\.2" 0)",
                                R"(virtual:2 complete "1\.0" "1\.2" 0)", R"(virtual:3 failed "1\.0" null 2)",
                                R"(virtual:4 failed "1\.0" null 2)"});
    // Devices 2 and 3 taken together, within a look of each other.
    EXPECT_LE(std::abs(starts[2] - starts[3]), 200);
    // Device 1 again only once it had come back, 4.4 s in; not while it stayed.
    ASSERT_EQ(ones.size(), 2u);
    // Start and duration together give the end of the first run. It has to lie before the
    // unplugging at 4000 ms, or the failure would not be the station's.
    EXPECT_LE(ones[0]["start_ms"].get<int>() + ones[0]["duration_ms"].get<int>(), 4000);
    // Between the two the device stood there finished for a while. An earlier start would mean
    // that it was updated again without having been unplugged.
    EXPECT_GE(ones[1]["start_ms"].get<int>(), 4400);
    const nlohmann::json summary = nlohmann::json::parse(jsonLines[5], nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << jsonLines[5];
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["result"], "failed");
    EXPECT_EQ(summary["exit_code"], 1);
    EXPECT_EQ(summary["message"], "3 of 5 devices complete");
    EXPECT_EQ(summary["devices_complete"], 3);
    EXPECT_EQ(summary["devices_failed"], 2);
    std::vector<std::string> shown;
    for (const nlohmann::json& line : summary["status_lines"]) shown.push_back(line["line"]);
    // The summary carries the lines that belong to no device, which are those of the verification.
    ExpectLines(shown, verified);
}

// --count or Ctrl-C ends the station: the runs under way end first, a device
// past the count or after Ctrl-C is not taken, and the summary and exit status
// tell what it did.
TEST_F(StationTest, CountOrCtrlCEndsTheStationAfterTheRunsUnderWay) {
    const fs::path image = BenchImage();
    const std::string underWay = "Stopping: no device is taken now; the update under way ends first (Ctrl-C again "
                                 "ends at once)";
    const std::string complete = "complete  FW 1\\.0 -> FW 1\\.2  " + std::string(kStationTime);
    // Each row tells how the station is stopped, what it prints afterwards, whether a run was
    // under way at that moment, and which device has to be left alone.
    const struct {
        std::string name;
        std::vector<std::string> options;
        int interruptMs;  // 0: none
        int code;
        std::vector<std::string> lines;  // after the verification
        // Without a run under way there is nothing to wait for, so the line about it must not
        // appear.
        bool stopping;                   // the line that runs are still under way
        std::string untouched;           // a device that is there and not taken
    } cases[] = {
        {"Ctrl-C mid-run, a device arriving after it",
         {"--sim-devices", "2", "--sim-latency", "40", "--sim-arrive", "0@1", "--sim-arrive", "1000@2"}, 400, 0,
         {"virtual:1  VT0001  " + complete, "1 of 1 device complete"}, true, "virtual:2"},
        {"Ctrl-C, no device came", {"--sim-arrive", "60000"}, 500, 1, {"no device was connected"}, false, ""},
        {"Ctrl-C before --count", {"--count", "3"}, 3000, 1,
         {"virtual:1  VT0001  " + complete, "1 of 1 device complete; stopped before --count 3"}, false, ""},
        {"--count reached, a third device there", {"--count", "2", "--sim-devices", "3"}, 0, 0,
         {"virtual:[12]  VT000[12]  " + complete, "virtual:[12]  VT000[12]  " + complete, "2 of 2 devices complete"},
         false, "virtual:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"update", "--config", Bench(), "--simulate", "--station", "--sim-version", "1.0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image.string());
        const Outcome o = Run(args, {false, false, c.interruptMs});
        EXPECT_EQ(o.code, c.code) << o.err;
        const std::vector<std::string> out = Lines(o.out);
        // Five lines of verification and then the row's own, which rules out a line for a device
        // that should not have been taken.
        ASSERT_EQ(out.size(), 5 + c.lines.size()) << o.out;
        // Where two devices run at the same time either may end first, so that row's patterns
        // accept both numbers.
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(out[5 + i], std::regex(c.lines[i]))) << out[5 + i];
        const std::vector<std::string> err = Lines(o.err);
        ASSERT_FALSE(err.empty());
        // The opening line names the count when one was given. The test recognizes such a row by
        // its first option, so --count has to stand first there.
        const std::string count = c.options[0] == "--count" ? ", " + c.options[1] + " in all" : "";
        EXPECT_EQ(err[0], "Station: each Bench in upgrade mode is updated as it is connected" + count + " (Ctrl-C ends)");
        EXPECT_EQ(std::count(err.begin(), err.end(), underWay), c.stopping ? 1 : 0) << o.err;
        if (!c.untouched.empty()) {
            // A device that was not taken is mentioned nowhere, neither in the lines for the user
            // nor among the progress and the messages.
            EXPECT_EQ(o.out.find(c.untouched), std::string::npos) << o.out;
            EXPECT_EQ(o.err.find(c.untouched), std::string::npos) << o.err;
        }
    }
}

// After the first signal the station takes no device and lets the run under
// way end; a second ends it at once, the device named as half written.
TEST_F(StationTest, ASecondSignalEndsTheStationAtOnce) {
    const fs::path image = BenchImage();
    const fs::path log = Path("station.log");
    const std::string halfWritten =
        "Interrupted: the Bench at virtual:1 (serial VT0001) is half written; update it again";
    // Any of the three signals can be the first or the second; what counts is their order and not
    // their kind.
    const int cases[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c[0])) + ", then " + strsignal(c[1]));
        // The log is removed before each round, as the step waits for a text in it that an earlier
        // round would have left there.
        fs::remove(log);
        // The first a few reports into the update (16 data reports, 100 ms each).
        const Outcome o = RunSignalled({"update", "--config", Bench(), "--simulate", "--station", "--sim-version",
                                        "1.0", "--sim-latency", "100", "--log", log.string(), image.string()},
                                       {{"Device Version: FW 1.0", c[0], log, 300}, {"Stopping:", c[1]}});
        // As with a single update, 130 stands for a program ended by the second signal, with the
        // device named in the last line.
        EXPECT_EQ(o.code, 130) << o.err;
        const std::vector<std::string> out = Lines(o.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), halfWritten) << o.out;
        const std::vector<std::string> err = Lines(o.err);
        EXPECT_EQ(std::count(err.begin(), err.end(),
                             "Stopping: no device is taken now; the update under way ends first (Ctrl-C again ends "
                             "at once)"),
                  1)
            << o.err;
        ASSERT_FALSE(err.empty());
        // The last thing said is the state of the flash, which has to differ, as the run was cut
        // off among its data reports.
        EXPECT_TRUE(std::regex_match(err.back(), std::regex(R"(virtual:1: Simulated device: flash differs from the )"
                                                            R"(image's sections \(\d+ of 256 bytes differ.*)")))
            << o.err;
        const std::string text = ReadText(log);
        EXPECT_EQ(Matching(text, "result: .*"),
                  std::vector<std::string>{"result: interrupted (exit 130): " + halfWritten})
            << text;
        // The device gets its outcome in the log too, with the same word as the session's result.
        EXPECT_EQ(Matching(text, "device virtual:1, serial VT0001: interrupted; .*").size(), 1u) << text;
    }
}

// A device that may not be opened is told of once, with the rule, while the
// station looks at it five times a second, and the station goes on to the next.
TEST_F(StationTest, ADeviceThatMayNotBeOpenedIsToldOfOnceAndTheStationGoesOn) {
    // Device 1 is there for two seconds before device 2 arrives, so the station looks at it about
    // ten times in between and must still tell of it once.
    const fs::path image = BenchImage();
    const std::string refusal = kRefusedNoRule;
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--station", "--count", "2", "--sim-devices",
                           "2", "--sim-no-permission", "--sim-arrive", "0@1", "--sim-arrive", "2000@2",
                           image.string()});
    EXPECT_EQ(o.code, 1);
    const std::string line1 = "virtual:1  VT0001  no-permission  - -> -  00:00\\.0  virtual:1" + refusal;
    const std::string line2 = "virtual:2  VT0002  no-permission  - -> -  00:00\\.0  virtual:2" + refusal;
    const std::vector<std::string> out = Lines(o.out);
    // Five lines of verification and six of the station: one per device, the count, the heading
    // and both devices again.
    ASSERT_EQ(out.size(), 5u + 6u) << o.out;
    const std::vector<std::string> expected{line1, line2, "0 of 2 devices complete", "Not complete:", "  " + line1,
                                            "  " + line2};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(out[5 + i], std::regex(expected[i]))) << out[5 + i];
    const std::vector<std::string> err = Lines(o.err);
    // The station's opening line and one refusal for each device. There is no notice about the
    // sleep hold, as no run was begun.
    ASSERT_EQ(err.size(), 3u) << o.err;
    EXPECT_TRUE(std::regex_match(err[1], std::regex("daxo-updater: virtual:1" + refusal))) << err[1];
    EXPECT_TRUE(std::regex_match(err[2], std::regex("daxo-updater: virtual:2" + refusal))) << err[2];
}

// On a terminal: a line per run under way, the tally under them, and at the end
// the tally taken off for the summary on standard output.
TEST_F(StationTest, OnATerminalTheRunsAndTheTallyAreDrawnInPlace) {
    const fs::path image = BenchImage();
    // Device 2 arrives after 800 ms, while device 1 is still at work with its update and the
    // settling after it, so both lines are on the screen for a time.
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--station", "--count", "2", "--sim-devices",
                           "2", "--sim-version", "1.0", "--sim-arrive", "0@1", "--sim-arrive", "800@2",
                           image.string()},
                          {false, true});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(Lines(o.out).back(), "2 of 2 devices complete");
    const std::string err = std::regex_replace(o.err, std::regex("\r\n"), "\n");
    // Both runs at once, their lines above the tally; then the tally alone once both ended.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(virtual:1  \[[#-]{13}\] [^\n]*\n)"
                                                  R"(virtual:2  \[[#-]{13}\] [^\n]*\n)"
                                                  "0 complete, 0 failed, 2 running, 0 to come")))
        << err;
    // Once both runs have ended their lines are gone: the tally follows directly on the escape
    // that clears everything below the cursor.
    EXPECT_TRUE(std::regex_search(err, std::regex("\r\x1b\\[J2 complete, 0 failed, 0 running, 0 to come"))) << err;
    // The dollar sign ties this to the end of the output. The tally is cleared last and nothing is
    // drawn after it, so the summary on standard output gets a clean line.
    EXPECT_TRUE(std::regex_search(err, std::regex("2 complete, 0 failed, 0 running, 0 to come\r\x1b\\[J$"))) << err;
}

// With --json a station that cannot start still ends with its summary line.
TEST_F(StationTest, JsonEndsWithASummaryLineAlsoWhenTheImageIsRejected) {
    // Half the configured size, so the image is refused before the station looks for its first
    // device.
    WriteBytes(Path("short.bin"), RawImage(0x80));
    const Outcome o = Run({"update", "--config", Bench(), "--simulate", "--station", "--json",
                           Path("short.bin").string()});
    EXPECT_EQ(o.code, 1);
    const std::vector<std::string> lines = Lines(o.out);
    // One line alone: the status lines of the verification are inside the summary and are not
    // printed beside it.
    ASSERT_EQ(lines.size(), 1u) << o.out;
    const nlohmann::json summary = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << lines[0];
    EXPECT_EQ(summary["event"], "summary");
    // The result names the reason, and both counts are 0, so a reader can tell this from a station
    // that ran and found no device.
    EXPECT_EQ(summary["result"], "image-rejected");
    EXPECT_EQ(summary["devices_complete"], 0);
    EXPECT_EQ(summary["devices_failed"], 0);
}

}  // namespace
