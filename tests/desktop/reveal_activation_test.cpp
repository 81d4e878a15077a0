// Reveal in the file manager when no file manager runs yet but the bus can start one.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/reveal.hpp"
#include "shell/fake.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::temp_directory_path() / ("quen-reveal-activation-" + std::to_string(::getpid()));
const fs::path kRecord = kRoot / "shown.txt";

// A private bus whose only service is the file manager, started by the bus when first called.
class Bus : public ::testing::Environment {
  public:
    void SetUp() override {
        fs::create_directories(kRoot / "services");
        std::ofstream(kRoot / "services" / "org.freedesktop.FileManager1.service")
            << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/usr/bin/python3 "
            << QUEN_FILE_MANAGER << " --record " << kRecord.string() << "\n";
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_add_service_dir(bus_, (kRoot / "services").c_str());
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        g_test_dbus_down(bus_); // ends the started file manager with the bus
        g_object_unref(bus_);
        fs::remove_all(kRoot);
    }

  private:
    GTestDBus* bus_ = nullptr;
};
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new Bus);

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(RevealActivation, AFileManagerTheBusStartsShowsTheFile) {
    shell::FakeApp app;
    const auto file = kRoot / "a b.mp4";
    std::ofstream(file) << "x";
    ASSERT_TRUE(reveal::reveal_in_file_manager(app, file.string()));
    EXPECT_TRUE(app.opened.empty()); // the folder is not opened in its place
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slurp(kRecord).find("shown") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(slurp(kRecord).find("shown [\"file://" + kRoot.string() + "/a%20b.mp4\"]"), std::string::npos)
        << slurp(kRecord);
    // Its answer arrives: nothing falls back to the folder.
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(app.opened.empty());
}

} // namespace
