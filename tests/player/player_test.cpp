#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "i18n/i18n.hpp"
#include "platform/fonts.hpp"
#include "player/events.hpp"
#include "player/gateway.hpp"
#include "support/http_server.hpp"
#include "tests/support/test_paths.hpp"

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

using namespace fixture;

namespace {

fs::path fake_dir(const char* variant) {
    return fs::path(QUEN_FAKE_MPV_DIR) / variant;
}

player::StartConfig fake_config(const char* variant) {
    auto config = null_output_config();
    config.library_dirs = {fake_dir(variant)};
    return config;
}

struct English {
    English() { i18n::ui_language = 1; }
    ~English() { i18n::ui_language = 0; }
};

} // namespace

TEST(PlayerStart, FailedInitializeIsTheStartErrorAndReleasesWaiters) {
    EventApp app;
    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(player::start(app, state, fake_config("fake_mpv_init_fails")));
    auto status = player::mpv_status(*state);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "initialize: invalid parameter");
    std::lock_guard lock(state->starting_mutex);
    EXPECT_FALSE(state->starting);
}

// The start is held on a FIFO that the fake libmpv reads until the test closes it.
TEST(PlayerStart, CommandWaitsForASlowStartAndGivesUpAfterItsLimit) {
    const fs::path fifo =
        fs::temp_directory_path() / ("quen-start-hold-" + std::to_string(::getpid()));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    setenv("FAKE_MPV_INIT_HOLD", fifo.c_str(), 1);
    EventApp app;
    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(player::start(app, state, fake_config("fake_mpv_ok")));

    // A start that outlasts the limit: the command waits the whole limit, then gives up while
    // the start still runs.
    const auto asked = std::chrono::steady_clock::now();
    auto gave_up = player::mpv_status(*state);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), "player not ready");
    EXPECT_GE(waited, player::kStartWait);
    {
        std::lock_guard lock(state->starting_mutex);
        EXPECT_TRUE(state->starting);
    }

    // A command waiting when the start ends gets the engine.
    auto waiting = std::async(std::launch::async, [&] { return player::mpv_status(*state); });
    ::close(::open(fifo.c_str(), O_WRONLY)); // lets the start go
    auto status = waiting.get();
    unsetenv("FAKE_MPV_INIT_HOLD");
    fs::remove(fifo);
    EXPECT_TRUE(status) << status.error();
}

// A start held until first use runs once, from the first command, and every command that
// arrives while it runs waits for that start instead of failing.
TEST(PlayerStart, AHeldStartRunsOnceAtTheFirstCommandAndConcurrentCommandsWaitForIt) {
    setenv("FAKE_MPV_INIT_DELAY_MS", "300", 1);
    // The engine's event thread outlives the test and the program's static objects: what it
    // reaches is never destroyed.
    static auto& app = *new EventApp;
    static auto& state =
        *new std::shared_ptr<player::PlayerState>(std::make_shared<player::PlayerState>());
    static std::atomic<int> starts{0};
    state->defer_start([] {
        ++starts;
        ASSERT_TRUE(player::start(app, state, fake_config("fake_mpv_ok")));
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts.load(), 0) << "the engine started before anything needed it";
    EXPECT_EQ(state->instance.get(), nullptr);

    std::vector<std::thread> callers;
    std::vector<std::string> errors(4);
    for (std::size_t i = 0; i < errors.size(); ++i)
        callers.emplace_back([&, i] {
            if (auto status = player::mpv_status(*state); !status)
                errors[i] = status.error();
        });
    for (auto& caller : callers)
        caller.join();
    unsetenv("FAKE_MPV_INIT_DELAY_MS");
    EXPECT_EQ(starts.load(), 1);
    for (const auto& error : errors)
        EXPECT_EQ(error, "") << "a command did not wait for the held start";
    EXPECT_NE(state->instance.get(), nullptr);
    state->start_if_deferred(); // nothing held any more
    EXPECT_EQ(starts.load(), 1);
}
TEST(PlayerStart, LoadFailureTexts) {
    English english;
    const auto with_lib = home() / "with-lib";
    fs::create_directories(with_lib);
    std::ofstream(with_lib / "libmpv.so.2") << "x";
    const std::string archive = "Quen was started from inside an archive";
    const std::string missing = "The playback engine (libmpv.so.2) was not found";
    const std::pair<std::optional<fs::path>, std::string> cases[] = {
        {std::nullopt, missing},
        {fs::path("/home/u/Downloads/Temp/quen/quen"), archive},
        {fs::path("/home/u/quen.ZIP_extract/quen"), archive},
        {fs::path("/opt/quen/quen"), missing},
        {with_lib / "quen", "E"}, // the library is there: the loader's own text
    };
    for (const auto& [exe, expected] : cases) {
        const auto text = player::load_failure_text(exe, "E");
        EXPECT_TRUE(text.starts_with(expected)) << (exe ? exe->string() : "?") << ": " << text;
    }
}

TEST(PlayerStart, EveryStartOptionIsKnownToThisLibmpv) {
    auto api = mpv::load_mpv_library(std::string(mpv::kLibraryName));
    ASSERT_TRUE(api) << api.error();
    for (auto vo : {"libmpv", "null"}) {
        mpv_handle* handle = (*api)->create();
        ASSERT_NE(handle, nullptr);
        for (const auto& [name, value] : player::build_mpv_options(data_dir(), vo))
            EXPECT_GE((*api)->set_option_string(handle, name.c_str(), value.c_str()), 0)
                << name << "=" << value;
        (*api)->terminate_destroy(handle);
    }
    const auto with_surface = player::build_mpv_options("/d", "libmpv");
    auto has = [&](const mpv::Options& o, const std::string& name) {
        return std::ranges::find(o, name, &std::pair<std::string, std::string>::first) != o.end();
    };
    EXPECT_FALSE(has(with_surface, "force-window")); // set once the render context exists
    EXPECT_TRUE(has(player::build_mpv_options("/d", "null"), "force-window"));
    EXPECT_TRUE(std::ranges::count(with_surface, std::pair<std::string, std::string>(
                                                     "watch-later-directory", "/d/watch_later")));
    // The subtitle font the engine starts with is the settings' default as this system has it.
    EXPECT_TRUE(std::ranges::count(with_surface,
                                   std::pair<std::string, std::string>(
                                       "sub-font", fonts::subtitle_font(fonts::kWindowsSubFont))));
}

// The second time-pos is held within the window and the shutdown comes before the window ends.
// On a loaded machine the pump can be held up for a window between the two reads, and then it
// rightly lets the value go: a run is repeated then, while a pump that sends held values at
// shutdown sends them every time.
namespace {
std::vector<Json> events_until_shutdown(const std::vector<mpv_event_property>& changes) {
    EventApp app;
    auto state = std::make_shared<player::PlayerState>();
    EXPECT_TRUE(player::start(app, state, fake_config("fake_mpv_ok")));
    auto mpv = player::with_mpv(*state);
    if (!mpv) {
        ADD_FAILURE() << mpv.error();
        return {};
    }
    auto push = reinterpret_cast<void (*)(mpv_handle*, const mpv_event*)>(
        dlsym((*mpv)->api().module.get(), "fake_push_event"));
    if (push == nullptr) {
        ADD_FAILURE() << "no fake_push_event";
        return {};
    }
    std::vector<mpv_event> events(changes.size() + 1);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        events[i].event_id = MPV_EVENT_PROPERTY_CHANGE;
        events[i].data = const_cast<mpv_event_property*>(&changes[i]);
    }
    events.back().event_id = MPV_EVENT_SHUTDOWN;
    for (auto& ev : events)
        push((*mpv)->handle(), &ev);
    EXPECT_GE(app.wait_mpv("shutdown"), 0);
    std::this_thread::sleep_for(3 * player::kCoalesceWindow); // nothing may follow it
    std::vector<Json> seen;
    for (const auto& s : app.snapshot())
        seen.push_back(s.payload);
    return seen;
}
} // namespace

TEST(EventPump, HeldValuesAreDroppedAtShutdown) {
    mpv_node one{}, two{};
    one.format = two.format = MPV_FORMAT_DOUBLE;
    one.u.double_ = 1;
    two.u.double_ = 2;
    const std::vector<mpv_event_property> changes{{"time-pos", MPV_FORMAT_NODE, &one},
                                                  {"time-pos", MPV_FORMAT_NODE, &two}};
    std::vector<Json> seen;
    for (int run = 0; run < 5 && seen.size() != 2; ++run)
        seen = events_until_shutdown(changes);
    ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
    EXPECT_EQ(seen[0], Json({{"type", "property-change"}, {"name", "time-pos"}, {"value", 1.0}}));
    EXPECT_EQ(seen[1], Json({{"type", "shutdown"}}));
}

TEST(EventPump, PayloadsGoOutTypeFirstThenTheirMembersInOrder) {
    EventApp app;
    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(player::start(app, state, fake_config("fake_mpv_ok")));
    auto mpv = player::with_mpv(*state);
    ASSERT_TRUE(mpv) << mpv.error();
    auto push = reinterpret_cast<void (*)(mpv_handle*, const mpv_event*)>(
        dlsym((*mpv)->api().module.get(), "fake_push_event"));
    ASSERT_NE(push, nullptr);
    mpv_node flag{};
    flag.format = MPV_FORMAT_FLAG;
    flag.u.flag = 1;
    mpv_event_property pause{"pause", MPV_FORMAT_NODE, &flag};
    mpv_event_end_file eof{};
    eof.reason = MPV_END_FILE_REASON_EOF;
    mpv_event_end_file failed{};
    failed.reason = MPV_END_FILE_REASON_ERROR;
    failed.error = MPV_ERROR_LOADING_FAILED;
    failed.playlist_entry_id = 4;
    mpv_event_start_file start{};
    start.playlist_entry_id = 5;
    mpv_event_log_message log{"cplayer", "warn", "text\n", MPV_LOG_LEVEL_WARN};
    auto event = [](mpv_event_id id, void* data, int error = 0, std::uint64_t reply = 0) {
        mpv_event e{};
        e.event_id = id;
        e.data = data;
        e.error = error;
        e.reply_userdata = reply;
        return e;
    };
    const mpv_event script[] = {
        event(MPV_EVENT_SEEK, nullptr),
        event(MPV_EVENT_END_FILE, &eof),
        event(MPV_EVENT_END_FILE, &failed),
        event(MPV_EVENT_START_FILE, &start),
        event(MPV_EVENT_FILE_LOADED, nullptr),
        event(MPV_EVENT_PROPERTY_CHANGE, &pause),
        event(MPV_EVENT_COMMAND_REPLY, nullptr, 0, 7),
        event(MPV_EVENT_COMMAND_REPLY, nullptr, MPV_ERROR_INVALID_PARAMETER, 8),
        event(MPV_EVENT_LOG_MESSAGE, &log),
        event(MPV_EVENT_SHUTDOWN, nullptr),
    };
    for (const auto& e : script)
        push((*mpv)->handle(), &e);
    ASSERT_GE(app.wait_mpv("shutdown"), 0);
    std::vector<std::string> sent;
    for (const auto& s : app.snapshot())
        if (s.name == "mpv-event")
            sent.push_back(s.payload.dump());
    const std::vector<std::string> expected{
        R"({"type":"seek"})",
        R"({"type":"end-file","reason":"eof","error":null,"playlist_entry_id":0})",
        R"({"type":"end-file","reason":"error","error":"loading failed","playlist_entry_id":4})",
        R"({"type":"start-file","playlist_entry_id":5})",
        R"({"type":"file-loaded","playlist_entry_id":5})",
        R"({"type":"property-change","name":"pause","value":true})",
        R"({"type":"command-reply","id":7,"error":null})",
        R"({"type":"command-reply","id":8,"error":"invalid parameter"})",
        R"({"type":"log","prefix":"cplayer","level":"warn","text":"text"})",
        R"({"type":"shutdown"})",
    };
    EXPECT_EQ(sent, expected);
}

TEST(RealPlayback, FilePlaysAndFastPropertiesAreCoalesced) {
    auto& p = real_player();
    const auto from = p.app.count();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"pause", "pause", "time-pos", "volume"}));
    const auto ids = p.state->request_counter.load();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"pause"})); // observed once for the whole run
    EXPECT_EQ(p.state->request_counter.load(), ids);
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", video_mp4().string(), "replace"}));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    EXPECT_EQ(*player::mpv_get(*p.state, "demuxer-max-bytes"), Json(150 * 1024 * 1024));
    // The clip stays open at its end; wait until its position nears the end.
    ASSERT_GE(p.app.wait_for(
                  [](const EventApp::Seen& s) {
                      return s.payload.value("name", "") == "time-pos" &&
                             s.payload["value"].is_number() && s.payload["value"] > 3.5;
                  },
                  from),
              0);

    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& s : p.app.snapshot())
        if (s.name == "mpv-event" && s.payload.value("name", "") == "time-pos")
            times.push_back(s.at);
    ASSERT_GE(times.size(), 10u);
    // Taken as the test receives them: a loaded machine delays one and not the next, so two may
    // arrive closer than the pump let them go; on average they are a window apart.
    const auto span = times.back() - times.front();
    EXPECT_GE(span / static_cast<long>(times.size() - 1), 30ms) << times.size() << " readings";
}

// Films with an English (SRT) and a Korean (ASS) track, flagged in four ways: the file's own
// default wins when it is in a language the interface's list reads, else the list's order does;
// a change of interface language holds from the next file.
TEST(RealPlayback, TheFilesDefaultSubtitleInAReadLanguageElseTheInterfaceLanguage) {
    const auto dir = home() / "media";
    fs::create_directories(dir);
    std::ofstream(dir / "en.srt") << "1\n00:00:00,000 --> 00:00:04,000\nHello\n";
    std::ofstream(dir / "ko.srt") << "1\n00:00:00,000 --> 00:00:04,000\n안녕\n";
    const auto film = [&](const std::string& name, const std::string& second_lang,
                          const std::string& flags) {
        return media(name, "-f lavfi -i testsrc2=duration=4:size=160x120:rate=25 -i '" +
                               (dir / "en.srt").string() + "' -i '" + (dir / "ko.srt").string() +
                               "' -map 0 -map 1 -map 2 -c:v libx264 -c:s:0 srt -c:s:1 ass "
                               "-metadata:s:s:0 language=eng -metadata:s:s:1 language=" +
                               second_lang + " " + flags);
    };
    struct Case {
        fs::path file;
        std::uint8_t ui;
        std::string_view lang;
    };
    const auto english_default =
        film("en-default.mkv", "kor", "-disposition:s:0 default -disposition:s:1 0");
    const auto korean_default =
        film("ko-default.mkv", "kor", "-disposition:s:0 0 -disposition:s:1 default");
    const auto japanese_default =
        film("ja-default.mkv", "jpn", "-disposition:s:0 0 -disposition:s:1 default");
    const auto both_default =
        film("both-default.mkv", "kor", "-disposition:s:0 default -disposition:s:1 default");
    const auto no_default = film("no-default.mkv", "kor", "-disposition:s:0 0 -disposition:s:1 0");
    const Case cases[] = {
        {english_default, 1, "eng"}, {english_default, 0, "eng"},  {korean_default, 1, "kor"},
        {korean_default, 0, "kor"},  {japanese_default, 0, "eng"}, {japanese_default, 2, "jpn"},
        {both_default, 0, "kor"},    {both_default, 1, "eng"},     {no_default, 0, "kor"},
        {no_default, 1, "eng"},
    };
    auto& p = real_player();
    for (const auto& c : cases) {
        i18n::ui_language = c.ui;
        player::follow_ui_language(*p.state);
        // As the page does before each load: the file chooses until the user does.
        ASSERT_TRUE(player::mpv_set(*p.state, "sid", "auto"));
        const auto from = p.app.count();
        ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", c.file.string(), "replace"}));
        ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
        const auto lang = player::mpv_get(*p.state, "current-tracks/sub/lang");
        EXPECT_EQ(lang && lang->is_string() ? lang->get<std::string>() : "none", c.lang)
            << c.file.filename() << " in interface language " << int(c.ui);
    }
    i18n::ui_language = 0;
    player::follow_ui_language(*p.state);
    const std::pair<std::uint8_t, std::string_view> lists[] = {{0, "ko,kor,en,eng"},
                                                               {1, "en,eng,ko,kor"},
                                                               {2, "ja,jpn,ko,kor,en,eng"},
                                                               {9, "ko,kor,en,eng"}};
    for (const auto& [language, list] : lists)
        EXPECT_EQ(player::subtitle_languages(language), list) << int(language);
}

// The engine's statistics overlay and console open only by its own key bindings, which are off
// here: each would be a thread and a Lua state for nothing.
TEST(RealPlayback, TheEnginesOwnOverlayScriptsAreNotLoaded) {
    auto mpv = player::with_mpv(*real_player().state);
    ASSERT_TRUE(mpv) << mpv.error();
    // A message to a script that is not loaded fails (the page may send none; this is the engine).
    const auto reaches = [&](const std::string& script) {
        return mpv::command(**mpv, {"script-message-to", script, "quen-probe"}).has_value();
    };
    EXPECT_FALSE(reaches("stats"));
    EXPECT_FALSE(reaches("console"));
    EXPECT_TRUE(reaches("ytdl_hook")); // links still open through it
}

// A load's answer names its playlist entry, and that load's events carry the same id, so the
// page can tell them from the late events of the load it replaced.
TEST(RealPlayback, LoadsAndTheirEventsCarryTheEntryId) {
    auto& p = real_player();
    const auto entry_of = [](const player::Reply& reply) {
        return reply && reply->is_object() ? reply->value("playlist_entry_id", Json(-1)) : Json(-1);
    };
    auto from = p.app.count();
    const auto first = player::mpv_command(*p.state, {"loadfile", video_mp4().string(), "replace"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(entry_of(first).is_number_integer()) << first->dump();
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    from = p.app.count();
    const auto second =
        player::mpv_command(*p.state, {"loadfile", video_mp4().string(), "replace"});
    ASSERT_TRUE(second) << second.error();
    EXPECT_GT(entry_of(second), entry_of(first));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    std::vector<std::pair<std::string, Json>> seen;
    for (const auto& s : p.app.snapshot())
        if (s.name == "mpv-event" && s.payload.contains("playlist_entry_id"))
            seen.emplace_back(s.payload["type"], s.payload["playlist_entry_id"]);
    const auto& a = entry_of(first);
    const auto& b = entry_of(second);
    const auto has = [&](const std::string& type, const Json& id) {
        return std::ranges::find(seen, std::pair{type, id}) != seen.end();
    };
    EXPECT_TRUE(has("start-file", a) && has("file-loaded", a) && has("end-file", a));
    EXPECT_TRUE(has("start-file", b) && has("file-loaded", b));
    EXPECT_FALSE(has("end-file", b));
}

// libmpv's end-file says only "loading failed"; the page learns that a local file is gone,
// while a file that opens but does not play keeps libmpv's own text.
TEST(RealPlayback, FailedLoadsOfLocalFilesSayWhy) {
    auto& p = real_player();
    const auto gone = home() / "media" / "moved away.mp3";
    const auto junk = home() / "junk.mp3";
    std::ofstream(junk) << "not media at all, only text\n";
    const std::pair<std::string, std::string> cases[] = {
        {gone.string(), "loading failed: No such file or directory"},
        {"file://" + (home() / "media" / "moved%20away.mp3").string(),
         "loading failed: No such file or directory"},
        {(home() / "no such folder" / "x.mp4").string(),
         "loading failed: No such file or directory"},
        {junk.string(), "unrecognized file format"},
    };
    for (const auto& [address, error] : cases) {
        const auto from = p.app.count();
        ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", address, "replace"}));
        // A file left open by an earlier test ends first, with "stop".
        const auto at = p.app.wait_for(
            [](const EventApp::Seen& s) {
                return s.name == "mpv-event" && s.payload["type"] == "end-file" &&
                       s.payload["reason"] != "stop";
            },
            from);
        ASSERT_GE(at, 0) << address;
        const auto payload = p.app.snapshot()[static_cast<std::size_t>(at)].payload;
        EXPECT_EQ(payload["reason"], "error") << address;
        EXPECT_EQ(payload["error"], error) << address;
    }
}

// Each segment of a complete HLS stream is fetched once: a user on a metered connection pays for
// every fetch, and the reconnect options must not refetch a segment read to its end over a kept
// connection.
TEST(RealPlayback, HlsSegmentsAreFetchedOnce) {
    const auto dir = home() / "media" / "hls";
    fs::create_directories(dir);
    const auto playlist =
        media("hls/index.m3u8", "-f lavfi -i testsrc2=duration=6:size=160x120:rate=25 -f lavfi -i "
                                "sine=duration=6 -g 25 -c:v libx264 -preset ultrafast -c:a aac "
                                "-shortest -f hls -hls_time 2 -hls_playlist_type vod");
    testnet::Server server;
    std::vector<std::string> segments;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::string body{std::istreambuf_iterator<char>(in), {}};
        const bool list = name.ends_with(".m3u8");
        // Chunked, as from a server that streams what it sends
        server.handle("/hls/" + name, [body = std::move(body), list](const httplib::Request&,
                                                                     httplib::Response& res) {
            res.set_chunked_content_provider(list ? "application/vnd.apple.mpegurl" : "video/mp2t",
                                             [&body](std::size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
        if (!list)
            segments.push_back("/hls/" + name);
    }
    ASSERT_GE(segments.size(), 3u);
    auto& p = real_player();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"eof-reached"}));
    const auto from = p.app.count();
    ASSERT_TRUE(
        player::mpv_command(*p.state, {"loadfile", server.url("/hls/index.m3u8"), "replace"}));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    // An earlier test may have played a clip to its end, where the player stays paused.
    ASSERT_TRUE(player::mpv_set(*p.state, "pause", Json(false)));
    ASSERT_TRUE(player::mpv_set(*p.state, "speed", Json(4)));
    const auto at_end = p.app.wait_for(
        [](const EventApp::Seen& s) {
            return s.payload.value("name", "") == "eof-reached" && s.payload["value"] == true;
        },
        from, 40s);
    (void)player::mpv_set(*p.state, "speed", Json(1));
    (void)player::mpv_command(*p.state, {"stop"});
    ASSERT_GE(at_end, 0);
    for (const auto& segment : segments)
        EXPECT_EQ(server.hits(segment), 1u) << segment;
}

// A network file whose server closes the connection part-way stops at the cut, which the engine
// calls the end of the file; the page is told the load failed. The whole file ends as before.
TEST(RealPlayback, NetworkFileCutOffMidwayFailsInsteadOfEnding) {
    const auto clip = media("long.mp4", "-f lavfi -i testsrc2=duration=20:size=160x120:rate=25 "
                                        "-f lavfi -i sine=duration=20 -g 25 -c:v libx264 -preset "
                                        "ultrafast -c:a aac -shortest -movflags +faststart");
    std::ifstream in(clip, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), {}};
    testnet::Server server;
    server.answer("/whole.mp4", {200, body, "video/mp4", {}});
    // The first 30 % and then the connection closes; asked again for the rest, the server is gone.
    server.handle("/cut.mp4", [&body](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Range") && !req.get_header_value("Range").starts_with("bytes=0-")) {
            res.status = 503;
            return;
        }
        res.set_header("Accept-Ranges", "bytes");
        res.set_content_provider(body.size(), "video/mp4",
                                 [sent = body.substr(0, body.size() * 3 / 10)](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         std::this_thread::sleep_for(100ms);
                                         sink.write(sent.data(), sent.size());
                                     }
                                     return false;
                                 });
    });
    auto& p = real_player();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"time-pos", "duration", "eof-reached"}));
    const auto is_eof = [](const EventApp::Seen& s) {
        return s.payload.value("name", "") == "eof-reached" && s.payload["value"] == true;
    };
    const auto is_failure = [](const EventApp::Seen& s) {
        return s.payload.value("type", "") == "end-file" && s.payload["reason"] == "error";
    };
    for (const auto* path : {"/cut.mp4", "/whole.mp4"}) {
        const bool cut = std::string_view(path) == "/cut.mp4";
        const auto from = p.app.count();
        ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", server.url(path), "replace"}));
        ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0) << path;
        ASSERT_TRUE(player::mpv_set(*p.state, "speed", Json(4)));
        ASSERT_TRUE(player::mpv_set(*p.state, "pause", Json(false))); // the engine pauses at an end
        const auto ended = p.app.wait_for(
            [&](const EventApp::Seen& s) { return is_eof(s) || is_failure(s); }, from, 40s);
        (void)player::mpv_set(*p.state, "speed", Json(1));
        ASSERT_GE(ended, 0) << path;
        const auto seen = p.app.snapshot();
        const auto& end = seen[static_cast<std::size_t>(ended)].payload;
        if (cut) {
            ASSERT_TRUE(is_failure(seen[static_cast<std::size_t>(ended)])) << end.dump();
            EXPECT_TRUE(end["error"].get<std::string>().starts_with("Connection interrupted"))
                << end.dump();
            // the engine's own end of file is not passed on
            EXPECT_LT(p.app.wait_for(is_eof, static_cast<std::size_t>(ended), 500ms), 0);
        } else {
            EXPECT_TRUE(is_eof(seen[static_cast<std::size_t>(ended)])) << end.dump();
        }
    }
    (void)player::mpv_command(*p.state, {"stop"});
}

// A file from a server without byte ranges, closed after 30 % of its stated length: ffmpeg can
// only ask for it again from its first byte. A plain load asks once or twice and fails with the
// page's "Connection interrupted"; a load with the radio options reconnects, and the reconnects
// stop at their limit with the same failure, instead of feeding the start again without end.
// The server waits a little before each answer: the stop takes effect only once the engine's log
// has reached the player, and at loopback speed a loaded machine's delay would be hundreds of
// requests, which says nothing about the limit.
TEST(RealPlayback, CutFileWithoutRangesIsAskedForABoundedNumberOfTimes) {
    const auto clip = media("long.mp4", "-f lavfi -i testsrc2=duration=20:size=160x120:rate=25 "
                                        "-f lavfi -i sine=duration=20 -g 25 -c:v libx264 -preset "
                                        "ultrafast -c:a aac -shortest -movflags +faststart");
    std::ifstream in(clip, std::ios::binary);
    const std::string body{std::istreambuf_iterator<char>(in), {}};
    testnet::Server server;
    server.handle("/cut.mp4", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "video/mp4",
                                 [sent = body.substr(0, body.size() * 3 / 10)](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         std::this_thread::sleep_for(100ms);
                                         sink.write(sent.data(), sent.size());
                                     }
                                     return false;
                                 });
    });
    auto& p = real_player();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"time-pos", "duration", "eof-reached"}));
    struct Case {
        bool live;
        std::size_t max_requests;
    };
    // The live load's limit leaves room for the reconnects made while the stop is on its way.
    for (const auto c : {Case{false, 3}, Case{true, 4 * player::kReconnectLimit}}) {
        const auto before = server.hits("/cut.mp4");
        const auto from = p.app.count();
        player::Args load{"loadfile", server.url("/cut.mp4"), "replace"};
        if (c.live)
            load.emplace_back(player::kLiveLoadOptions);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(player::mpv_command(*p.state, load));
        ASSERT_TRUE(player::mpv_set(*p.state, "pause", Json(false)));
        ASSERT_TRUE(player::mpv_set(*p.state, "speed", Json(4)));
        // after the end of what played before
        const auto begun = p.app.wait_mpv("start-file", from);
        ASSERT_GE(begun, 0);
        const auto ended = p.app.wait_for(
            [](const EventApp::Seen& s) {
                return s.payload.value("type", "") == "end-file" ||
                       (s.payload.value("name", "") == "eof-reached" && s.payload["value"] == true);
            },
            static_cast<std::size_t>(begun), 60s);
        (void)player::mpv_set(*p.state, "speed", Json(1));
        const auto requests = server.hits("/cut.mp4") - before;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::cout << (c.live ? "live" : "file") << " load: " << requests << " requests in "
                  << took.count() << " ms\n";
        (void)player::mpv_command(*p.state, {"stop"});
        ASSERT_GE(ended, 0) << requests << " requests and no end";
        const auto seen = p.app.snapshot();
        const auto end = seen[static_cast<std::size_t>(ended)].payload;
        EXPECT_EQ(end.value("reason", ""), "error") << end.dump();
        // the page takes an end only from the entry it loaded
        EXPECT_EQ(end["playlist_entry_id"],
                  seen[static_cast<std::size_t>(begun)].payload["playlist_entry_id"])
            << end.dump();
        EXPECT_TRUE(
            end.value("error", Json("")).get<std::string>().starts_with("Connection interrupted"))
            << end.dump();
        EXPECT_LE(requests, c.max_requests);
    }
}

// A failed network load's reason is only in libmpv's log, which may come after the end-file;
// the page gets it appended, and the engine's idle report still follows the end-file.
TEST(RealPlayback, FailedNetworkLoadsSayWhy) {
    testnet::Server server;
    server.status("/gone.mp4", 404).status("/private.mp4", 403);
    const auto closed = "http://127.0.0.1:" + std::to_string(testnet::closed_port()) + "/x.mp4";
    auto plain_as_tls = server.url("/x.mp4");
    plain_as_tls.replace(0, 4, "https");
    const std::pair<std::string, std::string> cases[] = {
        {closed, "loading failed: Connection refused"},
        {server.url("/gone.mp4"), "loading failed: HTTP error 404"},
        {server.url("/private.mp4"), "loading failed: HTTP error 403"},
        {"http://quen-test.invalid/x.mp4", "loading failed: Failed to resolve hostname"},
        {plain_as_tls, "loading failed: TLS error"},
        // libmpv reports a refused stream of this scheme as a format failure
        {"rtsp://127.0.0.1:" + std::to_string(testnet::closed_port()) + "/live",
         "unrecognized file format: Connection refused"},
    };
    const auto is_end = [](const EventApp::Seen& s) {
        return s.name == "mpv-event" && s.payload["type"] == "end-file" &&
               s.payload["reason"] != "stop";
    };
    const auto is_idle = [](const EventApp::Seen& s) {
        return s.payload.value("name", "") == "idle-active" && s.payload["value"] == true;
    };
    // ffmpeg logs only to the first engine of a process, so one player serves both runs; the
    // second holds the pump at start-file, so the end-file is queued before the log is read.
    auto& p = real_player();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"idle-active"}));
    for (const auto hold : {0ms, 300ms}) {
        p.app.start_file_hold = hold;
        for (const auto& [address, error] : cases) {
            const auto from = p.app.count();
            ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", address, "replace"}));
            const auto at = p.app.wait_for(is_end, from);
            ASSERT_GE(at, 0) << address;
            const auto seen = p.app.snapshot();
            EXPECT_EQ(seen[static_cast<std::size_t>(at)].payload["reason"], "error") << address;
            EXPECT_EQ(seen[static_cast<std::size_t>(at)].payload["error"], error)
                << address << " held " << hold.count() << " ms";
            const auto start =
                std::find_if(seen.begin() + static_cast<long>(from), seen.end(), [](const auto& s) {
                    return s.payload.value("type", "") == "start-file";
                });
            EXPECT_TRUE(std::none_of(start, seen.begin() + at, is_idle)) << address;
            EXPECT_GT(p.app.wait_for(is_idle, static_cast<std::size_t>(at)), at) << address;
        }
    }
    p.app.start_file_hold = 0ms;
}

TEST(RealPlayback, AsyncCommandsReplyWithTheirIds) {
    auto& p = real_player();
    const auto from = p.app.count();
    auto id = player::mpv_command_async(*p.state, {"playlist-clear"});
    ASSERT_TRUE(id) << id.error();
    auto bad = player::mpv_command_async(*p.state, {"sub-add", "/nonexistent/x.srt"});
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->get<std::uint64_t>(), id->get<std::uint64_t>() + 1);
    const auto at = p.app.wait_for(
        [&](const EventApp::Seen& s) {
            return s.payload.value("type", "") == "command-reply" && s.payload["id"] == *bad;
        },
        from);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(p.app.snapshot()[static_cast<std::size_t>(at)].payload["error"].is_string());
    EXPECT_GE(p.app.wait_for(
                  [&](const EventApp::Seen& s) {
                      return s.payload.value("type", "") == "command-reply" &&
                             s.payload["id"] == *id && s.payload["error"].is_null();
                  },
                  from),
              0);
}

// The level meter's reading of `key`, taken again until `enough` holds or 30 s pass: the filter
// reports only once audio has gone through it, which a loaded machine can hold up for seconds.
namespace {
double level_reading(RealPlayer& p, const std::string& key,
                     const std::function<bool(double)>& enough) {
    double rms = -1000;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        auto meta = player::mpv_get(*p.state, "af-metadata/quenlvl");
        if (!meta || !meta->is_object() || !meta->contains(key))
            continue;
        rms = std::stod((*meta)[key].get<std::string>());
        if (enough(rms))
            break;
    }
    return rms;
}
} // namespace

// The page's level meter: both forms of its labelled astats filter report an RMS level through
// "af-metadata/quenlvl" on this engine, under the keys the page reads.
TEST(RealPlayback, LevelMeterFilterFormsReportLevels) {
    auto& p = real_player();
    const auto from = p.app.count();
    ASSERT_TRUE(player::mpv_set(*p.state, "loop-file", "inf"));
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", tone_mp3().string(), "replace"}));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    const std::pair<const char*, const char*> forms[] = {
        {"@quenlvl:lavfi=[astats=metadata=1:reset=1:measure_perchannel=none:"
         "measure_overall=RMS_level+Peak_level]",
         "lavfi.astats.Overall.RMS_level"},
        {"@quenlvl:lavfi=[astats=metadata=1:reset=1]", "lavfi.astats.1.RMS_level"},
    };
    for (const auto& [filter, key] : forms) {
        auto added = player::mpv_command(*p.state, {"af", "add", filter});
        ASSERT_TRUE(added) << filter << ": " << added.error();
        const double rms = level_reading(p, key, [](double) { return true; });
        // ffmpeg's sine (amplitude 1/8) reads about −21.5 dB; silence or no reading would not.
        EXPECT_GT(rms, -30) << filter;
        EXPECT_LE(rms, 0) << filter;
        ASSERT_TRUE(player::mpv_command(*p.state, {"af", "remove", "@quenlvl"}));
    }
    EXPECT_TRUE(player::mpv_set(*p.state, "loop-file", "no"));
    EXPECT_TRUE(player::mpv_command(*p.state, {"stop"}));
}

// The page's normaliser on this engine: it lifts a quiet tone (read by the level meter after
// it), and a stream that ends within one of its frames, as after a seek to just before the end,
// plays out to the end under AddressSanitizer.
TEST(RealPlayback, NormaliserLiftsAQuietToneAndPlaysOutStreamsEndingWithinAFrame) {
    auto& p = real_player();
    constexpr const char* kNormaliser = "@norm:dynaudnorm=f=250:g=15:o=0.01";
    // Long enough for the normaliser's gain to build up before the end (its window is 15 frames).
    const auto tone =
        media("tone12.wav", "-f lavfi -i sine=frequency=440:duration=12.3:sample_rate=44100 -ac 2");
    auto from = p.app.count();
    ASSERT_TRUE(player::mpv_observe(*p.state, {"eof-reached"}));
    // looped while the gain builds, so a slow machine cannot reach the end first
    ASSERT_TRUE(player::mpv_set(*p.state, "loop-file", "inf"));
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", tone.string(), "replace"}));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    auto added = player::mpv_command(*p.state, {"af", "add", kNormaliser});
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(player::mpv_command(
        *p.state, {"af", "add",
                   "@quenlvl:lavfi=[astats=metadata=1:reset=1:measure_perchannel=none:"
                   "measure_overall=RMS_level+Peak_level]"}));
    // ffmpeg's sine reads about −21 dB; the normaliser brings it up towards its peak (−0.4 dB).
    const double rms =
        level_reading(p, "lavfi.astats.Overall.RMS_level", [](double v) { return v >= -12; });
    EXPECT_GE(rms, -12);
    ASSERT_TRUE(player::mpv_command(*p.state, {"af", "remove", "@quenlvl"}));
    ASSERT_TRUE(player::mpv_set(*p.state, "loop-file", "no"));

    for (const char* before_end : {"-0.15", "-0.05"}) {
        from = p.app.count();
        ASSERT_TRUE(player::mpv_command(*p.state, {"seek", before_end, "absolute+exact"}));
        ASSERT_TRUE(player::mpv_set(*p.state, "pause", false));
        EXPECT_GE(p.app.wait_for(
                      [](const EventApp::Seen& s) {
                          return s.payload.value("name", "") == "eof-reached" &&
                                 s.payload["value"] == true;
                      },
                      from),
                  0)
            << before_end;
    }
    EXPECT_TRUE(player::mpv_status(*p.state));
    EXPECT_TRUE(player::mpv_command(*p.state, {"af", "remove", "@norm"}));
    EXPECT_TRUE(player::mpv_command(*p.state, {"stop"}));
}
