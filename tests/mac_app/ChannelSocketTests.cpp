// The test control channel's socket: where it may be made, and a listener that
// neither spins nor gives up while descriptors run out.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/mac/ChannelSocket.h"

namespace {

using namespace std::chrono_literals;

// A temporary folder for one test, removed with its contents at the end. mkdtemp makes it with
// mode 0700, so a socket may also be opened directly in it.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/daxo-channel-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        // The error_code form does not throw for a failed removal, which would end the program
        // from a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Returns a connected descriptor that the caller closes, or -1.
int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte less than the array, so the zero from memset stays as the terminator of a long
    // path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

mode_t Mode(const std::string& path) {
    struct stat info;
    // lstat reports a link in the last place as a link, not as its target. A path that is not
    // there gives 0, which no file type test matches.
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Each case prepares the place of the socket; the channel opens there or refuses
// with a reason naming what is wrong, binding nothing.
TEST(ChannelSocketTest, OpensOnlyInAPrivateFolderOfThisUser) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas capture nothing and get the place through the
        // argument.
        void (*prepare)(const std::string& folder);  // folder: where the socket's folder goes
        bool opens;
        const char* reason;  // part of the refusal
    };
    const Case cases[] = {
        {"folder made for it", [](const std::string&) {}, true, ""},
        {"private folder there", [](const std::string& f) { mkdir(f.c_str(), 0700); }, true, ""},
        {"old socket replaced",
         [](const std::string& f) {
             mkdir(f.c_str(), 0700);
             std::string error;
             // Closing a bound socket does not remove its file, so the open under test finds an
             // old socket at the path.
             close(OpenChannelSocket(f + "/control", error));  // leaves its socket file behind
         },
         true, ""},
        {"folder others may enter",
         [](const std::string& f) {
             mkdir(f.c_str(), 0700);
             // chmod sets the mode exactly, whereas the mode given to mkdir is cut by the umask.
             chmod(f.c_str(), 0755);
         },
         false, "open to other users"},
        {"folder others may write",
         [](const std::string& f) {
             mkdir(f.c_str(), 0700);
             // 0703 gives nothing to the group but write and enter to others, so a check of the
             // group's bits alone would miss it.
             chmod(f.c_str(), 0703);
         },
         false, "open to other users"},
        {"link to a private folder",
         [](const std::string& f) {
             mkdir((f + "-real").c_str(), 0700);
             if (symlink((f + "-real").c_str(), f.c_str()) != 0) ADD_FAILURE() << "no link";
         },
         false, "is not a folder"},
        {"file in the socket's place",
         [](const std::string& f) {
             mkdir(f.c_str(), 0700);
             std::ofstream(f + "/control") << "keep";
         },
         false, "is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder top;
        const std::string folder = top.path() + "/channel";
        const std::string path = folder + "/control";
        c.prepare(folder);
        std::string error;
        const int fd = OpenChannelSocket(path, error);
        if (!c.opens) {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            // In the link case lstat still follows the folder's link, as it is not the last part
            // of the path, so a socket bound in the real folder would show here.
            EXPECT_FALSE(S_ISSOCK(Mode(path)));
            continue;
        }
        ASSERT_GE(fd, 0) << error;
        EXPECT_EQ(Mode(folder) & 0777, 0700u);
        EXPECT_TRUE(S_ISSOCK(Mode(path)));
        EXPECT_EQ(Mode(path) & 0777, 0600u);
        // The kernel completes the connection from the listener's queue, so one thread can connect
        // first and accept afterwards.
        const int client = Connect(path);
        EXPECT_GE(client, 0);
        const int served = AcceptChannelClient(fd);
        EXPECT_GE(served, 0);
        close(served);
        close(client);
        close(fd);
    }
    std::string error;
    // 5 + 120 = 125 characters, while sun_path holds 108 bytes on Linux.
    EXPECT_EQ(OpenChannelSocket("/tmp/" + std::string(120, 'x'), error), -1);  // past sun_path
    EXPECT_NE(error.find("bytes"), std::string::npos) << error;
}

// The CPU time a thread has used.
std::chrono::milliseconds CpuTime(pthread_t thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0ms;
    // Whole milliseconds, the rest cut off: 1 s and 250,999,999 ns give 1250.
    return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// A listener that is gone ends the serving at once; one that runs out of
// descriptors waits, without spinning, and serves the client once they are back.
TEST(ChannelSocketTest, AcceptNeitherSpinsNorGivesUp) {
    {
        // -2 means no result yet, apart from -1 for a failure and 0 or more for a descriptor. The
        // detached thread shares ownership, so a call that outlasts the deadline still has a valid
        // place to store its result.
        auto result = std::make_shared<std::atomic<int>>(-2);
        std::thread([result] { result->store(AcceptChannelClient(-1)); }).detach();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (result->load() == -2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(result->load(), -1) << "a listener that is gone must end the serving";
    }

    Folder top;
    std::string error;
    const int listener = OpenChannelSocket(top.path() + "/control", error);
    ASSERT_GE(listener, 0) << error;
    // Connected before the limit is lowered, since the client's own socket needs a descriptor too.
    const int client = Connect(top.path() + "/control");
    ASSERT_GE(client, 0);

    // No descriptor is left for the accepted connection.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free number, and the soft limit is one above the highest number that
    // may be given out. If it returns 7, then 0 to 6 are taken and a limit of 7 leaves none.
    // Descriptors already open keep working.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = old;
    // Only the soft limit is lowered, so the old value can be put back without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    auto served = std::make_shared<std::atomic<int>>(-2);
    std::thread accepting([listener, served] { served->store(AcceptChannelClient(listener)); });
    const pthread_t handle = accepting.native_handle();
    // Gives the thread time to start and reach the accept, so that its start-up is not counted in
    // the measured 500 ms.
    std::this_thread::sleep_for(100ms);
    const auto before = CpuTime(handle);
    std::this_thread::sleep_for(500ms);
    const auto used = CpuTime(handle) - before;
    EXPECT_EQ(served->load(), -2) << "gave up while descriptors were short";
    // A thread that retried without pausing would use up to the whole 500 ms; 25 ms allows a
    // twentieth of that.
    EXPECT_LT(used.count(), 25) << "spun for " << used.count() << " ms of 500";

    // The limit must be back before the join: the thread ends only once it has a descriptor for
    // the waiting client.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    accepting.join();
    EXPECT_GE(served->load(), 0);
    close(served->load());
    close(client);
    close(listener);
}

}  // namespace
