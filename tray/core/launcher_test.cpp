// The launcher with recording fake programs: exact argument lists, no shell.
#include "tray/core/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tray-launch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A fake program that writes each argument on its own line to <dir>/<name>.args.
    void fake(const std::string& name, int exitCode = 0) {
        fs::path p = dir_ / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / (name + ".tmp")).string() << "\"\nmv \""
                         << (dir_ / (name + ".tmp")).string() << "\" \"" << (dir_ / (name + ".args")).string()
                         << "\"\nexit " << exitCode << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // The recorded arguments, waiting up to 5 s for a child that was not waited for.
    std::string recorded(const std::string& name) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!fs::exists(dir_ / (name + ".args")) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(dir_ / (name + ".args"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

// Text a shell would split, expand or run; a launcher without a shell passes it whole.
constexpr char kHostile[] = "a b;touch PWNED $(touch PWNED2) `touch PWNED3` & | > x";

TEST_F(LauncherTest, ControlScriptAndBrowserGetExactArguments) {
    fake("zarnod-ctl", 3);
    fake("xdg-open");
    Launcher launcher({.scriptDir = dir_ / "bin", .programDir = dir_ / "bin"});

    EXPECT_EQ(launcher.RunControl("start"), 3);  // waited for: the record is there at once
    EXPECT_EQ(recorded("zarnod-ctl"), "start\n");
    EXPECT_EQ(launcher.RunControl(kHostile), 3);
    EXPECT_EQ(recorded("zarnod-ctl"), std::string(kHostile) + "\n");

    std::string url = "http://127.0.0.1:8321/dashboard/?projectPath=%2Fw%2FMy+Story+%26+Co";
    EXPECT_TRUE(launcher.OpenUrl(url));
    EXPECT_EQ(recorded("xdg-open"), url + "\n");
    fs::remove(dir_ / "xdg-open.args");
    EXPECT_TRUE(launcher.OpenUrl(kHostile));
    EXPECT_EQ(recorded("xdg-open"), std::string(kHostile) + "\n");

    for (const char* f : {"PWNED", "PWNED2", "PWNED3", "x"}) {
        EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_FALSE(fs::exists(dir_ / f)) << f;
    }
}

TEST_F(LauncherTest, MissingProgramsFailQuietly) {
    Launcher launcher({.scriptDir = dir_ / "bin", .programDir = dir_ / "bin"});
    EXPECT_EQ(launcher.RunControl("stop"), -1);
    EXPECT_FALSE(launcher.OpenUrl("http://127.0.0.1:1/projects/"));
}

TEST(LauncherCommands, PlatformForms) {
    EXPECT_EQ(BrowserCommand("http://x/?a=1&b=2", Platform::Posix),
              (std::vector<std::string>{"xdg-open", "http://x/?a=1&b=2"}));
    EXPECT_EQ(BrowserCommand("http://x/", Platform::Windows),
              (std::vector<std::string>{"cmd", "/c", "start", "http://x/"}));
    EXPECT_EQ(ControlCommand("/opt/zarno", "stop", Platform::Posix),
              (std::vector<std::string>{"/opt/zarno/zarnod-ctl", "stop"}));
    EXPECT_EQ(ControlCommand("/opt/zarno", "start", Platform::Windows),
              (std::vector<std::string>{"cmd", "/c", "/opt/zarno/zarnod-ctl.bat", "start"}));
    EXPECT_FALSE(ExecutableDir().empty());
}

// The shipped control script: starts the daemon program it is given, and
// signals only a process that really is zarnod.
TEST_F(LauncherTest, ShippedControlScript) {
    fs::path script = fs::path(ZARNO_TRAY_SOURCE_DIR) / "zarnod-ctl";
    fs::create_directories(dir_ / "home" / ".zarno");
    fake("zarnod");

    pid_t bystander = fork();
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::ofstream(dir_ / "home" / ".zarno" / "runtime.json")
        << "{\"pid\": " << bystander << ", \"port\": 8321}";

    auto run = [&](const char* action) {
        std::string cmd = "HOME='" + (dir_ / "home").string() + "' ZARNOD_BIN='" + (dir_ / "bin" / "zarnod").string() +
                          "' '" + script.string() + "' " + action + " 2>/dev/null";
        int rc = std::system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run("start"), 1);  // the stand-in ends at once without serving
    EXPECT_EQ(recorded("zarnod"), "\n");  // started with no arguments (printf prints one empty line)
    EXPECT_EQ(run("stop"), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "a process that is not zarnod was signalled";
    EXPECT_EQ(run("bogus"), 2);
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace tray
