// An online address plays on real libmpv through the yt-dlp that ytdlp_ensure installed, whether
// the engine was running then or started later.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "tests/player/fixture.hpp"
#include "tests/tools/fixture.hpp"

namespace {

using namespace toolfix;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(OnlineVideo, AWatchPagePlaysThroughTheInstalledYtdlp) {
    fixture::home();
    testnet::Server media;
    media.ranged("/clip.mp4", read_file(fixture::video_mp4()));
    media.status("/watch", 404);

    for (const bool engine_first : {true, false}) {
        SCOPED_TRACE(engine_first ? "installed into the running engine"
                                  : "hooked by the engine's later start");
        fixture::EventApp app;
        FakeGithub github;
        const auto root = fixture::home() / (engine_first ? "tools-running" : "tools-later");
        const auto record = root / "args.txt";
        auto ytdlp_bin = fake_tool("out=2025.06.30\\n\njson=" + media.url("/clip.mp4") +
                                       "\nrecord=" + record.string(),
                                   ytdlp::kMinSize);
        github.ytdlp("2025.06.30", ytdlp_bin, sums_line(ytdlp_bin));
        github.good_deno("2.1.4");

        ytdlp::Tools tools;
        tools.app = &app;
        tools.dir = root / "bin";
        tools.endpoints = {github.server.url(""), {github.server.url("/dl/")}};
        tools.http = ytdlp::client();
        tools.now = ytdlp::now_ms;

        auto state = std::make_shared<player::PlayerState>();
        app.states().manage(state);
        auto config = fixture::null_output_config();
        tools.checker = QUEN_YTDL_CHECKER;
        config.tools_step = [dir = tools.dir](const mpv::MpvInstance& mpv) {
            ytdlp::hook_into_engine(mpv, dir, QUEN_YTDL_CHECKER);
        };
        auto start = [&] {
            player::start(app, state, std::move(config));
            auto mpv = player::with_mpv(*state);
            EXPECT_TRUE(mpv) << mpv.error();
            return mpv ? *mpv : nullptr;
        };
        mpv::InstanceRef mpv = engine_first ? start() : nullptr;
        auto ensured = ytdlp::ytdlp_ensure(tools);
        ASSERT_TRUE(ensured) << ensured.error();
        if (!engine_first)
            mpv = start();
        ASSERT_TRUE(mpv);

        const auto from = app.count();
        ASSERT_TRUE(mpv::command(*mpv, {"loadfile", media.url("/watch")}));
        EXPECT_GE(app.wait_mpv("file-loaded", from, 60s), 0);
        auto args = read_file(record);
        EXPECT_NE(args.find("--format\nbestvideo[height<=?2160]+bestaudio/best\n"),
                  std::string::npos)
            << args;
        EXPECT_NE(args.find("--js-runtimes\ndeno:" + (tools.dir / "deno").string() + "\n"),
                  std::string::npos)
            << args;
        EXPECT_GE(media.hits("/clip.mp4"), 1u);
        (void)mpv::command(*mpv, {"quit"});
    }
}

// A stand-in yt-dlp whose DASH answer opens its init fragment as a descriptor to close or a
// private file: the engine never sees it, the program keeps running and the file is unread.
TEST(OnlineVideo, AnAnswerWithALocalAddressNeverReachesTheEngine) {
    fixture::home();
    testnet::Server media;
    media.ranged("/clip.mp4", read_file(fixture::video_mp4()));
    media.status("/watch", 404);
    const auto root = fixture::home() / "tools-hostile";
    const auto bin = root / "bin";
    fs::create_directories(bin);
    const auto answer = root / "answer.json";
    write_file(bin / "yt-dlp", fake_tool("answer=" + answer.string(), ytdlp::kMinSize));
    fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
    const auto key = root / "id_ed25519";
    write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n");

    // The engine's threads outlive the test: so does what they report to.
    auto& app = *new fixture::EventApp();
    auto state = std::make_shared<player::PlayerState>();
    app.states().manage(state);
    auto config = fixture::null_output_config();
    config.tools_step = [bin](const mpv::MpvInstance& mpv) {
        ytdlp::hook_into_engine(mpv, bin, QUEN_YTDL_CHECKER);
    };
    player::start(app, state, std::move(config));
    auto mpv = player::with_mpv(*state);
    ASSERT_TRUE(mpv) << mpv.error();

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, key.c_str(), IN_OPEN | IN_ACCESS), 0);
    const auto dash = [&](const std::string& init) {
        return nlohmann::json{
            {"id", "x"},
            {"title", "Fake video"},
            {"extractor", "generic"},
            {"webpage_url", media.url("/watch")},
            {"url", media.url("/clip.mp4")},
            {"protocol", "http_dash_segments"},
            {"ext", "mp4"},
            {"fragments", {{{"url", init}}, {{"url", media.url("/clip.mp4")}, {"duration", 4}}}}}
            .dump();
    };
    // What the load came to: its end, or a start the engine made of the answer.
    const auto settled = [&](std::size_t from) {
        return app.wait_for(
            [](const fixture::EventApp::Seen& s) {
                return s.name == "mpv-event" &&
                       (s.payload["type"] == "end-file" || s.payload["type"] == "file-loaded");
            },
            from, 60s);
    };
    char events[4096];
    for (const std::string& init :
         {"file://" + key.string(), "fdclose://" + std::to_string(pipe_fds[0])}) {
        SCOPED_TRACE(init);
        write_file(answer, dash(init));
        const auto from = app.count();
        ASSERT_TRUE(mpv::command(**mpv, {"loadfile", media.url("/watch")}));
        EXPECT_GE(settled(from), 0);
        (void)mpv::command(**mpv, {"stop"});
        EXPECT_LT(::read(watch, events, sizeof events), 1) << "the private file was opened";
        EXPECT_NE(::fcntl(pipe_fds[0], F_GETFD), -1) << "the engine closed the descriptor";
        EXPECT_TRUE(player::with_mpv(*state));
    }

    // A normal answer still plays through the same checker.
    write_file(answer, nlohmann::json{{"id", "x"},
                                      {"title", "Fake video"},
                                      {"extractor", "generic"},
                                      {"webpage_url", media.url("/watch")},
                                      {"url", media.url("/clip.mp4")},
                                      {"protocol", "http"},
                                      {"ext", "mp4"}}
                           .dump());
    const auto from = app.count();
    ASSERT_TRUE(mpv::command(**mpv, {"loadfile", media.url("/watch")}));
    EXPECT_GE(app.wait_mpv("file-loaded", from, 60s), 0);
    EXPECT_GE(media.hits("/clip.mp4"), 1u);
    (void)mpv::command(**mpv, {"quit"});
    ::close(watch);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

} // namespace
