// DaxoUpdater.app as a Linux desktop user meets it: the real program on an X
// display of the test's own, DAXO_VIRTUAL_TAVRIN unset, so its HID manager sees
// the system's hidraw devices, against a Tavrin the kernel makes through uhid.
// Runs in a virtual machine with a real kernel (label kernel).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/image/TestImage.h"
#include "UhidTavrin.h"
#include "tests/support/AppSession.h"
#include "tests/support/EngineHarness.h"

namespace linuxdesk {
namespace {

using macapp::Alert;
using macapp::AppSession;
using macapp::LaunchOptions;
using macapp::Tail;
using macapp::TempDir;
using Clock = std::chrono::steady_clock;

const char* const kTitle = "Tavrin firmware updater v1.0.0.7";
const size_t kStartupLines = 9;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time a process or one of its threads has had, in seconds, from
// /proc/PID/stat or /proc/PID/task/TID/stat; -1 when it cannot be read.
double CpuSeconds(const std::string& statPath) {
    std::ifstream file(statPath);
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return -1;
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs `argv` to its end; its exit status and everything it wrote; `cpu`: the
// processor time it had.
int RunProgram(const std::vector<std::string>& argv, std::string& out, double* cpu = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = -1;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (cpu)
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KernelAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(macapp::TestDisplay().empty()) << "no Xvfb"; }

    // The program on the system's devices; `virtualTavrin` set: on the virtual bus instead.
    LaunchOptions Options(const char* virtualTavrin = nullptr) {
        LaunchOptions options;
        options.bundle = DAXO_APP_BUNDLE;
        options.attachTavrin = virtualTavrin != nullptr;
        if (virtualTavrin) options.virtualTavrin = virtualTavrin;
        options.workDir = files.path();
        options.startLimit = 150s;  // GNUstep starts slowly in the emulated machine
        return options;
    }

    void ChooseVerified(AppSession& app, const std::string& name, const std::string& shown) {
        const size_t before = app.log().size();
        ASSERT_TRUE(app.chooseFile(name));
        ASSERT_TRUE(app.waitFor([&] { return app.log().size() >= before + 4; }));
        EXPECT_EQ(Tail(app.log(), before), (std::vector<std::string>{"Open " + files.file(name), "Verify bin file",
                                                                     "Bin file version : " + shown,
                                                                     "Bin verify passed"}));
    }

    // Presses Connect and returns the lines it added, once `count` have come.
    std::vector<std::string> Connect(AppSession& app, size_t count) {
        const size_t before = app.log().size();
        app.press("connect");
        app.waitFor([&] { return app.log().size() >= before + count; });
        return Tail(app.log(), before);
    }

    void Quit(AppSession& app) {
        app.ask("menu terminate:");
        int status = -1;
        ASSERT_TRUE(app.waitExit(status));
        EXPECT_EQ(status, 0);
    }

    TempDir files;
};

// The times of one shipped-size update through each side, one after the other.
struct Round {
    double program = 0;       // DaxoUpdater: Update pressed to its alert
    double interfaceCpu = 0;  // its interface thread's processor time meanwhile
    double otherCpu = 0;      // its other threads'
    double command = 0;       // daxo-updater update, the whole command
    double commandCpu = 0;
    double ratio() const { return program / command; }
};

// The flash summary of a Tavrin that took the whole test image.
const char* const kFlashEqual = "Simulated device: flash equals the image's sections (131072 bytes in 1 section)";

// One program run as a user meets it, in the order a desk sees it: no Tavrin at
// the start, then one plugged in and found by the next Connect, a shipped-size
// update that leaves the flash equal to the image, and a second run during which
// the device is unplugged. Then the same update through the command line, for
// its time beside the program's, in three rounds of one run each. One session:
// the program's start is slow in an emulated machine.
TEST_F(KernelAppTest, FindsUpdatesAndLosesTheKernelsTavrin) {
    ASSERT_TRUE(macapp::WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x21)));
    AppSession app(Options());
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ASSERT_EQ(app.log().size(), kStartupLines);

    // No Tavrin yet.
    EXPECT_EQ(Connect(app, 1), std::vector<std::string>{"Can't find device"});
    Alert alert = app.waitAlert();
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Can't find device, Please connect device!"}));
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));

    // Plugged in after the start: the next Connect finds it.
    const std::vector<std::string> tavrinArgs{"--sim-version", "1.0", "--image", files.file("fw.bin")};
    auto tavrin = std::make_unique<UhidTavrin>(tavrinArgs);
    ASSERT_TRUE(tavrin->ready()) << tavrin->output();
    ChooseVerified(app, "fw.bin", "FW 2.1");
    EXPECT_EQ(Connect(app, 1), std::vector<std::string>{"Device Version: FW 1.0"});
    EXPECT_FALSE(app.alert().shown);
    EXPECT_EQ(app.state("update"), "1");

    // The whole shipped image, through the program: its time and its threads'
    // processor time (the interface thread's apart).
    const std::string process = "/proc/" + std::to_string(app.pid()) + "/stat";
    const std::string interface = "/proc/" + std::to_string(app.pid()) + "/task/" + std::to_string(app.pid()) + "/stat";
    auto programUpdate = [&](Round& round) {
        const size_t before = app.log().size();
        const double processBefore = CpuSeconds(process), interfaceBefore = CpuSeconds(interface);
        const auto pressed = Clock::now();
        app.press("update");
        // Asked twice a second while the bar is short of its end, not twenty times:
        // in the emulated machine each question costs the program's interface thread
        // time the run would otherwise have. Near the end, every 20 ms, so that the
        // time is the alert's, not that of the next question.
        const auto limit = pressed + 150s;
        for (;;) {
            std::map<std::string, std::string> now = app.state();
            if (now["modal"] == "alert" || !app.ready() || Clock::now() > limit) break;
            const bool nearEnd = !now["progress"].empty() && std::stod(now["progress"]) >= 950;
            std::this_thread::sleep_for(nearEnd ? 20ms : 450ms);
        }
        round.program = Seconds(Clock::now() - pressed);
        round.interfaceCpu = CpuSeconds(interface) - interfaceBefore;
        round.otherCpu = CpuSeconds(process) - processBefore - round.interfaceCpu;
        alert = app.alert();
        ASSERT_TRUE(alert.shown) << app.errorOutput();
        EXPECT_EQ(Tail(app.log(), before), std::vector<std::string>{"Update complete, new version is FW 2.1"});
        EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 2.1"}));
        EXPECT_EQ(app.state("badge"), "Complete!");
        app.answerAlert();
        ASSERT_TRUE(app.waitState("modal", "none"));
        EXPECT_EQ(app.state("progress"), "1000.0000");
        tavrin->stop();
        EXPECT_EQ(tavrin->summary(), kFlashEqual) << tavrin->output();
    };
    // The same through the command line, against a Tavrin made the same way.
    auto commandUpdate = [&](Round& round) {
        tavrin = std::make_unique<UhidTavrin>(tavrinArgs);
        ASSERT_TRUE(tavrin->ready()) << tavrin->output();
        std::string said;
        const auto started = Clock::now();
        EXPECT_EQ(RunProgram({DAXO_CLI_PROGRAM, "update", files.file("fw.bin")}, said, &round.commandCpu), 0)
            << said;
        round.command = Seconds(Clock::now() - started);
        EXPECT_NE(said.find("Update complete, new version is FW 2.1\n"), std::string::npos) << said;
        tavrin->stop();
        EXPECT_EQ(tavrin->summary(), kFlashEqual) << tavrin->output();
    };

    Round rounds[3];
    programUpdate(rounds[0]);
    if (HasFatalFailure()) return;
    // The window against the kernel's Tavrin, into the test's folder for a look
    // afterwards: as the screen shows it, in its window manager's frame.
    if (const char* shots = std::getenv("DAXO_OUT")) {
        const std::string path = std::string(shots) + "/linux-window-complete.png";
        const std::vector<macapp::ShownWindow> shown = macapp::ShownWindows();
        EXPECT_EQ(shown.size(), 1u);
        if (shown.size() == 1) {
            EXPECT_EQ(macapp::RunOnDisplay({"import", "-frame", "-window", shown[0].id, path}), 0) << path;
        }
    }

    // A second run, the device unplugged in the middle of the data: the removal
    // ends the wait, the next attempts find no device, and the run fails.
    tavrin = std::make_unique<UhidTavrin>(std::vector<std::string>{"--sim-fault", "unplug@data:400"});
    ASSERT_TRUE(tavrin->ready()) << tavrin->output();
    const size_t before = app.log().size();
    app.press("update");
    alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown) << app.errorOutput();
    const std::vector<std::string> lines = Tail(app.log(), before);
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        const NumberedLine numbered = SplitNumber(line);
        texts.push_back(numbered.text);
        // The number is that of the engine's statement that writes the text.
        ASSERT_GT(numbered.number, 0) << line;
        EXPECT_NE(EngineSourceLine(numbered.number).find(numbered.text.substr(0, numbered.text.size() - 4)),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Read data reply fail(%d)", "Write data fail(%d)",
                                               "Write data fail(%d)", "Device Download Data Error(%d)"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, lines.back()}));
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(app.state("badge"), "Error");
    EXPECT_TRUE(tavrin->ended(5s)) << "the unplug ends the device";
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));

    // Each side once a round, close together: the emulated machine's speed moves
    // by a quarter from one minute to the next, and one round's two runs meet the
    // same speed. The round in the middle counts, so that one odd round either
    // way is left out.
    commandUpdate(rounds[0]);
    for (int i = 1; i < 3 && !HasFatalFailure(); ++i) {
        tavrin = std::make_unique<UhidTavrin>(tavrinArgs);
        ASSERT_TRUE(tavrin->ready()) << tavrin->output();
        programUpdate(rounds[i]);
        if (!HasFatalFailure()) commandUpdate(rounds[i]);
    }
    if (HasFatalFailure()) return;
    Quit(app);

    for (const Round& r : rounds)
        std::printf("round: DaxoUpdater %.2f s (Update to its alert; interface thread %.2f s, other threads %.2f s "
                    "of processor time), daxo-updater %.2f s (the whole command; %.2f s), %.3f times\n",
                    r.program, r.interfaceCpu, r.otherCpu, r.command, r.commandCpu, r.ratio());
    std::sort(std::begin(rounds), std::end(rounds),
              [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
    const Round& middle = rounds[1];
    std::printf("shipped-size run against the kernel's Tavrin, the middle round: DaxoUpdater %.2f s, "
                "daxo-updater %.2f s, %.3f times\n",
                middle.program, middle.command, middle.ratio());
    // The goal is 1.1 times, shown, not enforced: in this machine the program's drawing
    // competes with the transfer for two emulated processors, and by how much follows
    // the host that emulates them. Twice the command line is a fault, such as a wait
    // or a drawing for each report.
    EXPECT_LE(middle.ratio(), 2.0) << "DaxoUpdater's run takes more than twice the command line's";
    RecordProperty("program_seconds", std::to_string(middle.program));
    RecordProperty("command_line_seconds", std::to_string(middle.command));
    RecordProperty("interface_thread_cpu_seconds", std::to_string(middle.interfaceCpu));
    RecordProperty("transfer_threads_cpu_seconds", std::to_string(middle.otherCpu));
    RecordProperty("command_line_cpu_seconds", std::to_string(middle.commandCpu));
}

}  // namespace
}  // namespace linuxdesk
