#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Runs DaxoUpdater.app as a user meets it, on an X display of the test's own,
// and drives it through its control channel: buttons pressed and menu items
// picked through their own actions on the program's run loop, alerts answered
// with their button, files chosen by typing their name into the real open panel.
namespace macapp {

using namespace std::chrono_literals;

// The X display of this test process (":N"), an Xvfb started on first use, with
// a window manager (openbox) managing it as on a desktop; ended when the process exits.
const std::string& TestDisplay();

// Runs `argv` with DISPLAY set to the test display; its exit status, -1 when it
// could not run. `out`: what it wrote to standard output.
int RunOnDisplay(const std::vector<std::string>& argv, std::string* out = nullptr);

// A window of the program that a user sees: mapped on the test display, framed by
// its window manager. GNUstep gives each the program's name as its instance name.
struct ShownWindow {
    std::string id;  // the X window's, in decimal
    std::string name;
    int width = 0;
    int height = 0;
};
std::vector<ShownWindow> ShownWindows();

struct LaunchOptions {
    std::string bundle;                // the DaxoUpdater.app folder
    bool attachTavrin = true;          // set DAXO_VIRTUAL_TAVRIN
    std::string virtualTavrin = "on";  // its value
    std::string workDir;               // the program's working folder: where the open panel starts
    std::string channel;               // DAXO_TEST_CONTROL; empty: a socket in the session's folder
    // The encoding in which the program reads a C string of a format's %s. A Mac
    // takes the system's own (Mac OS Roman), not UTF-8, so UTF-8 put there garbles
    // here as there. Empty: GNUstep's own, UTF-8, which it also takes for file
    // names (GNUstep finds no file under a name outside ASCII otherwise).
    std::string cStringEncoding = "NSMacOSRomanStringEncoding";
    std::chrono::milliseconds startLimit = 40s;  // until it answers on its channel (longer in an emulated machine)
    std::map<std::string, std::string> environment;  // more variables for the program (an empty value unsets)
    std::vector<std::string> arguments;              // more arguments for the program (user defaults)
};

struct Alert {
    bool shown = false;
    std::vector<std::string> texts;    // headline first, then the informative text
    std::vector<std::string> buttons;
};

class AppSession {
public:
    explicit AppSession(const LaunchOptions& options);
    // Ends the program if it still runs, and everything started for it.
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // True once the program answers on its channel.
    bool ready() const { return fd_ >= 0; }

    // One command; the lines of its reply. Empty when the program did not answer in `limit`.
    std::vector<std::string> ask(const std::string& command, std::chrono::milliseconds limit = 20s);
    std::map<std::string, std::string> state();
    std::string state(const std::string& key) { return state()[key]; }
    std::vector<std::string> log();
    Alert alert();

    // Polls `done` until it holds or `limit` passes.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
    bool waitState(const std::string& key, const std::string& value, std::chrono::milliseconds limit = 20s);
    // Waits for an alert and returns it.
    Alert waitAlert(std::chrono::milliseconds limit = 20s);

    // The button's action runs from the program's run loop soon after: wait for what it shows.
    void press(const std::string& button) { ask("press " + button); }
    void answerAlert() { ask("answer"); }
    // Browse, then the file `name` (in the working folder) typed into the open panel and chosen.
    // False when the panel did not come or did not go.
    bool chooseFile(const std::string& name);
    // Browse, then the open panel's Cancel.
    bool cancelPanel();

    // Whether the process has ended; its exit status once it has.
    bool exited(int* status = nullptr);
    bool waitExit(int& status, std::chrono::milliseconds limit = 20s);
    std::string errorOutput() const;  // what the program wrote to standard error
    const std::string& channelPath() const { return channel_; }
    int pid() const { return pid_; }

private:
    bool connect(std::chrono::milliseconds limit);

    std::string dir_;  // the session's own HOME, temporary folder, socket and output files
    std::string channel_;
    int pid_ = -1;
    int gdncPid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
    int status_ = 0;
    std::string pending_;
};

// GNUstep for this very process, on the test display, with a home, message
// ports and a notification server of its own, so it neither meets nor disturbs
// other GNUstep programs. Create it before the first GNUstep call.
class PrivateGnustep {
public:
    PrivateGnustep();
    ~PrivateGnustep();
    PrivateGnustep(const PrivateGnustep&) = delete;
    PrivateGnustep& operator=(const PrivateGnustep&) = delete;

private:
    std::string dir_;
    int gdncPid_ = -1;
};

// A folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
std::string ReadText(const std::string& path);

// The lines from `from` on.
std::vector<std::string> Tail(const std::vector<std::string>& lines, size_t from);

}  // namespace macapp
