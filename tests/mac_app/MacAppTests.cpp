// DaxoUpdater.app as a user meets it: the real program on an X display of the
// test's own, its window loaded from its interface file, its buttons pressed
// through their actions, its alerts and open panel answered, its timer ticking
// on its run loop and its update running on its worker thread against the
// virtual Tavrin on the virtual HID bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/image/TestImage.h"
#include "tests/support/AppSession.h"
#include "tests/support/EngineHarness.h"
#include "tests/support/LogindStandIn.h"

extern char** environ;

namespace macapp {
namespace {

const char* const kTitle = "Tavrin firmware updater v1.0.0.7";
const size_t kStartupLines = 9;

// "text(123)" -> "text(%d)", for lines that end in the number of their statement.
std::string Unnumbered(const std::string& line) {
    const size_t open = line.rfind('(');
    if (open == std::string::npos || line.empty() || line.back() != ')') return line;
    return line.substr(0, open) + "(%d)";
}

std::vector<std::string> Unnumbered(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(Unnumbered(line));
    return out;
}

// A copy of the application at `bundle` whose document is `edit`ed.
void CopyBundle(const std::string& bundle, const std::function<void(std::string&)>& edit) {
    std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
    std::filesystem::copy(DAXO_APP_BUNDLE, bundle, std::filesystem::copy_options::recursive);
    std::string document = ReadText(DAXO_UPDATER_INFO);
    edit(document);
    ASSERT_TRUE(WriteFile(bundle + "/Resources/UpdaterInfo.xml",
                          std::vector<unsigned char>(document.begin(), document.end())));
}

// A raw connection to the program's control channel; -1 when there is none.
int ChannelConnection(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

class MacAppTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_FALSE(TestDisplay().empty()) << "no Xvfb"; }

    LaunchOptions Options(const std::string& tavrin = "on") {
        LaunchOptions options;
        options.bundle = DAXO_APP_BUNDLE;
        options.virtualTavrin = tavrin;
        options.workDir = files.path();
        return options;
    }

    // Chooses `name` in the open panel and expects it verified, with version `shown`.
    void ChooseVerified(AppSession& app, const std::string& name, const std::string& shown = "FW 1.2") {
        const size_t before = app.log().size();
        ASSERT_TRUE(app.chooseFile(name));
        ASSERT_TRUE(app.waitFor([&] { return app.log().size() >= before + 4; }));
        EXPECT_EQ(Tail(app.log(), before), (std::vector<std::string>{"Open " + files.file(name), "Verify bin file",
                                                                     "Bin file version : " + shown,
                                                                     "Bin verify passed"}));
        EXPECT_EQ(app.state("update"), "1");  // a verified image enables Update, Connect or not
    }

    // Chooses fw.bin, verified, and presses Update: the run's lines once its
    // alert is up, the alert in `alert`.
    std::vector<std::string> UpdateToTheAlert(AppSession& app, Alert& alert) {
        ChooseVerified(app, "fw.bin");
        const size_t before = app.log().size();
        app.press("update");
        alert = app.waitAlert(90s);
        return Tail(app.log(), before);
    }

    void Quit(AppSession& app) {
        app.ask("menu terminate:");
        int status = -1;
        ASSERT_TRUE(app.waitExit(status));
        EXPECT_EQ(status, 0);
        EXPECT_NE(app.errorOutput().find("applicationWillTerminate"), std::string::npos);
    }

    TempDir files;
};

TEST_F(MacAppTest, StartsFromItsInterfaceFileTitledByTheConfiguration) {
    AppSession app(Options());
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    auto state = app.state();
    EXPECT_EQ(state["title"], kTitle);
    EXPECT_EQ(state["visible"], "1");
    EXPECT_EQ(state["browse"], "1");
    EXPECT_EQ(state["connect"], "1");  // the configuration was read
    EXPECT_EQ(state["update"], "0");
    EXPECT_EQ(state["progressRange"], "0-1000");
    EXPECT_EQ(state["barWhenStopped"], "1");  // its final value stays in view after a run
    EXPECT_EQ(state["time"], "00:00");
    EXPECT_EQ(state["badge"], "");
    const std::vector<std::string> log = app.log();
    ASSERT_EQ(log.size(), kStartupLines);
    EXPECT_EQ(log[0], "FW upgrade process for Tavrin:");
    EXPECT_EQ(state["rows"], std::to_string(kStartupLines));

    const std::string console = app.errorOutput();
    const size_t will = console.find("applicationWillFinishLaunching");
    const size_t did = console.find("applicationDidFinishLaunching");
    ASSERT_NE(will, std::string::npos);
    ASSERT_NE(did, std::string::npos);
    EXPECT_LT(will, did);
    EXPECT_NE(console.find(std::string(DAXO_APP_BUNDLE) + "/Resources/UpdaterInfo.xml"), std::string::npos);

    app.press("connect");
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() == kStartupLines + 1; }));
    EXPECT_EQ(app.log().back(), "Device Version: FW 1.0");
    EXPECT_EQ(app.state("update"), "0");  // no image loaded
    EXPECT_FALSE(app.alert().shown);
    Quit(app);
}

// The handshake's failures: its lines, then one alert headed by the title.
TEST_F(MacAppTest, HandshakeFailuresEndInAnAlertHeadedByTheTitle) {
    struct Case {
        const char* tavrin;
        std::vector<std::string> lines;  // numbers as "(%d)"
        const char* alert;
    };
    const Case cases[] = {
        {"--sim-absent", {"Can't find device"}, "Can't find device, Please connect device!"},
        {"--sim-not-upgrade",
         {"Can't enter into upgrade mode(%d)", "Can't enter into upgrade mode(%d)",
          "Can't enter into upgrade mode(%d)", "Device is not in upgrade mode(%d)"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tavrin);
        AppSession app(Options(c.tavrin));
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        app.press("connect");
        const Alert alert = app.waitAlert();
        ASSERT_TRUE(alert.shown) << app.errorOutput() << app.state("modal");
        const std::vector<std::string> lines = Tail(app.log(), kStartupLines);  // in the log before the alert
        EXPECT_EQ(Unnumbered(lines), c.lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, c.alert != nullptr ? c.alert : lines.back()}));
        EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
        app.answerAlert();
        EXPECT_TRUE(app.waitState("modal", "none"));
        EXPECT_EQ(app.state("connect"), "1");
    }
}

// Connect waits out the device's time-outs (3 x 3000 ms in the shipped document)
// without holding up the window: every query, served on the interface thread,
// is answered at once, with the buttons off, and then come the same lines, and
// alert, as always; the buttons come back as they were, Update on for the
// verified image.
TEST_F(MacAppTest, WindowAnswersWhileConnectWaitsForRepliesThatDoNotCome) {
    struct Case {
        const char* tavrin;
        std::vector<std::string> lines;  // numbers as "(%d)"
        bool alert;                      // headed by the title, the last line its text
    };
    const Case cases[] = {
        {"--sim-fault drop@startx3",
         {"Unknow reply code(%d)", "Unknow reply code(%d)", "Unknow reply code(%d)",
          "Device is not in upgrade mode(%d)"},
         true},
        // The reply of the first attempt is still owed, and waited for, once the second is accepted.
        {"--sim-fault drop@start", {"Unknow reply code(%d)", "Device Version: FW 1.0"}, false},
    };
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tavrin);
        AppSession app(Options(c.tavrin));
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        ChooseVerified(app, "fw.bin");
        const size_t before = app.log().size();

        // Within the first time-out, while the handshake waits.
        using Clock = std::chrono::steady_clock;
        app.press("connect");
        const auto pressed = Clock::now();
        long slowestMs = 0;
        bool connecting = false;
        while (Clock::now() - pressed < 2s) {
            const auto asked = Clock::now();
            auto state = app.state();
            slowestMs = std::max<long>(
                slowestMs, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
            connecting = connecting || state["connect"] == "0";  // once the press has been carried out
            if (connecting) {
                EXPECT_EQ(state["browse"], "0");
                EXPECT_EQ(state["connect"], "0");
                EXPECT_EQ(state["update"], "0");
                EXPECT_EQ(state["modal"], "none");
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(connecting);
        EXPECT_LT(slowestMs, 1000) << "the window did not answer while Connect waited";

        if (c.alert) {
            const Alert alert = app.waitAlert(60s);
            ASSERT_TRUE(alert.shown);
            const std::vector<std::string> lines = Tail(app.log(), before);
            EXPECT_EQ(Unnumbered(lines), c.lines);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, lines.back()}));
            EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(app.state("logAtAlert"), std::to_string(before + c.lines.size()));
            app.answerAlert();
            ASSERT_TRUE(app.waitState("modal", "none"));
        } else {
            ASSERT_TRUE(app.waitFor([&] { return app.log().size() >= before + c.lines.size(); }, 60s));
            EXPECT_EQ(Unnumbered(Tail(app.log(), before)), c.lines);
        }
        ASSERT_TRUE(app.waitState("connect", "1"));
        auto state = app.state();
        EXPECT_EQ(state["browse"], "1");
        EXPECT_EQ(state["update"], "1");
        EXPECT_EQ(state["modal"], "none");
        Quit(app);
    }
}

// A quit while Connect waits neither ends the handshake half-way nor is lost:
// the program ends once the handshake has, its alert answered.
TEST_F(MacAppTest, QuitDuringConnectComesOnceTheHandshakeHasEnded) {
    AppSession app(Options("--sim-fault drop@startx3"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    app.press("connect");
    ASSERT_TRUE(app.waitState("connect", "0"));
    app.ask("menu terminate:");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(app.exited());
    const Alert alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown) << app.errorOutput();
    EXPECT_EQ(alert.texts.size(), 2u);
    EXPECT_EQ(Unnumbered(alert.texts.back()), "Device is not in upgrade mode(%d)");
    EXPECT_FALSE(app.exited());
    app.answerAlert();
    ASSERT_TRUE(app.waitFor([&] { return app.exited() || app.state("modal") == "none"; }));
    int status = -1;
    ASSERT_TRUE(app.waitExit(status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(app.errorOutput().find("applicationWillTerminate"), std::string::npos);
}

// Connect has shown its end (its line, the buttons back, Update on for the
// verified image) while its worker still closes the device, made slow to let go here.
void ConnectUntilItsEndIsShown(AppSession& app) {
    const size_t before = app.log().size();
    ASSERT_EQ(app.ask("slow-close 4000"), std::vector<std::string>{"ok"});
    app.press("connect");
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() > before && app.state("connect") == "1"; }));
    EXPECT_EQ(Tail(app.log(), before), std::vector<std::string>{"Device Version: FW 1.0"});
}

// Update pressed the moment Connect has shown its end, while the handshake's
// worker still closes its device: the run waits for that close and opens the
// device for itself, so the handshake's close cannot take it from under the run.
TEST_F(MacAppTest, UpdateRightAfterConnectWaitsForTheHandshakesDevice) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-version 1.0"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    ConnectUntilItsEndIsShown(app);
    const size_t before = app.log().size();
    app.press("update");
    const Alert alert = app.waitAlert(90s);
    ASSERT_TRUE(alert.shown) << app.errorOutput();
    EXPECT_EQ(Unnumbered(Tail(app.log(), before)), std::vector<std::string>{"Update complete, new version is FW 1.2"});
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 1.2"}));
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.state("badge"), "Complete!");
    Quit(app);
    EXPECT_NE(app.errorOutput().find("DaxoUpdater: 0 virtual devices open at the end"), std::string::npos)
        << app.errorOutput();
}

// A quit asked while the handshake's worker still closes its device waits for
// that close, as a quit waits for a run: the program is there meanwhile, and
// ends with the device closed.
TEST_F(MacAppTest, QuitWhileConnectClosesItsDeviceWaitsForTheClose) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-version 1.0"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");  // so the handshake's end is shown with Update on, before its close
    ConnectUntilItsEndIsShown(app);
    app.ask("menu terminate:");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(app.exited()) << app.errorOutput();
    int status = -1;
    ASSERT_TRUE(app.waitExit(status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(app.errorOutput().find("applicationWillTerminate"), std::string::npos);
    EXPECT_NE(app.errorOutput().find("DaxoUpdater: 0 virtual devices open at the end"), std::string::npos)
        << app.errorOutput();
}

// A document that stops before its end: Connect stays off, the title and the
// alerts keep "Firmware updater", and Browse and Update still work.
TEST_F(MacAppTest, FailedConfigurationLeavesConnectOffAndBrowseWorking) {
    TempDir bundleCopy;
    const std::string bundle = bundleCopy.file("DaxoUpdater.app");
    std::filesystem::copy(DAXO_APP_BUNDLE, bundle, std::filesystem::copy_options::recursive);
    std::string document = ReadText(DAXO_UPDATER_INFO);
    const size_t retry = document.find("<retryCount>");
    ASSERT_NE(retry, std::string::npos);
    document.replace(retry, std::string("<retryCount>").size(), "<retries>");
    document.replace(document.find("</retryCount>"), std::string("</retryCount>").size(), "</retries>");
    ASSERT_TRUE(WriteFile(bundle + "/Resources/UpdaterInfo.xml",
                          std::vector<unsigned char>(document.begin(), document.end())));
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));

    LaunchOptions options = Options();
    options.bundle = bundle;
    AppSession app(options);
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    EXPECT_EQ(app.log().back(), "Error : Can't read debug retryCount");
    EXPECT_EQ(app.state("title"), "Firmware updater");
    EXPECT_EQ(app.state("connect"), "0");

    ChooseVerified(app, "fw.bin");
    const size_t before = app.log().size();
    app.press("update");
    const Alert alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown);
    // No attempt is left for any exchange: the erase fails without a report sent.
    const std::vector<std::string> lines = Tail(app.log(), before);
    ASSERT_EQ(Unnumbered(lines), std::vector<std::string>{"Device Erase Flash Error(%d)"});
    EXPECT_EQ(alert.texts, (std::vector<std::string>{"Firmware updater", lines[0]}));
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    auto state = app.state();
    EXPECT_EQ(state["browse"], "1");
    EXPECT_EQ(state["connect"], "1");  // every button comes back after a run
    EXPECT_EQ(state["update"], "1");
}

// A path with "%" in it is shown as it is: in the log, the path field and the alert.
TEST_F(MacAppTest, CancelledPanelChangesNothingAndAnEmptyFileDisablesUpdate) {
    const std::string folder = files.file("50% of %d %@");
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(WriteFile(folder + "/fw.bin", testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    ASSERT_TRUE(WriteFile(folder + "/empty %s.bin", {}));
    LaunchOptions options = Options();
    options.workDir = folder;
    AppSession app(options);
    ASSERT_TRUE(app.ready()) << app.errorOutput();

    ASSERT_TRUE(app.chooseFile("fw.bin"));
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() == kStartupLines + 4; }));
    EXPECT_EQ(app.log()[kStartupLines], "Open " + folder + "/fw.bin");
    EXPECT_EQ(app.state("path"), folder + "/fw.bin");
    EXPECT_EQ(app.state("update"), "1");

    ASSERT_TRUE(app.cancelPanel());
    auto state = app.state();
    EXPECT_EQ(state["log"], std::to_string(kStartupLines + 4));
    EXPECT_EQ(state["path"], folder + "/fw.bin");
    EXPECT_EQ(state["update"], "1");

    const std::string empty = folder + "/empty %s.bin";
    ASSERT_TRUE(app.chooseFile("empty %s.bin"));
    const Alert alert = app.waitAlert();
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(alert.texts, (std::vector<std::string>{"Can't open bin file", "Cna't load " + empty}));
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"Ok"});
    EXPECT_EQ(Tail(app.log(), kStartupLines + 4), std::vector<std::string>{"Open " + empty});
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    state = app.state();
    EXPECT_EQ(state["path"], empty);
    EXPECT_EQ(state["update"], "0");  // the verified image before it is gone
    EXPECT_NE(app.errorOutput().find("Cna't load " + empty), std::string::npos);
}

TEST_F(MacAppTest, DamagedImageThenConnectLeavesUpdateDisabled) {
    std::vector<unsigned char> damaged = testimage::FirmwareBytes(ShippedSettings(), 0x12);
    damaged[100] ^= 0x01;  // the stored checksum no longer matches
    ASSERT_TRUE(WriteFile(files.file("damaged.bin"), damaged));
    AppSession app(Options());
    ASSERT_TRUE(app.ready()) << app.errorOutput();

    ASSERT_TRUE(app.chooseFile("damaged.bin"));
    const Alert alert = app.waitAlert();
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(alert.texts, (std::vector<std::string>{"Bin file error", "Bin is damage!"}));
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"Ok"});
    const std::vector<std::string> lines = Tail(app.log(), kStartupLines);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Bin file version : FW 1.2");
    EXPECT_EQ(lines[3].rfind("Error : Checksum error, requeset 0x", 0), 0u) << lines[3];
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.state("update"), "0");

    app.press("connect");
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() == kStartupLines + 5; }));
    EXPECT_EQ(app.log().back(), "Device Version: FW 1.0");
    EXPECT_EQ(app.state("update"), "0");
}

// Runs minisign with `args`; true when it exits 0.
bool Minisign(const std::vector<std::string>& args) {
    std::vector<std::string> all{DAXO_MINISIGN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A document trusting a key made by minisign: an image it signed verifies with
// the signature's line and offers Update; the image changed after signing (its
// checksum kept) is refused with its line and the alert, and Update stays off
// after Connect.
TEST_F(MacAppTest, SignedImageVerifiesAndATamperedOneIsRefused) {
    ASSERT_TRUE(Minisign({"-G", "-W", "-p", files.file("maker.pub"), "-s", files.file("maker.key")}));
    // "untrusted comment: minisign public key ID", then the key's line.
    const std::string pub = ReadText(files.file("maker.pub"));
    const size_t firstEnd = pub.find('\n');
    const std::string keyId = pub.substr(pub.rfind(' ', firstEnd) + 1, firstEnd - pub.rfind(' ', firstEnd) - 1);
    const std::string keyLine = pub.substr(firstEnd + 1, pub.find('\n', firstEnd + 1) - firstEnd - 1);
    TempDir bundleCopy;
    const std::string bundle = bundleCopy.file("DaxoUpdater.app");
    CopyBundle(bundle, [&](std::string& document) {
        document.insert(document.find("</UpdaterInfo>"),
                        "\t<trustedKeys>\r\n\t\t<publicKey>" + keyLine + "</publicKey>\r\n\t</trustedKeys>\r\n");
    });

    const std::vector<unsigned char> image = testimage::FirmwareBytes(ShippedSettings(), 0x12);
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), image));
    ASSERT_TRUE(Minisign({"-S", "-s", files.file("maker.key"), "-m", files.file("fw.bin"), "-t", "Tavrin 1.2"}));
    std::vector<unsigned char> tampered = image;
    tampered[0x300] = static_cast<unsigned char>(tampered[0x300] + 1);
    tampered[0x301] = static_cast<unsigned char>(tampered[0x301] - 1);
    ASSERT_TRUE(WriteFile(files.file("tampered.bin"), tampered));
    const std::string signature = ReadText(files.file("fw.bin.minisig"));
    ASSERT_TRUE(WriteFile(files.file("tampered.bin.minisig"), std::vector<unsigned char>(signature.begin(), signature.end())));

    LaunchOptions options = Options();
    options.bundle = bundle;
    AppSession app(options);
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ASSERT_EQ(app.log().size(), kStartupLines);
    ASSERT_EQ(app.state("connect"), "1");

    ASSERT_TRUE(app.chooseFile("fw.bin"));
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() >= kStartupLines + 5; }));
    EXPECT_EQ(Tail(app.log(), kStartupLines),
              (std::vector<std::string>{"Open " + files.file("fw.bin"), "Verify bin file", "Bin file version : FW 1.2",
                                        "Bin verify passed",
                                        "Bin signature verified, key " + keyId + ", trusted comment: Tavrin 1.2"}));
    EXPECT_EQ(app.state("update"), "1");

    ASSERT_TRUE(app.chooseFile("tampered.bin"));
    const Alert alert = app.waitAlert();
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(alert.texts, (std::vector<std::string>{"Bin file error", "Bin is damage!"}));
    EXPECT_EQ(Tail(app.log(), kStartupLines + 5),
              (std::vector<std::string>{"Open " + files.file("tampered.bin"), "Verify bin file",
                                        "Bin file version : FW 1.2",
                                        "Error : Signature error, bin file does not match the signature by key " +
                                            keyId}));
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.state("update"), "0");

    app.press("connect");
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() == kStartupLines + 10; }));
    EXPECT_EQ(app.log().back(), "Device Version: FW 1.0");
    EXPECT_EQ(app.state("update"), "0");
}

// The whole shipped image, with no Connect before: the run refuses to quit,
// ends with its line in the log before its alert, and the badge "Complete!".
TEST_F(MacAppTest, ShippedSizeUpdateRunsToCompletion) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x21)));
    AppSession app(Options("--sim-version 1.0"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin", "FW 2.1");
    const size_t before = app.log().size();

    app.press("update");
    ASSERT_TRUE(app.waitState("timer", "1"));
    auto state = app.state();
    EXPECT_EQ(state["browse"], "0");
    EXPECT_EQ(state["connect"], "0");
    EXPECT_EQ(state["update"], "0");
    EXPECT_EQ(state["timer"], "1");
    EXPECT_EQ(state["tileContent"], "gauge");
    EXPECT_EQ(state["badge"], "");

    app.ask("menu terminate:");  // refused while the run is under way
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(app.exited());

    const Alert alert = app.waitAlert(90s);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(Tail(app.log(), before), std::vector<std::string>{"Update complete, new version is FW 2.1"});
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 2.1"}));
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    state = app.state();
    EXPECT_EQ(state["badge"], "Complete!");
    EXPECT_EQ(state["update"], "1");  // enabled by the run itself
    EXPECT_EQ(state["browse"], "0");  // the rest once the alert is answered

    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    state = app.state();
    EXPECT_EQ(state["browse"], "1");
    EXPECT_EQ(state["connect"], "1");
    EXPECT_EQ(state["timer"], "0");
    EXPECT_EQ(state["progress"], "1000.0000");
    EXPECT_EQ(state["gauge"], "100.0000");
    EXPECT_EQ(state["tileContent"], "gauge");  // the gauge stays in the tile
    Quit(app);
}

// While a run writes, logind holds the program's lock against sleep, shutdown and
// idling; the run's end gives it back, the program still open.
TEST_F(MacAppTest, ARunHoldsOffSleepAndShutdownUntilItEnds) {
    const logindtest::LogindStandIn logind;
    ASSERT_TRUE(logind.ready()) << logind.output();
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    LaunchOptions options = Options("--sim-version 1.0 --sim-latency 1");
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
    AppSession app(options);
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    using logindtest::Inhibitor;
    EXPECT_EQ(logind.inhibitors(), std::vector<Inhibitor>{});

    app.press("update");
    const std::vector<Inhibitor> held{{"sleep:shutdown:idle", "Daxo Updater", "Writing firmware to a Tavrin", "block"}};
    ASSERT_TRUE(app.waitFor([&] { return logind.inhibitors() == held; }));
    const double progress = std::stod("0" + app.state("progress"));
    EXPECT_LT(progress, 1000.0);  // seen while the run writes
    EXPECT_EQ(logind.inhibitors(), held);

    const Alert alert = app.waitAlert(90s);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 1.2"}));
    EXPECT_TRUE(app.waitFor([&] { return logind.inhibitors() == std::vector<Inhibitor>{}; }, 5s));
    EXPECT_FALSE(app.exited());
    EXPECT_EQ(app.errorOutput().find("can't hold off"), std::string::npos) << app.errorOutput();
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    Quit(app);
}

// Under a window manager, as on a Linux desktop: one window, with the menu bar in
// it and the tile with the run's gauge in its corner; no menu floating apart, no
// application icon window. 620 x 440 is the interface file's window; the tile
// widens it by 84, the menu bar heightens it.
TEST_F(MacAppTest, OnALinuxDesktopItIsOneWindowWithItsMenuAndGauge) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-version 1.0 --sim-latency 1"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    const auto oneWindow = [] {
        const std::vector<ShownWindow> shown = ShownWindows();
        std::string seen;
        for (const ShownWindow& w : shown)
            seen += std::to_string(w.width) + "x" + std::to_string(w.height) + " " + w.name + "; ";
        EXPECT_EQ(shown.size(), 1u) << seen;
        if (shown.size() != 1) return;
        EXPECT_EQ(shown[0].name, kTitle);
        EXPECT_EQ(shown[0].width, 704);
        EXPECT_GT(shown[0].height, 440 + 10) << "no menu bar";
        EXPECT_LT(shown[0].height, 440 + 40);
    };
    oneWindow();
    EXPECT_EQ(app.state("tile"), "window");  // the application's icon there until a run

    ChooseVerified(app, "fw.bin");
    app.press("update");
    ASSERT_TRUE(app.waitFor([&] { return std::stod("0" + app.state("progress")) >= 100.0; }, 30s));
    auto state = app.state();
    EXPECT_EQ(state["tile"], "window");
    EXPECT_EQ(state["tileContent"], "gauge");
    oneWindow();  // the tile, drawn every tick, shows no window of its own

    ASSERT_TRUE(app.waitAlert(90s).shown);
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.state("badge"), "Complete!");
    EXPECT_EQ(app.state("tile"), "window");
    Quit(app);
}

// The status log's lines fit its width in either look, before and after they
// fill it: it never scrolls sideways.
TEST_F(MacAppTest, StatusLogNeverScrollsSideways) {
    const std::vector<std::vector<std::string>> looks = {
        {},  // a Linux desktop's
        {"-NSMenuInterfaceStyle", "NSMacintoshInterfaceStyle", "-GSSuppressAppIcon", "NO"}};
    for (const std::vector<std::string>& look : looks) {
        SCOPED_TRACE(look.empty() ? "Linux look" : "macOS look");
        LaunchOptions options = Options();
        options.arguments = look;
        AppSession app(options);
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        EXPECT_EQ(app.state("logSideways"), "0");
        // More lines than the log shows at once: its vertical scroller comes.
        for (size_t lines = kStartupLines + 1; lines <= kStartupLines + 20; ++lines) {
            app.press("connect");
            ASSERT_TRUE(app.waitFor([&] { return app.log().size() == lines; }));
        }
        EXPECT_EQ(app.state("logSideways"), "0");
        Quit(app);
    }
}

// A run that fails leaves "Error" on the tile until Update is pressed again. A
// window closed during a run neither stops it nor quits the program.
TEST_F(MacAppTest, FailedRunKeepsItsErrorBadgeUntilTheNextUpdate) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-fault refuse@erasex3"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    size_t before = app.log().size();

    app.press("update");
    Alert alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown);
    const std::vector<std::string> lines = Tail(app.log(), before);
    EXPECT_EQ(Unnumbered(lines), (std::vector<std::string>{"Can't erase mcu(%d)", "Can't erase mcu(%d)",
                                                           "Can't erase mcu(%d)", "Device Erase Flash Error(%d)"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, lines.back()}));
    EXPECT_EQ(app.state("badge"), "Error");
    EXPECT_EQ(app.state("update"), "0");  // a failed run does not enable it; the alert's end does
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    std::this_thread::sleep_for(200ms);
    auto state = app.state();
    EXPECT_EQ(state["badge"], "Error");
    EXPECT_EQ(state["update"], "1");

    // The fault has fired its three times: this run goes through.
    before = app.log().size();
    app.press("update");
    ASSERT_TRUE(app.waitState("timer", "1"));
    EXPECT_EQ(app.state("badge"), "");  // cleared by the press
    app.ask("close");
    EXPECT_TRUE(app.waitState("visible", "0"));
    alert = app.waitAlert(90s);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 1.2"}));
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.state("badge"), "Complete!");
    EXPECT_EQ(Tail(app.log(), before), std::vector<std::string>{"Update complete, new version is FW 1.2"});
    EXPECT_FALSE(app.exited());  // runs on without its window until the user quits
    Quit(app);
}

// A data reply that comes late answers the report's second attempt, and that
// attempt's own reply is dropped before the next report goes out; a refusal
// later in the run is then read for the report it refuses, which is sent again.
TEST_F(MacAppTest, LateDataReplyThenARefusalGiveExactlyTheirLines) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-fault late@data:5 --sim-fault refuse@data:50"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    Alert alert;
    const std::vector<std::string> lines = UpdateToTheAlert(app, alert);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(Unnumbered(lines), (std::vector<std::string>{"Unknow reply code(%d)", "Can't write data(%d)",
                                                           "Update complete, new version is FW 1.2"}));
    EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 1.2"}));
    EXPECT_EQ(app.state("badge"), "Complete!");
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    Quit(app);
}

// The interface thread is busy while the run ends: the worker's last lines wait
// for it in its queue, and the alert still opens only once they are in the log.
TEST_F(MacAppTest, LastLinesOfARunComeBeforeItsAlertWhenTheInterfaceThreadIsSlow) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    // Three refused erases a 300 ms frame apart: the run ends about a second after Update.
    AppSession app(Options("--sim-latency 300 --sim-fault refuse@erasex3"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    const size_t before = app.log().size();

    app.press("update");
    ASSERT_TRUE(app.waitState("timer", "1"));
    EXPECT_EQ(app.ask("stall 2500"), std::vector<std::string>{"ok"});
    const Alert alert = app.waitAlert(30s);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(Unnumbered(Tail(app.log(), before)),
              (std::vector<std::string>{"Can't erase mcu(%d)", "Can't erase mcu(%d)", "Can't erase mcu(%d)",
                                        "Device Erase Flash Error(%d)"}));
    EXPECT_EQ(app.state("logAtAlert"), std::to_string(before + 4)) << "the alert opened before the last lines";
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    Quit(app);
}

// The timer shows whole minutes and seconds, the minutes past two digits; the
// gauge follows the progress.
TEST_F(MacAppTest, ElapsedTimeAndGaugeFollowTheRun) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-latency 3"));  // a run of some seconds
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    app.press("update");
    ASSERT_TRUE(app.waitState("time", "00:01", 30s));

    auto state = app.state();
    const double progress = std::stod(state["progress"]);
    EXPECT_GT(progress, 0.0);
    EXPECT_NEAR(std::stod(state["gauge"]), progress / 10.0, 1e-3);

    struct Case {
        const char* seconds;
        const char* shown;
    };
    const Case cases[] = {{"59.9", "00:59"}, {"61", "01:01"}, {"6000", "100:00"}, {"0.5", "00:00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(app.ask(std::string("elapsed ") + c.seconds), std::vector<std::string>{std::string("time=") + c.shown});
    }
}

// The tile follows the run tick by tick, not only at its start and end: read
// back as it is shown (not drawn anew) at points of a run some ticks apart,
// each picture differs from the one before. In the window's corner as on a
// Linux desktop, and in the icon window as on a Mac.
TEST_F(MacAppTest, TileIsRedrawnAsTheRunMoves) {
    struct Case {
        const char* look;
        std::vector<std::string> arguments;
        const char* where;
    };
    const Case cases[] = {
        {"Linux desktop", {}, "window"},
        {"macOS", {"-NSMenuInterfaceStyle", "NSMacintoshInterfaceStyle", "-GSSuppressAppIcon", "NO"}, "icon"},
    };
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.look);
        LaunchOptions options = Options("--sim-latency 1");  // a run of some seconds
        options.arguments = c.arguments;
        AppSession app(options);
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        ChooseVerified(app, "fw.bin");
        app.press("update");
        const auto progress = [&] { return std::stod("0" + app.state("progress")); };
        ASSERT_TRUE(app.waitFor([&] { return progress() > 0.0; }, 30s));
        EXPECT_EQ(app.state("tile"), c.where);

        // A tenth of the run between pictures moves the pointer by ten of its hundred.
        std::vector<std::string> shown;
        std::vector<double> at;
        for (int k = 0; k < 4; ++k) {
            const double from = progress();
            ASSERT_TRUE(app.waitFor([&] { return progress() >= from + 100.0; }, 30s)) << "at " << from;
            const std::string path = files.file("tile" + std::to_string(k) + ".png");
            ASSERT_EQ(app.ask("shown " + path), std::vector<std::string>{"ok"});
            at.push_back(progress());
            shown.push_back(ReadText(path));
            ASSERT_FALSE(shown.back().empty());
        }
        ASSERT_LT(at.back(), 1000.0) << "the run ended before its last picture";
        for (size_t k = 1; k < shown.size(); ++k)
            EXPECT_NE(shown[k], shown[k - 1]) << "the tile showed the same at " << at[k - 1] << " and " << at[k];

        ASSERT_TRUE(app.waitAlert(90s).shown);
        app.answerAlert();
        ASSERT_TRUE(app.waitState("modal", "none"));
        Quit(app);
    }
}

// A worker that issues lines much faster than the window draws them: every line
// reaches the log, in the order issued, before the run's alert appears.
TEST_F(MacAppTest, WorkerLinesArriveInOrderBeforeTheAlert) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    std::string tavrin = "--sim-version 1.0";
    std::vector<std::string> expected;
    for (int k = 0; k < 300; ++k) {
        if (k % 3 == 0) {
            tavrin += " --sim-fault refuse@data:" + std::to_string(k);
            expected.push_back("Can't write data(%d)");
        } else if (k % 3 == 1) {
            tavrin += " --sim-fault wrong@data:" + std::to_string(k) + "x2";
            expected.push_back("Unknow reply code(%d)");
            expected.push_back("Unknow reply code(%d)");
        }
    }
    expected.push_back("Update complete, new version is FW 1.2");
    AppSession app(Options(tavrin));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    const size_t before = app.log().size() + 4;  // and the image's four lines
    Alert alert;
    const std::vector<std::string> lines = UpdateToTheAlert(app, alert);
    ASSERT_TRUE(alert.shown);
    EXPECT_EQ(Unnumbered(lines), expected);
    EXPECT_EQ(app.state("rows"), std::to_string(before + expected.size()));
}

// The open panel offers ".bin" files and the folders to reach them, nothing
// else: the user picks from what it lists, without typing a path.
TEST_F(MacAppTest, OpenPanelOffersOnlyBinFiles) {
    for (const char* name : {"fw.bin", "notes.txt", "fw.bin.txt", "bin", "older.bin"})
        ASSERT_TRUE(WriteFile(files.file(name), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    std::filesystem::create_directory(files.file("images"));
    AppSession app(Options());
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    app.press("browse");
    ASSERT_TRUE(app.waitState("modal", "panel"));
    std::vector<std::string> listed;
    ASSERT_TRUE(app.waitFor([&] {
        listed = app.ask("panel");
        return listed.size() >= 3;
    }));
    EXPECT_EQ(listed, (std::vector<std::string>{"entry=fw.bin", "entry=images", "entry=older.bin"}));
    app.ask("cancel");
    EXPECT_TRUE(app.waitState("modal", "none"));
    EXPECT_EQ(app.log().size(), kStartupLines);
}

// Letters outside the Basic Multilingual Plane, in the document's version, in
// the folder the program is installed in and in the image's folder, come out
// as they are: in the title, the console line with the document's path, the
// "Open" line, the path field and the alert. The version is read where %s
// would garble it; the folders where GNUstep can open files named so.
TEST_F(MacAppTest, LettersOutsideTheBasicPlaneShowAsTheyAre) {
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E
    const std::string version = "1.0.0.7-" + clef;
    TempDir install;
    const std::string bundle = install.file("Apps " + clef + " \xC3\xA9t\xC3\xA9") + "/DaxoUpdater.app";
    CopyBundle(bundle, [&](std::string& document) {
        const size_t at = document.find("version=\"1.0.0.7\"");
        ASSERT_NE(at, std::string::npos);
        document.replace(at, std::string("version=\"1.0.0.7\"").size(), "version=\"" + version + "\"");
    });
    {
        TempDir plain;
        const std::string asciiBundle = plain.file("DaxoUpdater.app");
        std::filesystem::copy(bundle, asciiBundle, std::filesystem::copy_options::recursive);
        LaunchOptions options = Options();
        options.bundle = asciiBundle;
        AppSession app(options);
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        EXPECT_EQ(app.state("title"), "Tavrin firmware updater v" + version);
    }

    const std::string folder = files.file("Firmware " + clef);
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(WriteFile(folder + "/fw.bin", testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    ASSERT_TRUE(WriteFile(folder + "/empty.bin", {}));
    LaunchOptions options = Options();
    options.bundle = bundle;
    options.workDir = folder;
    options.cStringEncoding.clear();
    AppSession app(options);
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    EXPECT_EQ(app.state("title"), "Tavrin firmware updater v" + version);
    EXPECT_NE(app.errorOutput().find(bundle + "/Resources/UpdaterInfo.xml\n"), std::string::npos)
        << app.errorOutput();

    ASSERT_TRUE(app.chooseFile("fw.bin"));
    ASSERT_TRUE(app.waitFor([&] { return app.log().size() == kStartupLines + 4; }));
    EXPECT_EQ(app.log()[kStartupLines], "Open " + folder + "/fw.bin");
    EXPECT_EQ(app.state("path"), folder + "/fw.bin");

    ASSERT_TRUE(app.chooseFile("empty.bin"));
    const Alert alert = app.waitAlert();
    EXPECT_EQ(alert.texts, (std::vector<std::string>{"Can't open bin file", "Cna't load " + folder + "/empty.bin"}));
    EXPECT_EQ(app.state("path"), folder + "/empty.bin");
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
}

// Where the run's end is handed over (the worker has dropped its flag; the next
// tick shows the result), a command from outside must not end the run unseen:
// a quit waits until the alert has been answered, and a query of the time is
// answered at once instead of opening the alert inside itself.
TEST_F(MacAppTest, TheEndOfARunIsShownWhateverArrivesAsItEnds) {
    struct Case {
        const char* command;
        bool quits;
    };
    const Case cases[] = {{"menu terminate:", true}, {"elapsed 1", false}};
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        AppSession app(Options());
        ASSERT_TRUE(app.ready()) << app.errorOutput();
        ChooseVerified(app, "fw.bin");
        app.press("update");
        ASSERT_TRUE(app.waitState("progress", "1000.0000", 90s));
        // The command, again and again, until the run's end shows or the program has gone.
        int sent = 0;
        bool answered = true;
        while (answered && !app.exited() && app.alert().buttons.empty() && sent < 20000) {
            for (int burst = 0; burst < 10 && answered; ++burst, ++sent) {
                answered = !app.ask(c.command, 5s).empty();  // empty: a query that never came back
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(answered) << "no answer after " << sent << " commands";
        ASSERT_FALSE(app.exited()) << "the program ended before the run's result was shown";
        const Alert alert = app.alert();
        EXPECT_EQ(alert.texts, (std::vector<std::string>{kTitle, "Update complete, new version is FW 1.2"}));
        const std::vector<std::string> log = app.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Update complete, new version is FW 1.2");
        app.answerAlert();
        ASSERT_TRUE(app.waitState("modal", "none"));
        if (c.quits) {  // now it may
            Quit(app);
        } else {
            EXPECT_EQ(app.ask("elapsed 1"), std::vector<std::string>{"no run"});
            EXPECT_EQ(app.state("update"), "1");
        }
    }
}

// A second run starts from nothing: time, bar and gauge at zero, whatever the
// first run left. Here it finds no device: only the alert says so, headed by the
// title, no line is written, the badge says "Error", and the buttons come back.
TEST_F(MacAppTest, SecondRunWithNoDeviceStartsFromZeroAndEndsInAnAlert) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    // A reply dropped makes the run last past a second; the Connect after it pulls the device out.
    AppSession app(Options("--sim-fault drop@data:100 --sim-fault unplug@start"));
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    app.press("update");
    Alert alert = app.waitAlert(90s);
    ASSERT_TRUE(alert.shown);
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    auto state = app.state();
    EXPECT_NE(state["time"], "00:00");
    EXPECT_EQ(state["progress"], "1000.0000");
    EXPECT_EQ(state["gauge"], "100.0000");
    EXPECT_EQ(state["badge"], "Complete!");

    app.press("connect");  // the device goes away
    alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown);
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));

    const size_t before = app.log().size();
    app.press("update");
    alert = app.waitAlert(60s);
    ASSERT_TRUE(alert.shown);
    ASSERT_EQ(alert.texts.size(), 2u);
    EXPECT_EQ(alert.texts[0], kTitle);
    EXPECT_EQ(Unnumbered(alert.texts[1]), "Can't connect to device(%d)");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    state = app.state();
    EXPECT_EQ(state["badge"], "Error");
    EXPECT_EQ(state["time"], "00:00");
    EXPECT_EQ(state["progress"], "0.0000");
    EXPECT_EQ(state["gauge"], "0.0000");
    EXPECT_EQ(state["update"], "0");
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    state = app.state();
    EXPECT_EQ(state["browse"], "1");
    EXPECT_EQ(state["connect"], "1");
    EXPECT_EQ(state["update"], "1");
    EXPECT_EQ(state["progress"], "0.0000");
    EXPECT_EQ(state["timer"], "0");
    EXPECT_EQ(app.log().size(), before);  // no status line
    EXPECT_NE(app.errorOutput().find("Can't connect to device("), std::string::npos);  // the console's
}

// The tick keeps its period during a run: the bar and the gauge move many times
// a second, not once; and the run's end shows within a tick or so of the
// worker's last line.
TEST_F(MacAppTest, TheTickKeepsItsPeriodDuringARun) {
    ASSERT_TRUE(WriteFile(files.file("fw.bin"), testimage::FirmwareBytes(ShippedSettings(), 0x12)));
    AppSession app(Options("--sim-latency 1"));  // a run of some seconds
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    ChooseVerified(app, "fw.bin");
    const size_t before = app.log().size();
    app.press("update");
    ASSERT_TRUE(app.waitFor([&] { return std::stod("0" + app.state("progress")) > 50.0; }, 60s));

    std::set<std::string> bars, gauges;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 500ms) {
        auto state = app.state();
        bars.insert(state["progress"]);
        gauges.insert(state["gauge"]);
        std::this_thread::sleep_for(10ms);
    }
    // Ten ticks are due; a loaded machine may miss some.
    EXPECT_GE(bars.size(), 4u);
    EXPECT_GE(gauges.size(), 4u);

    // Looks as often as the program answers: the look that first saw the last
    // line (or, when line and alert came between two looks, the look before)
    // and the look that first saw the alert.
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastLine{}, alertShown{}, lookBefore = Clock::now();
    const auto giveUp = Clock::now() + 90s;
    while (app.ready() && Clock::now() < giveUp) {
        const auto look = Clock::now();
        if (lastLine == Clock::time_point{} && app.log().size() > before) lastLine = look;
        if (app.alert().shown) {
            alertShown = look;
            if (lastLine == Clock::time_point{}) lastLine = lookBefore;
            break;
        }
        lookBefore = look;
    }
    ASSERT_NE(alertShown, Clock::time_point{});
    EXPECT_EQ(Tail(app.log(), before), std::vector<std::string>{"Update complete, new version is FW 1.2"});
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(alertShown - lastLine).count(), 600);
    app.answerAlert();
    ASSERT_TRUE(app.waitState("modal", "none"));
    auto state = app.state();
    EXPECT_EQ(state["browse"], "1");
    EXPECT_EQ(state["connect"], "1");
    EXPECT_EQ(state["update"], "1");
}

// What arrives on the control channel cannot end or stall the program: each
// line gets an answer, and the channel still works after it.
TEST_F(MacAppTest, ControlChannelAnswersAnyLine) {
    AppSession app(Options());
    ASSERT_TRUE(app.ready()) << app.errorOutput();
    // Someone else connected who says half a line and then nothing: no stall.
    const int idle = ChannelConnection(app.channelPath());
    ASSERT_GE(idle, 0);
    ASSERT_EQ(send(idle, "sta", 3, MSG_NOSIGNAL), 3);
    struct Case {
        std::string line;
        std::vector<std::string> reply;
    };
    const Case cases[] = {
        {"\xFF\xFE state", {"error: not UTF-8"}},
        {"snapshot", {"error: snapshot window|dock|gauge PATH [SIZE]"}},
        {"snapshot window", {"error: snapshot window|dock|gauge PATH [SIZE]"}},
        {"snapshot gauge /tmp/x.png 0", {"error: snapshot window|dock|gauge PATH [SIZE]"}},
        {"press nothing", {"error: no button nothing"}},
        {"press", {"error: no button "}},
        {"launch rockets", {"error: unknown command launch"}},
        {"", {"error: unknown command "}},
        {std::string(5000, 'x'), {"error: line too long"}},
        {"elapsed 3", {"no run"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(app.ask(c.line, 10s), c.reply);
        ASSERT_EQ(app.ask("ping", 10s), std::vector<std::string>{"ok"});
    }
    EXPECT_FALSE(app.exited());

    // A client that comes later is answered while the others stay connected.
    const int later = ChannelConnection(app.channelPath());
    ASSERT_GE(later, 0);
    ASSERT_EQ(send(later, "ping\n", 5, MSG_NOSIGNAL), 5);
    std::string got;
    pollfd p{later, POLLIN, 0};
    while (got.find(".\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buffer[64];
        const ssize_t n = read(later, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ok\n.\n");
    close(later);
    close(idle);
}

// The channel's socket lives in a folder only this user may enter; a folder
// open to others is refused, and the program ends before any window opens.
TEST(MacAppLaunchTest, ChannelInAFolderOpenToOthersIsRefused) {
    ASSERT_FALSE(TestDisplay().empty());
    TempDir folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    LaunchOptions options;
    options.bundle = DAXO_APP_BUNDLE;
    options.channel = folder.file("control");
    AppSession app(options);
    int status = -1;
    ASSERT_TRUE(app.waitExit(status));
    EXPECT_EQ(status, 2);
    const std::string err = app.errorOutput();
    EXPECT_NE(err.find("can't open the control channel"), std::string::npos) << err;
    EXPECT_NE(err.find("open to other users"), std::string::npos) << err;
    EXPECT_EQ(err.find("applicationWillFinishLaunching"), std::string::npos) << err;
    struct stat info;
    EXPECT_NE(lstat(folder.file("control").c_str(), &info), 0);  // nothing bound there
}

TEST(MacAppLaunchTest, UnreadableVirtualTavrinIsRefusedBeforeAnyWindow) {
    ASSERT_FALSE(TestDisplay().empty());
    LaunchOptions options;
    options.bundle = DAXO_APP_BUNDLE;
    options.virtualTavrin = "--sim-latency soon";
    AppSession app(options);
    int status = -1;
    ASSERT_TRUE(app.waitExit(status));
    EXPECT_EQ(status, 2);
    const std::string err = app.errorOutput();
    EXPECT_NE(err.find("DAXO_VIRTUAL_TAVRIN"), std::string::npos) << err;
    EXPECT_EQ(err.find("applicationWillFinishLaunching"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace macapp
