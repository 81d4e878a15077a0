// An online address plays on real libmpv through the yt-dlp that ytdlp_ensure installed, whether
// the engine was running then or started later.
#include "tests/player/fixture.hpp"
#include "tests/tools/fixture.hpp"

namespace {

using namespace toolfix;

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
        config.tools_step = [dir = tools.dir](const mpv::MpvInstance& mpv) {
            ytdlp::hook_into_engine(mpv, dir);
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

} // namespace
