#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uri.hpp"
#include "fixture.hpp"
#include "i18n/i18n.hpp"
#include "music/music.hpp"
#include "music/scan.hpp"
#include "player/gateway.hpp"

namespace {

struct Case {
    std::vector<std::string> args;
    std::string refusal; // empty: passes
};

} // namespace

TEST(Gateway, CommandChecks) {
    const std::string eq = "@eq:lavfi=[volume@pre=volume=-2dB,equalizer@b0=f=31:t=o:w=1:g=3,"
                           "equalizer@b9=f=16000:t=o:w=1:g=-1.5]";
    const Case cases[] = {
        // Denied names, behind any prefixes.
        {{"run", "sh"}, "command run is not allowed"},
        {{"no-osd", "subprocess", "x"}, "command subprocess is not allowed"},
        {{"raw", "sync", "run"}, "command run is not allowed"},
        {{"dump-cache", "0", "1", "/tmp/x"}, "command dump-cache is not allowed"},
        {{"script-message", "x"}, "command script-message is not allowed"},
        // Names the page never sends: they run commands, write files or end the player.
        {{"keybind", "a", "run sh"}, "command keybind is not allowed"},
        {{"keypress", "a"}, "command keypress is not allowed"},
        {{"define-section", "s", "a run sh"}, "command define-section is not allowed"},
        {{"enable-section", "s"}, "command enable-section is not allowed"},
        {{"screenshot-to-file", "/tmp/x.png"}, "command screenshot-to-file is not allowed"},
        {{"overlay-add", "0", "0", "0", "/dev/zero"}, "command overlay-add is not allowed"},
        {{"quit"}, "command quit is not allowed"},
        {{"quit-watch-later"}, "command quit-watch-later is not allowed"},
        {{"loadlist", "/tmp/x.m3u"}, "command loadlist is not allowed"},
        {{"playlist-next"}, "command playlist-next is not allowed"},
        {{"playlist-prev"}, "command playlist-prev is not allowed"},
        {{"playlist-play-index", "0"}, "command playlist-play-index is not allowed"},
        {{"write-watch-later-config"}, "command write-watch-later-config is not allowed"},
        // The property commands are what the expansion bypass rides on; the page uses mpv_set.
        {{"set", "volume", "50"}, "command set is not allowed"},
        {{"add", "volume", "5"}, "command add is not allowed"},
        {{"cycle", "pause"}, "command cycle is not allowed"},
        {{"cycle-values", "!reverse", "pause", "yes", "no"}, "command cycle-values is not allowed"},
        {{"multiply", "speed", "2"}, "command multiply is not allowed"},
        {{"change-list", "script-opts", "append", "x"}, "command change-list is not allowed"},
        // The expansion prefix, wherever it stands among the prefixes.
        {{"expand-properties", "set", "${x:script-opts}", "a=b"},
         "command expand-properties is not allowed"},
        {{"no-osd", "expand-properties", "seek", "${duration}"},
         "command expand-properties is not allowed"},
        {{"raw", "expand-properties"}, "command expand-properties is not allowed"},
        // loadfile's third operand would set options for that file.
        {{"loadfile", "x.mp4", "replace", "stream-record=/tmp/x"},
         "command loadfile is not allowed"},
        {{"loadfile", "x.mp4", "replace",
          std::string(player::kLiveLoadOptions) + ",stream-record=/tmp/x"},
         "command loadfile is not allowed"},
        {{"loadfile", "x.mp4", "replace", std::string(player::kLiveLoadOptions), "x"},
         "command loadfile is not allowed"},
        // Addresses that build a filter graph inside libavformat.
        {{"loadfile", "av://lavfi:amovie=x,ametadata=file=/tmp/x", "replace"},
         "command loadfile is not allowed"},
        {{"loadfile", "AV://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "lavfi://anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "avdevice://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"sub-add", "av://lavfi:anullsrc"}, "command sub-add is not allowed"},
        // Addresses that wrap others or reach descriptors, in any operand and any case.
        {{"loadfile", "edl://%45%av://lavfi:anullsrc,ametadata=file=/tmp/x", "replace"},
         "command loadfile is not allowed"},
        {{"loadfile", "EDL:///tmp/a.mkv,0,10"}, "command loadfile is not allowed"},
        {{"loadfile", "slice://0-100@av://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "fd://3"}, "command loadfile is not allowed"},
        {{"loadfile", "fdclose://3", "append"}, "command loadfile is not allowed"},
        {{"sub-add", "/tmp/a.srt", "select", "edl://x"}, ""}, // a title is only shown
        {{"sub-add", "/tmp/a.srt", "auto", "t", "x;av://lavfi:anullsrc"},
         "command sub-add is not allowed"},
        // A screenshot is the page's one frame of the video.
        {{"screenshot", "each-frame"}, "command screenshot is not allowed"},
        {{"screenshot", "video+each-frame"}, "command screenshot is not allowed"},
        {{"screenshot", "subtitles"}, "command screenshot is not allowed"},
        {{"screenshot"}, "command screenshot is not allowed"},
        {{"screenshot", "video", "each-frame"}, "command screenshot is not allowed"},
        // Filter graphs: only the page's filters, with their own options.
        {{"af", "add", "lavfi=[ametadata=mode=print:file=/tmp/x]"},
         "filter ametadata is not allowed"},
        {{"vf", "add", "@x:lavfi=[metadata=mode=print:file=/tmp/x]"},
         "filter metadata is not allowed"},
        {{"af", "add", "@eq:lavfi=[volume=volume=1,ametadata=file=/tmp/x]"},
         "filter ametadata is not allowed"},
        {{"af", "add", "@eq:lavfi=[volume=volume=1:eval=frame]"}, "filter volume is not allowed"},
        {{"af", "add", "@eq:lavfi=[volume=volume=1[a];[a]ametadata=file=/tmp/x]"},
         "filter lavfi is not allowed"},
        {{"af", "add", "@eq:lavfi=[volume='1:x=/tmp/x']"},
         "filter @eq:lavfi=[volume='1:x=/tmp/x'] is not allowed"},
        {{"af", "add", "@eq:lavfi=graph=[volume=volume=1]"}, "filter lavfi is not allowed"},
        {{"af", "add", "lavfi-ametadata=file=/tmp/x"}, "filter lavfi-ametadata is not allowed"},
        {{"af", "add", "@norm:dynaudnorm=f=250:g=15,@m:lavfi-ametadata=file=/tmp/x"},
         "filter lavfi-ametadata is not allowed"},
        {{"vf", "add", "@quencd:lavfi-cropdetect=limit=0.094:round=2:reset=0:file=/tmp/x"},
         "filter lavfi-cropdetect is not allowed"},
        {{"vf", "set", "@a"}, "filter @a is not allowed"},
        {{"af", "add", "@eq:lavfi=[volume=volume=1", "extra"}, "command af is not allowed"},
        {{"af", "frobnicate", "@eq"}, "filter frobnicate is not allowed"},
        // Every wrapper, device and socket scheme, and what is no absolute path.
        {{"loadfile", "hex://23455854"}, "command loadfile is not allowed"},
        {{"loadfile", "memory://#EXTM3U"}, "command loadfile is not allowed"},
        {{"loadfile", "ffmpeg://data:;base64,I0VYVE0zVQ=="}, "command loadfile is not allowed"},
        {{"loadfile", "ffmpeg://tcp://127.0.0.1:9?listen=1"}, "command loadfile is not allowed"},
        {{"loadfile", "lavf://tcp://127.0.0.1:9?listen=1"}, "command loadfile is not allowed"},
        {{"loadfile", "tcp://127.0.0.1:9?listen=1"}, "command loadfile is not allowed"},
        {{"loadfile", "udp://127.0.0.1:9"}, "command loadfile is not allowed"},
        {{"loadfile", "unix:///tmp/s"}, "command loadfile is not allowed"},
        {{"loadfile", "srt://127.0.0.1:9?mode=listener"}, "command loadfile is not allowed"},
        {{"loadfile", "null://"}, "command loadfile is not allowed"},
        {{"loadfile", "mf:///tmp/*.png"}, "command loadfile is not allowed"},
        {{"loadfile", "cdda://"}, "command loadfile is not allowed"},
        {{"loadfile", "dvd://"}, "command loadfile is not allowed"},
        {{"loadfile", "bd://"}, "command loadfile is not allowed"},
        {{"loadfile", "smb://host/share/a.mkv"}, "command loadfile is not allowed"},
        {{"loadfile", "dvb://"}, "command loadfile is not allowed"},
        {{"loadfile", "ytdl://x"}, "command loadfile is not allowed"},
        {{"loadfile", "data:;base64,I0VYVE0zVQ=="}, "command loadfile is not allowed"},
        {{"loadfile", "/dev/zero"}, "command loadfile is not allowed"},
        {{"loadfile", "file:///dev/zero"}, "command loadfile is not allowed"},
        {{"loadfile", "file:///dev/%7aero"}, "command loadfile is not allowed"},
        {{"loadfile", "-"}, "command loadfile is not allowed"},
        {{"loadfile", "Videos/a.mkv"}, "command loadfile is not allowed"},
        {{"loadfile", " av://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "av\\://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "/a.mkv\nav://lavfi:anullsrc"}, "command loadfile is not allowed"},
        {{"loadfile", "/a.mkv", "replace", "0"}, "command loadfile is not allowed"},
        {{"sub-add", "memory://1\n00:00:00,000 --> 00:00:01,000\nx"},
         "command sub-add is not allowed"},
        {{"sub-add", "/tmp/a.srt", "select", "t\nx"}, "command sub-add is not allowed"},
        {{"sub-add", "/tmp/a.srt", "select", "t", "ko", "x"}, "command sub-add is not allowed"},
        {{"audio-add", "/tmp/a.mka"}, "command audio-add is not allowed"},
        {{"video-add", "/tmp/a.mkv"}, "command video-add is not allowed"},
        {{"loadlist", "https://radio.example/list.m3u"}, "command loadlist is not allowed"},
        {{"seek", "${duration}"}, "command seek is not allowed"},
        {{"seek", "10", "relative+frobnicate"}, "command seek is not allowed"},
        {{"sub-remove", "x"}, "command sub-remove is not allowed"},
        {{"af-command", "eq", "g", "3;x", "equalizer@b4"}, "command af-command is not allowed"},
        {{"stop", "keep-playlist"}, "command stop is not allowed"},
        // The page's real commands pass.
        {{"loadfile", "/home/u/Videos/a.mkv", "replace"}, ""},
        {{"loadfile", "file:///home/u/Videos/a%20b.mkv", "replace"}, ""},
        {{"loadfile", "https://radio.example/live.m3u8", "replace"}, ""},
        {{"loadfile", "rtsp://cam.example/1", "replace"}, ""},
        {{"loadfile", "srt://cam.example:9000", "replace"}, ""},
        {{"loadfile", "/home/u/Videos/a://b.mkv", "replace"}, ""}, // a folder named "a:"
        {{"seek", "12.000", "absolute+keyframes"}, ""},
        {{"loadfile", "HTTP://radio.example/stream", "replace"}, ""},
        {{"loadfile", "http://radio.example/stream", "replace",
          std::string(player::kLiveLoadOptions)},
         ""},
        {{"loadfile", "/home/u/Music/b.mp3", "append"}, ""},
        {{"loadfile", "/home/u/Videos/slice of life - fd.mkv", "replace"}, ""},
        {{"loadfile", "https://cdn.example/hd://clip", "replace"}, ""}, // "hd" is no scheme of ours
        {{"playlist-clear"}, ""},
        {{"stop"}, ""},
        {{"seek", "10", "relative"}, ""},
        {{"seek", "42.5", "absolute+exact"}, ""},
        {{"frame-step"}, ""},
        {{"frame-back-step"}, ""},
        {{"sub-add", "/tmp/a.srt", "select", "title", "ko"}, ""},
        {{"sub-remove", "3"}, ""},
        {{"sub-reload", "2"}, ""},
        {{"sub-step", "-1"}, ""},
        {{"sub-seek", "1"}, ""},
        {{"screenshot", "video"}, ""},
        {{"af", "add", eq}, ""},
        {{"af", "remove", "@eq"}, ""},
        {{"af-command", "eq", "g", "3", "equalizer@b4"}, ""},
        {{"af-command", "eq", "volume", "-2dB", "volume@pre"}, ""},
        {{"af", "add", "@norm:dynaudnorm=f=250:g=15:o=0.01"}, ""},
        {{"af", "remove", "@norm"}, ""},
        {{"af", "add",
          "@quenlvl:lavfi=[astats=metadata=1:reset=1:measure_perchannel=none:"
          "measure_overall=RMS_level+Peak_level]"},
         ""},
        {{"af", "add", "@quenlvl:lavfi=[astats=metadata=1:reset=1]"}, ""},
        {{"af", "remove", "@quenlvl"}, ""},
        {{"vf", "add", "@quenhflip:hflip"}, ""},
        {{"vf", "add", "@quenvflip:vflip"}, ""},
        {{"vf", "remove", "@quenvflip"}, ""},
        {{"vf", "add", "@quencd:lavfi-cropdetect=limit=0.094:round=2:reset=0"}, ""},
        {{"vf", "add", "@vsr:d3d11vpp=scale=2.5:scaling-mode=nvidia"}, ""},
        {{"vf", "add", "@quencrop:lavfi-crop=w=1920:h=800:x=0:y=140"}, ""},
        {{"vf", "add", "@quendeint:lavfi-bwdif=deint=interlaced"}, ""},
        {{"vf", "add", "@quencrop:lavfi-crop=w=in_w:h=ih/2:x=0:y=0"},
         "filter lavfi-crop is not allowed"},
        // What libmpv decides alone.
        // Only leading prefixes are skipped: a later one is an operand, and no seek flag.
        {{"no-osd", "seek", "no-osd", "absolute"}, "command seek is not allowed"},
        {{}, ""},
        {{"raw", "no-osd"}, ""},
    };
    for (const auto& c : cases) {
        auto result = player::check_command_allowed(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        if (c.refusal.empty()) {
            EXPECT_TRUE(result) << joined << "-> " << result.error();
        } else {
            EXPECT_FALSE(result) << joined;
            if (result)
                continue;
            EXPECT_EQ(result.error(), c.refusal) << joined;
        }
    }
}

TEST(Gateway, PropertyChecks) {
    const std::pair<const char*, bool> cases[] = {
        // Options that run programs, write or read files, listen, or change what a load opens.
        {"stream-record", false},
        {"options/stream-record", false},
        {"file-local-options/stream-record", false},
        {"script-opts-add", false},
        {"script-opts/ytdl_hook-ytdl_path", false},
        {"scripts", false},
        {"lua-opts", false},
        {"ytdl-raw-options/x", false},
        {"input-ipc-server", false},
        {"log-file", false},
        {"screenshot-directory", false},
        {"screenshot-template", false},
        {"screenshot-format", false},
        {"watch-later-directory", false},
        {"sub-files", false},
        {"sub-file", false},
        {"sub-file-paths", false},
        {"audio-file-paths", false},
        {"audio-file-auto", false},
        {"demuxer", false},
        {"demuxer-lavf-format", false},
        {"demuxer-lavf-o", false},
        {"options/demuxer-lavf-o", false},
        {"stream-lavf-o", false},
        {"http-proxy", false},
        {"cookies", false},
        {"cookies-file", false},
        {"tls-verify", false},
        {"tls-ca-file", false},
        {"glsl-shaders", false},
        {"icc-profile", false},
        {"pulse-host", false},
        {"save-position-on-quit", false},
        {"cache-on-disk", false},
        {"profile", false},
        {"access-references", false},
        {"vd-lavc-o", false},
        {"ad-lavc-o", false},
        {"alsa-mixer-device", false},
        {"ordered-chapters-files", false},
        {"chapters-file", false},
        {"load-unsafe-playlists", false},
        {"af", false},
        {"vf", false},
        {"vo", false},
        {"ao", false},
        {"${x:script-opts}", false},
        // Other names and paths of allowed ones.
        {"options/volume", false},
        {"file-local-options/pause", false},
        {"volume/x", false},
        {"Volume", false},
        {"audio", false}, // alias of aid
        {"no-pause", false},
        {"", false},
        // What the page sets.
        {"volume", true},
        {"pause", true},
        {"speed", true},
        {"sid", true},
        {"secondary-sid", true},
        {"sub-delay", true},
        {"ab-loop-a", true},
        {"video-crop", true},
        {"hwdec", true},
        {"audio-device", true},
        {"sub-font", true},
        {"loop-file", true},
        {"prefetch-playlist", true},
        {"replaygain", true},
        {"video-margin-ratio-top", true},
    };
    for (auto [name, allowed] : cases) {
        auto result = player::check_property_allowed(name);
        EXPECT_EQ(result.has_value(), allowed) << name;
        if (!result) {
            EXPECT_EQ(result.error(), fmt::format("property {} is not allowed", name));
        }
    }
}

TEST(Gateway, ValuesAreCheckedByTheirProperty) {
    using nlohmann::json;
    struct Value {
        const char* name;
        json value;
        bool allowed;
    };
    const Value cases[] = {
        {"pause", true, true},
        {"pause", "no", true},
        {"pause", 1, false},
        {"pause", "maybe", false},
        {"volume", 50, true},
        {"volume", 150, true},
        {"volume", 151, false},
        {"volume", -1, false},
        {"volume", "50", true},
        {"volume", "50x", false},
        {"volume", "nan", false},
        {"speed", 0, false},
        {"sid", "auto", true},
        {"sid", "no", true},
        {"sid", 3, true},
        {"sid", 1.5, false},
        {"sid", "3;x", false},
        {"ab-loop-a", "no", true},
        {"ab-loop-a", 12.5, true},
        {"loop-file", "inf", true},
        {"loop-file", "force", false},
        {"hwdec", "auto-safe", true},
        {"hwdec", "vaapi-copy", false},
        {"sub-codepage", "cp949", true},
        {"sub-codepage", "enca:ko:cp949", false},
        {"sub-auto", "all", false},
        {"sub-color", "#FFFFFF", true},
        {"sub-back-color", "#A0000000", true},
        {"sub-color", "white", false},
        {"sub-font", "Noto Sans CJK KR", true},
        {"sub-font", "FD://3", false},
        {"sub-font", "/home/u/.bashrc", false},
        {"sub-font", "", false},
        {"video-crop", "", true},
        {"video-crop", "0x0", true},
        {"video-crop", "1920x800+0+140", true},
        {"video-crop", "1920x800+0", false},
        {"video-crop", "w=in_w", false},
        {"video-aspect-override", "16:9", true},
        {"video-aspect-override", "2.35", true},
        {"video-aspect-override", "no", true},
        {"video-aspect-override", "1:x", false},
        {"deinterlace", "auto", true},
        {"video-rotate", 90, true},
        {"video-rotate", 360, false},
        {"brightness", -100, true},
        {"brightness", 101, false},
        {"audio-device", "auto", true},
        {"audio-device", "pulse/alsa_output.pci-0000_00_1f.3.analog-stereo", true},
        {"audio-device", "alsa/file:'|touch /tmp/x',raw", false},
        {"audio-device", "alsa/file:/tmp/x,raw", false},
        {"audio-device", json::array({"auto"}), false},
        {"volume", json::array({50}), false},
        {"sub-font", json{{"k", "v"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::check_set_allowed(c.name, c.value).has_value(), c.allowed)
            << c.name << " = " << c.value.dump();
}

TEST(Gateway, DeniedPropertyIsRefusedBeforeWaitingForThePlayer) {
    player::PlayerState state;
    state.mark_starting(); // a start that never ends
    auto result = player::mpv_set(state, "stream-record", "/tmp/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "property stream-record is not allowed");
    // A refused command takes no id; one that finds no player does.
    EXPECT_FALSE(player::mpv_command_async(state, {"run", "x"}));
    EXPECT_EQ(state.request_counter.load(), 0u);
    state.finish_starting();
    auto not_ready = player::mpv_command_async(state, {"seek", "1"});
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error(), "player not ready");
    EXPECT_EQ(state.request_counter.load(), 1u);
}

TEST(GatewayOnLibmpv, BypassesAreRefusedAndThePagesFiltersPass) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();

    // The old names are real on this libmpv: set directly, one reaches script-opts.
    ASSERT_TRUE(mpv::set_property(**mpv, "lua-opts", "quen-probe=1"));
    EXPECT_EQ(mpv::get_property(**mpv, "script-opts").value_or(nullptr),
              json({{"quen-probe", "1"}}));
    ASSERT_TRUE(mpv::set_property(**mpv, "script-opts", ""));
    for (const char* name :
         {"lua-opts", "input-unix-socket", "record-file", "dump-stats", "opengl-shader-cache-dir",
          "screenshot-directory", "screenshot-template", "watch-later-directory", "icc-cache-dir",
          "cache-dir", "ao-pcm-file", "vo-image-outdir", "input-ipc-client", "lavfi-complex",
          "load-unsafe-playlists"})
        EXPECT_TRUE(mpv::get_property(**mpv, std::string("option-info/") + name + "/name"))
            << name << " is not a name this libmpv knows";

    const auto dir = fixture::home() / "gateway";
    fs::create_directories(dir);
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    const auto out = [&](const char* name) { return (dir / name).string(); };
    const auto graph = "lavfi=[ametadata=mode=print:file=" + victim.string() + "]";

    struct Refused {
        std::string what;
        player::Reply reply;
    };
    const Refused refused[] = {
        {"expansion",
         player::mpv_command(*p.state, {"expand-properties", "set", "${x:script-opts}", "a=b"})},
        {"async expansion",
         player::mpv_command_async(*p.state, {"expand-properties", "set", "${x:lua-opts}", "a=b"})},
        {"lua-opts", player::mpv_set(*p.state, "lua-opts", "a=b")},
        {"input-unix-socket", player::mpv_set(*p.state, "input-unix-socket", out("sock"))},
        {"record-file", player::mpv_set(*p.state, "record-file", out("rec.mkv"))},
        {"dump-stats", player::mpv_set(*p.state, "dump-stats", out("stats"))},
        {"screenshot-directory", player::mpv_set(*p.state, "screenshot-directory", out("shots"))},
        {"watch-later-directory", player::mpv_set(*p.state, "watch-later-directory", out("wl"))},
        {"af graph", player::mpv_command(*p.state, {"af", "add", graph})},
        {"af property", player::mpv_set(*p.state, "af", graph)},
        {"lavfi-complex", player::mpv_set(*p.state, "lavfi-complex", "[aid1]" + graph + "[ao]")},
        {"av address",
         player::mpv_command(*p.state, {"loadfile", "av://lavfi:anullsrc", "replace"})},
        {"quit", player::mpv_command(*p.state, {"quit"})},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(r.reply) << r.what << " passed";

    EXPECT_TRUE(player::mpv_status(*p.state)); // still running
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    for (const char* name : {"sock", "rec.mkv", "stats", "shots", "wl"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_EQ(mpv::get_property(**mpv, "script-opts").value_or(nullptr), json::object());

    // The page's labelled filters, as it sends them.
    const std::vector<std::vector<std::string>> page = {
        {"af", "add",
         "@eq:lavfi=[volume@pre=volume=-2dB,equalizer@b0=f=31:t=o:w=1:g=3,"
         "equalizer@b1=f=62:t=o:w=1:g=-1.5]"},
        {"af", "remove", "@eq"},
        {"af", "add", "@norm:dynaudnorm=f=250:g=15:o=0.01"},
        {"af", "remove", "@norm"},
        {"af", "add",
         "@quenlvl:lavfi=[astats=metadata=1:reset=1:measure_perchannel=none:"
         "measure_overall=RMS_level+Peak_level]"},
        {"af", "remove", "@quenlvl"},
        {"vf", "add", "@quenhflip:hflip"},
        {"vf", "add", "@quenvflip:vflip"},
        {"vf", "add", "@quencd:lavfi-cropdetect=limit=0.094:round=2:reset=0"},
        {"vf", "remove", "@quencd"},
        {"vf", "add", "@quencrop:lavfi-crop=w=160:h=100:x=0:y=10"},
        {"vf", "remove", "@quencrop"},
        {"vf", "add", "@quendeint:lavfi-bwdif=deint=interlaced"},
        {"vf", "remove", "@quendeint"},
        {"vf", "remove", "@quenvflip"},
        {"vf", "remove", "@quenhflip"},
    };
    for (const auto& args : page) {
        auto r = player::mpv_command(*p.state, args);
        EXPECT_TRUE(r) << args[0] << " " << args[1] << " " << args[2] << ": " << r.error();
    }
    EXPECT_EQ(mpv::get_property(**mpv, "af").value_or(nullptr), json::array());
    EXPECT_EQ(mpv::get_property(**mpv, "vf").value_or(nullptr), json::array());
}

// Each route wrote a file through a lavfi graph (or one screenshot per frame) before it was
// closed: the victim keeps its text and no screenshot appears while a video plays.
TEST(GatewayOnLibmpv, WrappedAddressesFileListsAndFrameShotsWriteNothing) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();

    const auto dir = fixture::home() / "gateway-routes";
    fs::create_directories(dir);
    const auto victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    const auto graph = "av://lavfi:anullsrc,ametadata=mode=print:file=" + victim.string();
    const auto edl = "edl://%" + std::to_string(graph.size()) + "%" + graph;
    // A list option splits its text at ":" unless the colon is escaped.
    std::string listed;
    for (char c : graph)
        listed += c == ':' ? std::string("\\:") : std::string(1, c);
    // The same graph in a local EDL file: libmpv itself refuses it from a file.
    const auto edl_file = dir / "graph.edl";
    std::ofstream(edl_file) << "# mpv EDL v0\n%" << graph.size() << "%" << graph << "\n";
    const auto shots = fs::path(
        mpv::get_property(**mpv, "screenshot-directory").value_or(json("")).get<std::string>());
    const auto shot_count = [&] {
        std::error_code ec;
        return fs::exists(shots, ec) ? std::distance(fs::directory_iterator(shots), {}) : 0;
    };
    const auto shots_before = shot_count();

    struct Route {
        std::string what;
        std::function<player::Reply()> send;
    };
    // What passed is given its load (or its failure to load) before the next route.
    const auto loaded = [&](std::size_t from) {
        return p.app.wait_for(
            [](const fixture::EventApp::Seen& s) {
                return s.name == "mpv-event" &&
                       (s.payload["type"] == "file-loaded" || s.payload["type"] == "end-file");
            },
            from);
    };
    const auto refuse = [&](const Route& route, bool loads) {
        const auto from = p.app.count();
        auto reply = route.send();
        EXPECT_FALSE(reply) << route.what << " passed";
        if (reply && loads) {
            EXPECT_GE(loaded(from), 0) << route.what;
        }
    };
    const Route loads[] = {
        {"edl loadfile",
         [&] {
             return player::mpv_command(*p.state, {"loadfile", edl, "replace"});
         }},
        {"edl loadfile async",
         [&] {
             return player::mpv_command_async(*p.state, {"loadfile", edl, "replace"});
         }},
        {"slice loadfile",
         [&] {
             return player::mpv_command(*p.state, {"loadfile", "slice://0@" + graph});
         }},
        {"fd loadfile",
         [&] {
             return player::mpv_command(*p.state, {"loadfile", "fd://99"});
         }},
    };
    for (const auto& route : loads)
        refuse(route, true);
    const Route lists[] = {
        {"sub-files", [&] { return player::mpv_set(*p.state, "sub-files", listed); }},
        {"audio-files", [&] { return player::mpv_set(*p.state, "audio-files", listed); }},
        {"external-files",
         [&] { return player::mpv_set(*p.state, "options/external-files", listed); }},
        {"cover-art-files", [&] { return player::mpv_set(*p.state, "cover-art-files", listed); }},
        {"edl sub-add",
         [&] {
             return player::mpv_command(*p.state, {"sub-add", edl});
         }},
        {"address in another list",
         [&] { return player::mpv_set(*p.state, "glsl-shaders", listed); }},
    };
    for (const auto& route : lists)
        refuse(route, false);

    // A local EDL file passes the gateway; libmpv refuses its graph by the file's origin.
    auto from = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", edl_file.string(), "replace"}));
    ASSERT_GE(p.app.wait_mpv("end-file", from), 0);

    // A video played for a while opens whatever the lists hold and shows frames to shoot.
    from = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", fixture::video_mp4().string()}));
    ASSERT_GE(p.app.wait_mpv("playback-restart", from), 0);
    const auto played_until = [&](double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mpv::get_property(**mpv, "time-pos").value_or(json(0)).get<double>() < seconds &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    played_until(0.5); // a frame is on show
    const Route frames[] = {
        {"video+each-frame",
         [&] {
             return player::mpv_command(*p.state, {"screenshot", "video+each-frame"});
         }},
        {"each-frame async",
         [&] {
             return player::mpv_command_async(*p.state, {"screenshot", "each-frame"});
         }},
    };
    for (const auto& route : frames)
        refuse(route, false);
    played_until(2.0);
    from = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));
    ASSERT_GE(p.app.wait_mpv("end-file", from), 0);

    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_EQ(shot_count(), shots_before) << "screenshots written to " << shots;
    for (const char* list : {"sub-files", "audio-files", "external-files", "cover-art-files"})
        EXPECT_EQ(mpv::get_property(**mpv, list).value_or(nullptr), json::array()) << list;
}

// A prepared load with its flattened list file read back: the args with the file's place
// marked, and the entries the engine is handed.
struct PreparedRead {
    player::Args args;
    std::vector<std::string> entries;
    bool cut = false;
};
PreparedRead read_prepared(const player::Args& load) {
    namespace fs = std::filesystem;
    const auto lists_dir = fixture::home() / "prepared-lists";
    auto prepared = player::prepare_load(load, lists_dir);
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared)
        return {};
    PreparedRead read{prepared->args, {}, prepared->list_cut};
    for (auto& arg : read.args) {
        if (fs::path(arg).parent_path() != lists_dir)
            continue;
        std::ifstream in(arg);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "#EXTM3U");
        while (std::getline(in, line))
            read.entries.push_back(line);
        arg = "<list>";
    }
    return read;
}

// A folder load is its visible media: the engine's own listing would put every file in the
// playlist, private ones (a key, a shell file) and hidden ones included.
TEST(Gateway, FolderLoadsAreTheirVisibleMedia) {
    namespace fs = std::filesystem;
    const auto dir = fixture::home() / "folder-plan";
    fs::create_directories(dir / "sub.mp4");
    for (const char* name :
         {"b.mkv", "a.mp3", "10.mp4", "2.mp4", ".hidden.mp4", "id_ed25519", "config", "notes.txt"})
        std::ofstream(dir / name) << "x";
    fs::create_symlink("/etc/passwd", dir / "link.mp4");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    const auto at = [&](const char* name) { return (dir / name).string(); };
    const std::vector<std::string> media{at("2.mp4"), at("10.mp4"), at("a.mp3"), at("b.mkv")};

    auto plan = read_prepared({"loadfile", dir.string(), "append-play"});
    EXPECT_EQ(plan.args, (player::Args{"loadfile", "<list>", "append-play"}));
    EXPECT_EQ(plan.entries, media);
    EXPECT_FALSE(plan.cut);
    // As a file:// address, behind a prefix, with the live options kept.
    const std::string opts(player::kLiveLoadOptions);
    plan = read_prepared({"no-osd", "loadfile", "file://" + dir.string(), "replace", opts});
    EXPECT_EQ(plan.args, (player::Args{"no-osd", "loadfile", "<list>", "replace", opts}));
    EXPECT_EQ(plan.entries, media);

    // Nothing to play; a file and a stream stay as they are.
    fs::create_directories(dir / "empty");
    std::ofstream(dir / "empty" / ".x.mp4") << "x";
    i18n::ui_language = 1;
    EXPECT_EQ(player::prepare_load({"loadfile", (dir / "empty").string()}, {}).error(),
              "There is nothing to play");
    i18n::ui_language = 0;
    for (const player::Args& same :
         {player::Args{"loadfile", at("a.mp3"), "replace"},
          player::Args{"loadfile", "https://example.test/a"}, player::Args{"stop"}})
        EXPECT_EQ(player::prepare_load(same, {}).value().args, same);
}

// A list file is read here and only its allowed entries are handed on: the engine itself would
// open wrapper and descriptor addresses, FIFOs, devices and folders from it. A nested list is
// expanded in place under the same rules; missing files are left out.
TEST(Gateway, ListLoadsAreTheirAllowedEntries) {
    namespace fs = std::filesystem;
    const auto dir = fixture::home() / "list-plan";
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "a.mp3") << "x";
    std::ofstream(dir / "sub" / "b.mkv") << "x";
    std::ofstream(dir / "inner.m3u") << "sub/b.mkv\nmemory://#EXTM3U\n/dev/zero\n";
    std::ofstream(dir / "hls.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n";
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    std::ofstream(dir / "list.m3u") << "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,A\na.mp3\r\nsub/b.mkv\n"
                                       "/nowhere/missing.mp4\nhttps://example.test/stream\n"
                                       "memory://#EXTM3U\nhex://23455854\nedl://a.mp3,0,10\n"
                                       "null://\nmf:///tmp/*.png\nav://lavfi:anullsrc\n"
                                       "lavfi://sine\nfd://3\npipe.mp3\n/dev/zero\nfolder\n"
                                       "inner.m3u\nunix:///tmp/s\nhls.m3u8\n";
    const auto at = [&](const char* name) { return (dir / name).string(); };
    auto plan = read_prepared({"loadfile", at("list.m3u"), "replace"});
    EXPECT_EQ(plan.args, (player::Args{"loadfile", "<list>", "replace"}));
    const std::vector<std::string> expected{at("a.mp3"), at("sub/b.mkv"),
                                            "https://example.test/stream", at("sub/b.mkv"),
                                            at("hls.m3u8")};
    EXPECT_EQ(plan.entries, expected);
    EXPECT_FALSE(plan.cut);

    // A PLS list, and an M3U list under another name known by its first line.
    std::ofstream(dir / "list.pls") << "[playlist]\nFile1=a.mp3\nTitle1=A\nFile2=memory://x\n"
                                       "NumberOfEntries=2\n";
    std::ofstream(dir / "tracks.txt") << "#EXTM3U\nnull://\na.mp3\n";
    for (const char* list : {"list.pls", "tracks.txt"}) {
        plan = read_prepared({"loadfile", at(list)});
        EXPECT_EQ(plan.args, (player::Args{"loadfile", "<list>"})) << list;
        EXPECT_EQ(plan.entries, std::vector<std::string>{at("a.mp3")}) << list;
    }
    // An HLS playlist is a stream; a list of refused entries leaves nothing to play.
    const player::Args hls{"loadfile", at("hls.m3u8")};
    EXPECT_EQ(player::prepare_load(hls, {}).value().args, hls);
    std::ofstream(dir / "bad.m3u") << "memory://#EXTM3U\nfolder\n";
    i18n::ui_language = 1;
    EXPECT_EQ(player::prepare_load({"loadfile", at("bad.m3u")}, {}).error(),
              "There is nothing to play");
    i18n::ui_language = 0;
}

// The file names of the engine's playlist.
std::vector<std::string> playlist_names(const mpv::MpvInstance& mpv) {
    const auto playlist = mpv::get_property(mpv, "playlist");
    EXPECT_TRUE(playlist);
    std::vector<std::string> names;
    for (const auto& entry : playlist.value_or(nlohmann::json::array()))
        names.push_back(entry.value("filename", ""));
    return names;
}

// Loaded through the gateway, the folder's playlist holds only its media; what the engine loads
// is recorded as a file the user opened, beside which a found subtitle may be saved.
TEST(GatewayOnLibmpv, AFolderLoadListsOnlyItsMedia) {
    namespace fs = std::filesystem;
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();
    const auto dir = fixture::home() / ".ssh-like";
    fs::create_directories(dir);
    fs::copy_file(fixture::tone_mp3(1), dir / "a.mp3", fs::copy_options::overwrite_existing);
    fs::copy_file(fixture::video_mp4(), dir / ".b.mp4", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    std::ofstream(dir / "config") << "Host *\n";
    EXPECT_FALSE(p.app.opened_files().holds((dir / "a.mp3").string()));

    const auto from = p.app.count();
    auto reply = player::mpv_command(*p.state, {"loadfile", dir.string(), "replace"});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    EXPECT_EQ(playlist_names(**mpv), std::vector<std::string>{(dir / "a.mp3").string()});
    EXPECT_TRUE(p.app.opened_files().holds((dir / "a.mp3").string()));
    EXPECT_FALSE(p.app.opened_files().holds((dir / "id_ed25519").string()));
    ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));
}

// A song named in Latin-1 ("café") and one in a Latin-1 folder: scanned into the library,
// carried through JSON as the page holds them, and played from that text by the engine. Their
// URI form is checked as the path it names: a FIFO so named is still refused.
TEST(GatewayOnLibmpv, SongsWhoseNamesAreNotUtf8AreScannedAndPlayed) {
    namespace fs = std::filesystem;
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();
    const auto dir = fixture::home() / "latin1";
    fs::create_directories(dir / "Caf\xE9");
    const auto tone = fixture::tone_mp3(1);
    fs::copy_file(tone, dir / "caf\xE9.mp3", fs::copy_options::overwrite_existing);
    fs::copy_file(tone, dir / "Caf\xE9" / "in.mp3", fs::copy_options::overwrite_existing);
    if (!p.app.state<music::MusicState>())
        p.app.states().manage(std::make_shared<music::MusicState>(fixture::data_dir() / "music"));
    const auto snapshot = music::scan_folders(p.app, {dir.string()}, music::ScanConfig{2});
    const auto page = nlohmann::json::parse(music::snapshot_text(*snapshot));
    ASSERT_EQ(page["songs"].size(), 2u);
    std::vector<std::string> played;
    for (const auto& song : page["songs"]) {
        const std::string path = song["path"];
        EXPECT_FALSE(p.app.opened_files().holds(path));
        const auto from = p.app.count();
        auto reply = player::mpv_command(*p.state, {"loadfile", path, "replace"});
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0) << path;
        EXPECT_EQ(mpv::get_property(**mpv, "path").value_or(nullptr), path);
        const auto duration = mpv::get_property(**mpv, "duration").value_or(0.0);
        EXPECT_GT(duration.get<double>(), 0.5) << path;
        EXPECT_TRUE(p.app.opened_files().holds(path));
        played.push_back(uri::local_path(path));
    }
    std::sort(played.begin(), played.end());
    EXPECT_EQ(played, (std::vector<std::string>{(dir / "Caf\xE9" / "in.mp3").string(),
                                                (dir / "caf\xE9.mp3").string()}));

    // A folder load hands the engine the same form.
    const auto from = p.app.count();
    ASSERT_TRUE(player::mpv_command(*p.state, {"loadfile", dir.string(), "replace"}));
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    EXPECT_EQ(playlist_names(**mpv),
              std::vector<std::string>{uri::path_text((dir / "caf\xE9.mp3").native())});
    ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));

    ASSERT_EQ(::mkfifo((dir / "pipe\xE9.mp3").c_str(), 0600), 0);
    const auto fifo = uri::path_text((dir / "pipe\xE9.mp3").native());
    const auto refused = player::check_command_allowed({"loadfile", fifo});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "command loadfile is not allowed");
    EXPECT_FALSE(p.app.opened_files().holds(uri::path_text((dir / "other\xE9.mp3").native())));
}

// Through the gateway, a list's refused entries never reach the engine's playlist, and its FIFO
// is never opened.
TEST(GatewayOnLibmpv, AListLoadHandsTheEngineOnlyItsAllowedEntries) {
    namespace fs = std::filesystem;
    auto& p = fixture::real_player();
    auto mpv = player::with_mpv(*p.state);
    ASSERT_TRUE(mpv) << mpv.error();
    const auto dir = fixture::home() / "list-load";
    fs::create_directories(dir);
    const auto tone = fixture::tone_mp3(1);
    const auto fifo = dir / "pipe.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir / "list.m3u")
        << "#EXTM3U\nmemory://#EXTM3U\nhex://23455854\n"
           "edl://"
        << tone.string() << ",0,1\nnull://\nmf://" << dir.string() << "/*.png\n"
        << fifo.string() << "\n"
        << tone.string() << "\n";
    const auto from = p.app.count();
    auto reply = player::mpv_command(*p.state, {"loadfile", (dir / "list.m3u").string()});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_GE(p.app.wait_mpv("file-loaded", from), 0);
    EXPECT_EQ(playlist_names(**mpv), std::vector<std::string>{tone.string()});
    // No reader holds the FIFO: a writer that will not wait finds none.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(writer, -1);
    if (writer >= 0)
        ::close(writer);
    ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));
}

// While the engine's start is held, settings, observed properties and filter commands are
// kept without loading it, and the engine it then starts has them, in the order they came,
// before any command that needs an answer reaches it. A refused setting is never kept.
TEST(GatewayOnLibmpv, WhatComesBeforeAHeldStartIsAppliedOnceTheEngineExists) {
    using namespace std::chrono_literals;
    // The engine's event thread outlives the test and the program's static objects: what it
    // reaches is never destroyed.
    static auto& app = *new fixture::EventApp;
    static auto& state =
        *new std::shared_ptr<player::PlayerState>(std::make_shared<player::PlayerState>());
    static std::atomic<int> starts{0};
    state->defer_start([] {
        ++starts;
        ASSERT_TRUE(player::start(app, state, fixture::null_output_config()));
    });

    EXPECT_TRUE(player::mpv_set(*state, "volume", 37));
    EXPECT_TRUE(player::mpv_set(*state, "volume", 41));
    EXPECT_TRUE(player::mpv_set(*state, "sub-scale", 1.5));
    EXPECT_TRUE(player::mpv_observe(*state, {"volume", "sub-scale"}));
    const std::string normalizer = "@norm:dynaudnorm=f=250:g=15:o=0.01";
    EXPECT_TRUE(player::mpv_command(*state, {"af", "add", normalizer}));
    EXPECT_TRUE(player::mpv_command(*state, {"af", "remove", "@norm"}));
    EXPECT_TRUE(player::mpv_command(*state, {"af", "add", normalizer}));
    EXPECT_FALSE(player::mpv_set(*state, "script-opts", "a=b"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts.load(), 0) << "a setting loaded the engine";
    EXPECT_EQ(app.count(), 0u);

    auto volume = player::mpv_get(*state, "volume");
    ASSERT_TRUE(volume) << volume.error();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(*volume, 41.0);
    EXPECT_EQ(player::mpv_get(*state, "sub-scale").value_or(nullptr), 1.5);
    EXPECT_EQ(player::mpv_get(*state, "script-opts").value_or(nullptr), nlohmann::json::object());
    const auto filters = player::mpv_get(*state, "af");
    ASSERT_TRUE(filters) << filters.error();
    ASSERT_EQ(filters->size(), 1u) << filters->dump();
    EXPECT_EQ((*filters)[0]["label"], "norm") << filters->dump();
    // The observed properties report their values as soon as the engine runs.
    EXPECT_GE(app.wait_for([](const fixture::EventApp::Seen& seen) {
        return seen.name == "mpv-event" && seen.payload["type"] == "property-change" &&
               seen.payload["name"] == "sub-scale";
    }),
              0);
}

// What the page's screens set, with the values they send, passes the table and the engine.
TEST(GatewayOnLibmpv, ThePagesSettingsPass) {
    using nlohmann::json;
    auto& p = fixture::real_player();
    ASSERT_TRUE(player::with_mpv(*p.state));
    const std::pair<const char*, json> sets[] = {
        {"pause", true},
        {"pause", false},
        {"mute", false},
        {"volume", 100},
        {"speed", 1.25},
        {"sid", "auto"},
        {"aid", "auto"},
        {"secondary-sid", "no"},
        {"sub-delay", -0.5},
        {"audio-delay", 0.3},
        {"sub-speed", 1.0427},
        {"sub-scale", 1.5},
        {"sub-visibility", true},
        {"sub-margin-y", 36},
        {"sub-auto", "fuzzy"},
        {"sub-auto", "no"},
        {"sub-codepage", "utf-8"},
        {"sub-codepage", "shift_jis"},
        {"sub-codepage", "gb18030"},
        {"sub-codepage", "big5"},
        {"sub-codepage", "cp1252"},
        {"sub-codepage", "cp949"},
        {"sub-font", "Malgun Gothic"},
        {"sub-color", "#FFFFFF"},
        {"sub-back-color", "#A0000000"},
        {"sub-border-color", "#000000"},
        {"sub-bold", true},
        {"sub-border-size", 3},
        {"sub-shadow-offset", 1},
        {"sub-pos", 100},
        {"sub-ass-override", "scale"},
        {"sub-ass-override", "force"},
        {"ab-loop-a", 1.5},
        {"ab-loop-b", "no"},
        {"ab-loop-a", "no"},
        {"loop-file", "inf"},
        {"loop-file", "no"},
        {"replaygain", "album"},
        {"replaygain", "no"},
        {"prefetch-playlist", true},
        {"prefetch-playlist", false},
        {"audio-pitch-correction", true},
        {"hwdec", "no"},
        {"hwdec", "auto-safe"},
        {"audio-device", "auto"},
        {"video-aspect-override", "64:27"},
        {"video-aspect-override", "2.35"},
        {"video-aspect-override", "no"},
        {"panscan", 1},
        {"panscan", 0},
        {"video-zoom", 0.585},
        {"video-zoom", 0},
        {"video-pan-x", -0.25},
        {"video-pan-y", 0},
        {"video-rotate", 270},
        {"video-rotate", 0},
        {"deinterlace", "yes"},
        {"deinterlace", "no"},
        {"brightness", 10},
        {"contrast", -5},
        {"saturation", 0},
        {"gamma", 3},
        {"hue", 0},
        {"video-margin-ratio-bottom", 0.25},
        {"video-margin-ratio-bottom", 0},
    };
    for (const auto& [name, value] : sets) {
        auto r = player::mpv_set(*p.state, name, value);
        EXPECT_TRUE(r) << name << " = " << value.dump() << ": " << r.error();
    }
}
