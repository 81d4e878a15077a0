/*
 * Checks the binding to libmpv: loading the library, creating a player, decoding events, and
 * reading and writing properties. Most tests load fake libraries built for one behaviour each and
 * reach into them through extra exported functions, which count calls or queue scripted events.
 * The RealMpv tests use the system's library and so need it installed. Errors are compared as
 * text, since that text is what callers get.
 */
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_paths.hpp"
#include "mpv/ffi.hpp"
#include "mpv/instance.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

// The AddressSanitizer runtime looks this function up by name at start, so it needs C linkage and
// must stay outside the unnamed namespace. It turns leak reports off; in a build without the
// sanitizer nothing calls it.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

fs::path fake_dir(const char* variant) {
    return fs::path(QUEN_FAKE_MPV_DIR) / variant;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // The process id keeps test programs running side by side apart, and the counter separates
        // folders within one process, as when a test holds two at once.
        path = fs::temp_directory_path() /
               ("quen-mpv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

mpv::InstanceRef fake_instance(const mpv::ApiRef& api) {
    auto made = mpv::mpv_create_player(api, {});
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// Finds a function that the fake library exports for tests. Nothing checks Fn against the real
// signature, so the two must be kept in step by hand. The pointer is valid as long as the library
// stays loaded.
template <class Fn> Fn fake_symbol(const mpv::ApiRef& api, const char* name) {
    return reinterpret_cast<Fn>(dlsym(api->module.get(), name));
}

mpv::ApiRef load_fake(const char* variant) {
    auto api = mpv::load_mpv_library((fake_dir(variant) / mpv::kLibraryName).string());
    EXPECT_TRUE(api) << api.error();
    return *api;
}

} // namespace

TEST(MpvLoad, NonElfFileReportsPathAndLoaderText) {
    TempDir dir;
    const auto bogus = dir.path / mpv::kLibraryName;
    // These 20 bytes are fewer than an ELF header holds, which is why the loader says the file is
    // too short. The exact comparison below also makes sure the path appears once.
    std::ofstream(bogus) << "not a shared library";
    auto api = mpv::load_mpv_library(bogus.string());
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().starts_with(bogus.string() + ": ")) << api.error();
    EXPECT_EQ(api.error(), bogus.string() + ": file too short");
}

// Entry points are looked up while loading, so a library lacking one is refused there, by name,
// and not at the first call.
TEST(MpvLoad, MissingEntryPointIsNamedEvenWhenNeverCalled) {
    auto api =
        mpv::load_mpv_library((fake_dir("fake_mpv_no_version") / mpv::kLibraryName).string());
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().starts_with("missing symbol mpv_client_api_version: ")) << api.error();
}

TEST(MpvLoad, FindSkipsFoldersWithoutTheFileAndFallsBackToTheBareName) {
    TempDir empty, broken;
    std::ofstream(broken.path / mpv::kLibraryName) << "junk";
    // The first folder lacks the file, the second holds a broken copy, the third a good one.
    const std::vector<fs::path> folders{empty.path, broken.path, fake_dir("fake_mpv_ok")};
    auto api = mpv::find_mpv_library(folders);
    ASSERT_TRUE(api) << api.error();
    // The fake alone exports fake_push_event, so finding the symbol tells which library was
    // loaded. The same lookup shows below that the system's copy was taken.
    EXPECT_NE(dlsym((*api)->module.get(), "fake_push_event"), nullptr);

    // Without a good folder the system's library (found by its bare name) is taken.
    const std::vector<fs::path> bad_only{broken.path};
    auto system = mpv::find_mpv_library(bad_only);
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(dlsym((*system)->module.get(), "fake_push_event"), nullptr);
    EXPECT_NE((*system)->render, std::nullopt);
}

TEST(MpvCreate, FailedInitializeReportsAndDestroysTheHandle) {
    auto api = load_fake("fake_mpv_init_fails");
    auto destroyed = fake_symbol<int (*)()>(api, "fake_destroyed");
    // The counter lives in the library and may carry over from earlier tests in the process, so
    // the difference is checked and not the total.
    const int before = destroyed();
    auto made = mpv::mpv_create_player(api, {{"vo", "null"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "initialize: invalid parameter");
    // A handle that was created but failed to initialise still has to be destroyed, or it would
    // leak.
    EXPECT_EQ(destroyed(), before + 1);
}

TEST(MpvCreate, RejectedOptionDoesNotStopTheStart) {
    auto api = load_fake("fake_mpv_ok");
    auto count = fake_symbol<int (*)()>(api, "fake_option_count");
    const int before = count();
    auto made = mpv::mpv_create_player(api, {{"bad-option", "x\ty\x01"}, {"vo", "null"}});
    ASSERT_TRUE(made) << made.error();
    // Two options are given and the count rises by one: bad-option is refused, and the one after
    // it is still set.
    EXPECT_EQ(count(), before + 1);
}

TEST(MpvCreate, NullHandleFails) {
    auto api = load_fake("fake_mpv_ok");
    setenv("FAKE_MPV_CREATE_NULL", "1", 1);
    auto made = mpv::mpv_create_player(api, {});
    // Cleared before the first ASSERT, which may leave the test early and would otherwise let the
    // variable make later creations fail.
    unsetenv("FAKE_MPV_CREATE_NULL");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "mpv_create failed");
}

TEST(MpvEvents, DecodesScriptedEvents) {
    auto api = load_fake("fake_mpv_ok");
    auto mpv = fake_instance(api);
    auto push = fake_symbol<void (*)(mpv_handle*, const mpv_event*)>(api, "fake_push_event");

    // The line break at the end is to be removed, while the two spaces inside the text stay.
    mpv_event_log_message log{"cplayer", "warn", "line with  inner space\n", MPV_LOG_LEVEL_WARN};
    mpv_event_end_file unknown_reason{};
    // 9 is no named reason. It stands for a value from a library newer than the binding and must
    // decode to "unknown".
    unknown_reason.reason = static_cast<mpv_end_file_reason>(9);
    mpv_event_end_file failed{};
    failed.reason = MPV_END_FILE_REASON_ERROR;
    failed.error = MPV_ERROR_LOADING_FAILED;
    failed.playlist_entry_id = 3;
    mpv_event_property unavailable{"chapter", MPV_FORMAT_NONE, nullptr};

    // A map entry without a key becomes the empty key. The NaN below has no JSON form and becomes
    // null.
    char* keys[] = {nullptr, const_cast<char*>("k")};
    mpv_node values[2];
    values[0].format = MPV_FORMAT_DOUBLE;
    values[0].u.double_ = std::numeric_limits<double>::quiet_NaN();
    values[1].format = MPV_FORMAT_FLAG;
    values[1].u.flag = 1;
    // The node, the list and the events hold bare pointers to these locals, so the locals must
    // outlive the last read. They last until the test ends.
    mpv_node_list list{2, values, keys};
    mpv_node map;
    map.format = MPV_FORMAT_NODE_MAP;
    map.u.list = &list;
    mpv_event_property with_map{"demuxer-cache-state", MPV_FORMAT_NODE, &map};

    auto event = [](mpv_event_id id, void* data, int error = 0, std::uint64_t reply = 0) {
        mpv_event e{};
        e.event_id = id;
        e.data = data;
        e.error = error;
        e.reply_userdata = reply;
        return e;
    };
    // Events come out in the order they are pushed, so the reads below must follow this list step
    // by step.
    const mpv_event script[] = {
        event(MPV_EVENT_LOG_MESSAGE, &log),
        event(MPV_EVENT_END_FILE, &unknown_reason),
        event(MPV_EVENT_END_FILE, &failed),
        event(MPV_EVENT_PROPERTY_CHANGE, &unavailable),
        event(MPV_EVENT_PROPERTY_CHANGE, &with_map),
        event(MPV_EVENT_COMMAND_REPLY, nullptr, 0, 7),
        event(MPV_EVENT_COMMAND_REPLY, nullptr, MPV_ERROR_INVALID_PARAMETER, 8),
        event(MPV_EVENT_GET_PROPERTY_REPLY, nullptr),
        event(MPV_EVENT_SHUTDOWN, nullptr),
    };
    for (const auto& e : script)
        push(mpv->handle(), &e);

    using namespace mpv::event;
    // Waits at most one second, so a lost event fails the test instead of hanging it.
    auto next = [&] { return mpv::wait_event(*mpv, 1.0); };
    auto e1 = next();
    ASSERT_TRUE(e1 && std::holds_alternative<Log>(*e1));
    EXPECT_EQ(std::get<Log>(*e1).text, "line with  inner space");
    EXPECT_EQ(std::get<Log>(*e1).prefix, "cplayer");

    auto e2 = next();
    ASSERT_TRUE(e2 && std::holds_alternative<EndFile>(*e2));
    EXPECT_EQ(std::get<EndFile>(*e2).reason, "unknown");
    // An error text is given for the reason "error", as in the next event; here there is none.
    EXPECT_EQ(std::get<EndFile>(*e2).error, std::nullopt);

    auto e3 = next();
    ASSERT_TRUE(e3);
    EXPECT_EQ(std::get<EndFile>(*e3).reason, "error");
    EXPECT_EQ(std::get<EndFile>(*e3).error, "loading failed");
    EXPECT_EQ(std::get<EndFile>(*e3).playlist_entry_id, 3);

    auto e4 = next();
    ASSERT_TRUE(e4);
    // A property that is unavailable right now is still reported, with null as its value.
    EXPECT_EQ(std::get<PropertyChange>(*e4).value, json(nullptr));

    auto e5 = next();
    ASSERT_TRUE(e5);
    EXPECT_EQ(std::get<PropertyChange>(*e5).value, json({{"", nullptr}, {"k", true}}));

    auto e6 = next();
    ASSERT_TRUE(e6);
    // The id is the reply_userdata sent with the command, which is how a reply is matched to its
    // request.
    EXPECT_EQ(std::get<CommandReply>(*e6).id, 7u);
    EXPECT_EQ(std::get<CommandReply>(*e6).error, std::nullopt);
    auto e7 = next();
    EXPECT_EQ(std::get<CommandReply>(*e7).error, "invalid parameter");

    EXPECT_FALSE(next()); // a property-read reply is no event
    auto last = next();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<Shutdown>(*last));
    EXPECT_FALSE(mpv::wait_event(*mpv, 0)); // nothing queued: at once
}

TEST(MpvEvents, EndFileReasonCodes) {
    // 1 is a gap in libmpv's list of reasons, so it gives "unknown" just like values outside the
    // list.
    const std::pair<int, const char*> cases[] = {{0, "eof"},     {1, "unknown"}, {2, "stop"},
                                                 {3, "quit"},    {4, "error"},   {5, "redirect"},
                                                 {9, "unknown"}, {-1, "unknown"}};
    for (auto [code, text] : cases)
        EXPECT_EQ(mpv::end_file_reason(code), text) << code;
}

// Starts a real player without picture or sound. With idle it stays up though no file is loaded,
// and config=no keeps the user's own settings from changing the results. If an ASSERT in SetUp
// fails, GoogleTest skips the test body, so the tests can use the player without checking it.
class RealMpv : public ::testing::Test {
  protected:
    void SetUp() override {
        auto api = mpv::load_mpv_library(std::string(mpv::kLibraryName));
        ASSERT_TRUE(api) << api.error();
        auto made = mpv::mpv_create_player(*api, {{"vo", "null"},
                                                  {"ao", "null"},
                                                  {"idle", "yes"},
                                                  {"config", "no"},
                                                  {"terminal", "no"}});
        ASSERT_TRUE(made) << made.error();
        mpv = *made;
    }
    // Shares its name with the namespace. mpv:: still finds the namespace, because a name before
    // :: is not looked up among variables.
    mpv::InstanceRef mpv;
};

TEST_F(RealMpv, PropertyValuesConvertBothWays) {
    // title holds text, so the object is written as its JSON text and comes back as a string, not
    // as an object. null is written as empty text.
    ASSERT_TRUE(mpv::set_property(*mpv, "title", json{{"a", 1}}));
    EXPECT_EQ(*mpv::get_property(*mpv, "title"), json(R"({"a":1})"));
    ASSERT_TRUE(mpv::set_property(*mpv, "title", nullptr));
    EXPECT_EQ(*mpv::get_property(*mpv, "title"), json(""));
    ASSERT_TRUE(mpv::set_property(*mpv, "pause", true));
    EXPECT_EQ(*mpv::get_property(*mpv, "pause"), json(true));
    ASSERT_TRUE(mpv::set_property(*mpv, "volume", 42));
    EXPECT_EQ(*mpv::get_property(*mpv, "volume"), json(42.0));
    // Above the signed range: passed as a double.
    ASSERT_TRUE(mpv::set_property(*mpv, "sub-delay", std::numeric_limits<std::uint64_t>::max()));
    // 2^64 - 1 has no exact double; the nearest is 2^64, about 1.8446744073709552e19.
    EXPECT_DOUBLE_EQ(mpv::get_property(*mpv, "sub-delay")->get<double>(), 1.8446744073709552e19);
}

TEST_F(RealMpv, FailuresCarryTheirContext) {
    auto unknown = mpv::get_property(*mpv, "no-such-property");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "get no-such-property: property not found");
    // The message repeats the command's words between "command " and the colon. With no words the
    // two stand side by side.
    auto empty = mpv::command(*mpv, {});
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("command : ")) << empty.error();
    // The length is given because a plain literal would end at the NUL. libmpv takes C strings and
    // would see just "a", so the binding has to refuse such an argument.
    auto nul = mpv::command(*mpv, {"show-text", std::string("a\0b", 3)});
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("NUL"), std::string::npos);
}
