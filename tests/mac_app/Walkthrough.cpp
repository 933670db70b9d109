// daxo-mac-walkthrough [--linux] OUTDIR: DaxoUpdater.app under Xvfb with a
// virtual Tavrin, as a user goes through it: Browse the demo image, Connect,
// Update, answer the alert at the end. Prints the status log; writes screenshots
// of the screen, the window, the Dock tile and the gauge into OUTDIR. --linux:
// the program as a Linux desktop shows it (its menu and the tile in the window),
// and the window at the end, in its window manager's frame.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/config/ConfigReader.h"
#include "sim/image/TestImage.h"
#include "tests/support/AppSession.h"

using namespace macapp;

namespace {

bool Fail(const std::string& what) {
    std::fprintf(stderr, "daxo-mac-walkthrough: %s\n", what.c_str());
    return false;
}

bool Shot(AppSession& app, const std::string& out, const std::string& what, const std::string& name,
          const std::string& size = "") {
    const auto reply = app.ask("snapshot " + what + " " + out + "/" + name + (size.empty() ? "" : " " + size));
    if (reply != std::vector<std::string>{"ok"}) return Fail("can't write " + name);
    std::printf("  wrote %s/%s\n", out.c_str(), name.c_str());
    return true;
}

bool Screen(const std::string& out, const std::string& name) {
    if (RunOnDisplay({"import", "-window", "root", out + "/" + name}) != 0) return Fail("can't capture the screen");
    std::printf("  wrote %s/%s\n", out.c_str(), name.c_str());
    return true;
}

// Writes PICTURE.live: where the picture shows the run's live values (the time,
// the bar), one WxH+X+Y a line, moved by `dx`, `dy` from the window's content,
// so that a picture that differs from the last one there alone is the same picture.
bool WriteLiveRegions(AppSession& app, const std::string& picture, int dx = 0, int dy = 0) {
    std::istringstream frames(app.state("liveFrames"));
    std::ofstream live(picture + ".live");
    int count = 0;
    for (std::string frame; frames >> frame; ++count) {
        int w = 0, h = 0, x = 0, y = 0;
        if (std::sscanf(frame.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return Fail("can't read " + frame);
        live << w << "x" << h << "+" << x + dx << "+" << y + dy << "\n";
    }
    return (count > 0 && live.good()) || Fail("can't write " + picture + ".live");
}

// The demo image: a pattern stamped for the shipped configuration, FW 1.2.
bool MakeDemoImage(const std::string& path) {
    std::vector<char> bytes;
    UpdaterSettings settings;
    NullLog quiet;
    if (!ReadConfigFile(DAXO_UPDATER_INFO, bytes) || !ReadUpdaterInfo(bytes.data(), bytes.size(), settings, quiet))
        return Fail("can't read the shipped configuration");
    const CBinBuffer image = testimage::FirmwareImage(settings, 0x12);
    if (image.m_iBufferSize <= 0) return Fail("can't stamp the demo image for the shipped configuration");
    return image.Save(path.c_str()) || Fail("can't write " + path);
}

// The demo image's folder, a plain path for the pictures; what the walk-through
// made there goes when it ends, however it ends.
class DemoFolder {
public:
    DemoFolder() : path_((std::filesystem::temp_directory_path() / "Daxo").string()) {
        std::error_code ec;
        made_ = std::filesystem::create_directory(path_, ec);
    }
    ~DemoFolder() {
        std::error_code ec;
        std::filesystem::remove(image(), ec);
        if (made_) std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string image() const { return path_ + "/firmware-1.2.bin"; }

private:
    std::string path_;
    bool made_ = false;
};

bool Walk(const std::string& out, bool linuxLook) {
    if (TestDisplay().empty()) return Fail("can't start Xvfb");
    const DemoFolder demo;
    if (!MakeDemoImage(demo.image())) return false;
    LaunchOptions options;
    options.bundle = DAXO_APP_BUNDLE;
    options.virtualTavrin = "--sim-version 1.0 --sim-latency 1";
    options.workDir = demo.path();
    // The macOS program's pictures: its menu apart from the window, its tile in the Dock.
    if (!linuxLook)
        options.arguments = {"-NSMenuInterfaceStyle", "NSMacintoshInterfaceStyle", "-GSSuppressAppIcon", "NO"};
    std::printf("== DaxoUpdater.app on %s, DAXO_VIRTUAL_TAVRIN=\"%s\"\n", TestDisplay().c_str(),
                options.virtualTavrin.c_str());
    AppSession app(options);
    if (!app.ready()) return Fail("the program did not start:\n" + app.errorOutput());

    std::printf("== Browse firmware-1.2.bin, Connect, Update\n");
    if (!app.chooseFile("firmware-1.2.bin") || !app.waitState("update", "1")) return Fail("Browse did not verify the image");
    const size_t before = app.log().size();
    app.press("connect");
    if (!app.waitFor([&] { return app.log().size() > before; })) return Fail("Connect did not answer");
    app.press("update");
    if (!app.waitFor([&] { return std::stod("0" + app.state("progress")) >= 400.0; }, 60s))
        return Fail("the run did not get under way");
    if (!linuxLook && (!Screen(out, "screen-running.png") || !Shot(app, out, "window", "window-running.png") ||
                       !WriteLiveRegions(app, out + "/window-running.png") ||
                       !Shot(app, out, "dock", "dock-running.png") ||
                       // The gauge at a point of its own, the same picture every run.
                       !Shot(app, out, "gauge", "gauge.png", "256 45")))
        return false;

    std::printf("== the end of the run\n");
    const Alert alert = app.waitAlert(120s);
    if (!alert.shown) return Fail("no alert at the end of the run");
    if (!linuxLook && (!Screen(out, "screen-alert.png") || !Shot(app, out, "dock", "dock-complete.png"))) return false;
    for (const std::string& text : alert.texts) std::printf("  alert: %s\n", text.c_str());
    app.answerAlert();
    app.waitState("modal", "none");
    if (linuxLook) {
        // As the screen shows it, in its window manager's frame.
        const std::vector<ShownWindow> shown = ShownWindows();
        if (shown.size() != 1) return Fail("not one window shown at the end but " + std::to_string(shown.size()));
        const std::string picture = out + "/window-complete.png";
        if (RunOnDisplay({"import", "-frame", "-window", shown[0].id, picture}) != 0)
            return Fail("can't capture the window");
        // The content sits in the frame's middle, above its bottom border, as wide as the sides'.
        std::string size;
        int width = 0, height = 0, contentWidth = 0, contentHeight = 0;
        if (RunOnDisplay({"identify", "-format", "%w %h", picture}, &size) != 0 ||
            std::sscanf(size.c_str(), "%d %d", &width, &height) != 2 ||
            std::sscanf(app.state("contentSize").c_str(), "%dx%d", &contentWidth, &contentHeight) != 2)
            return Fail("can't read the sizes of " + picture);
        const int border = (width - contentWidth) / 2;
        if (!WriteLiveRegions(app, picture, border, height - contentHeight - border)) return false;
        std::printf("  wrote %s\n", picture.c_str());
    }

    std::printf("== status log\n");
    for (const std::string& line : app.log()) std::printf("%s\n", line.c_str());
    std::printf("== badge: %s\n", app.state("badge").c_str());
    app.ask("menu terminate:");
    int status = -1;
    if (!app.waitExit(status) || status != 0) return Fail("the program did not quit");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool linuxLook = argc == 3 && std::string(argv[1]) == "--linux";
    if (argc != 2 && !linuxLook) {
        std::fprintf(stderr, "usage: daxo-mac-walkthrough [--linux] OUTDIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[argc - 1]);
    const std::string out = std::filesystem::absolute(argv[argc - 1]).string();
    return Walk(out, linuxLook) ? 0 : 1;
}
