// Reveal in the file manager when no file manager runs yet but the bus can start one.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/show_in_folder.hpp"
#include "shell/fake.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/xdg_desktop.hpp"

namespace {

namespace fs = std::filesystem;

// A program for folders: the fallback would start it.
const testdesktop::TempDesktop kDesktop{"quen-reveal-activation-desktop"};
const fs::path kFolderLog = kDesktop.root / "folder-opened";
const fs::path kFolderProgram =
    kDesktop.install("files.desktop", "inode/directory;",
                     testdesktop::recording_script(kDesktop.bin(), "files", kFolderLog));

const fs::path kRoot =
    fs::temp_directory_path() / ("quen-reveal-activation-" + std::to_string(::getpid()));
const fs::path kRecord = kRoot / "shown.txt";

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The process that owns `name` on the bus at `address`, or 0.
pid_t owner_pid(const char* address, const char* name) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus)
        return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 pid = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return static_cast<pid_t>(pid);
}

// Waits until the process has ended (it is the bus's child, not ours, so no waitpid).
void wait_for_end(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return; // already gone
    pollfd ended{fd, POLLIN, 0};
    ::poll(&ended, 1, 10'000);
    ::close(fd);
}

// A private bus whose only service is the file manager, started by the bus when first called,
// `delay_s` seconds after it is asked to start (a cold start on a busy machine).
class RevealActivation : public ::testing::Test {
  protected:
    void up(int delay_s) {
        fs::create_directories(kRoot / "services");
        std::ofstream(kRoot / "services" / "org.freedesktop.FileManager1.service")
            << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/bin/sh -c 'sleep "
            << delay_s << "; exec /usr/bin/python3 " << QUEN_FILE_MANAGER << " --record "
            << kRecord.string() << "'\n";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_add_service_dir(bus_, (kRoot / "services").c_str());
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        if (!bus_)
            return;
        const pid_t file_manager =
            owner_pid(g_test_dbus_get_bus_address(bus_), "org.freedesktop.FileManager1");
        g_test_dbus_down(bus_); // the started file manager ends with the bus...
        g_object_unref(bus_);
        if (file_manager > 0)
            wait_for_end(file_manager); // ...and writes its last line first
        fs::remove_all(kRoot);
    }

    // Reveals a file, waits for the file manager to show it, and checks that the folder was
    // never opened in its place.
    void reveal_and_expect_shown() {
        const auto file = kRoot / "a b.mp4";
        std::ofstream(file) << "x";
        ASSERT_TRUE(show_in_folder::reveal_in_file_manager(file.string()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (slurp(kRecord).find("shown") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(slurp(kRecord).find("shown [\"file://" + kRoot.string() + "/a%20b.mp4\"]"),
                  std::string::npos)
            << slurp(kRecord);
        // Its answer arrives: nothing falls back to the folder.
        for (int i = 0; i < 20; ++i) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(testdesktop::wait_for_lines(kFolderLog, std::chrono::seconds(1)).empty());
    }

  private:
    GTestDBus* bus_ = nullptr;
};

TEST_F(RevealActivation, AFileManagerTheBusStartsShowsTheFile) {
    up(0);
    reveal_and_expect_shown();
}

// Longer than the limit on a running file manager's answer: its start is not held against it.
TEST_F(RevealActivation, AFileManagerSlowToStartShowsTheFileAlone) {
    up(4);
    reveal_and_expect_shown();
}

} // namespace
