#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "player/gateway.hpp"
#include "player/lists.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ListCase {
    std::string name;
    std::function<fs::path(const fs::path& dir, const fs::path& song)> make;
    bool cut;
};

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Lists that never end in the engine's own expansion, opened the way the page opens a list:
// the song plays, the engine's list holds what the file names and no more, and the engine
// answers. Before, the engine kept expanding (or stepping) and the song never played.
TEST(PlayerLists, EndlessAndHugeListsPlayTheirSong) {
    auto& p = fixture::real_player();
    const auto song = fixture::tone_mp3(5);
    const auto dir = fixture::home() / "lists";
    fs::create_directories(dir);
    const std::vector<ListCase> cases = {
        {"m3u naming itself",
         [](const fs::path& d, const fs::path& s) {
             write(d / "self.m3u", "self.m3u\n" + s.string() + "\n");
             return d / "self.m3u";
         },
         true},
        {"pls naming itself",
         [](const fs::path& d, const fs::path& s) {
             write(d / "self.pls",
                   "[playlist]\nFile1=self.pls\nFile2=" + s.string() + "\nNumberOfEntries=2\n");
             return d / "self.pls";
         },
         true},
        {"two lists naming each other",
         [](const fs::path& d, const fs::path& s) {
             write(d / "a.m3u", "#EXTM3U\nb.m3u\n");
             write(d / "b.m3u", "a.m3u\n" + s.string() + "\n");
             return d / "a.m3u";
         },
         true},
        {"a list hidden behind a media name",
         [](const fs::path& d, const fs::path& s) {
             write(d / "loop.mp3", "#EXTM3U\nloop.mp3\n" + s.string() + "\n");
             return d / "loop.mp3";
         },
         true},
        {"a million missing entries",
         [](const fs::path& d, const fs::path& s) {
             std::string text = s.string() + "\n";
             for (int i = 0; i < 1'000'000; ++i)
                 text += fmt::format("m{}.mp3\n", i);
             write(d / "million.m3u", text);
             return d / "million.m3u";
         },
         true},
        {"a plain list",
         [](const fs::path& d, const fs::path& s) {
             write(d / "plain.m3u", "#EXTM3U\n#EXTINF:5,tone\n" + s.filename().string() + "\n");
             fs::copy_file(s, d / s.filename(), fs::copy_options::overwrite_existing);
             return d / "plain.m3u";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = c.make(dir, song);
        const auto from = p.app.count();
        auto answer = player::mpv_command(*p.state, {"loadfile", list.string(), "replace"});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->value("list_cut", false), c.cut);
        const auto loaded = p.app.wait_mpv("file-loaded", from);
        ASSERT_GE(loaded, 0) << "the song never loaded";
        auto mpv = player::with_mpv(*p.state);
        ASSERT_TRUE(mpv);
        auto path = mpv::get_property(**mpv, "path");
        ASSERT_TRUE(path);
        EXPECT_EQ(fs::path(path->get<std::string>()).filename(), song.filename());
        auto count = mpv::get_property(**mpv, "playlist-count");
        ASSERT_TRUE(count);
        EXPECT_EQ(count->get<int>(), 1);
        // A handful of events for the load, not one per entry.
        EXPECT_LT(static_cast<std::size_t>(loaded) - from, 50u);
        ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));
    }
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string with_base(std::string text, const std::string& base) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at))
        text.replace(at, 2, base);
    return text;
}

std::string long_list() {
    std::string text = "#EXTM3U\n{}/song.mp3\n";
    for (std::size_t i = 0; i < player::lists::kMaxEntries + 2'000; ++i)
        text += fmt::format("{{}}/missing/{}.mp3\n", i);
    return text;
}

struct RemoteCase {
    std::string name;
    std::string opened;                                     // the path of the list the page opens
    std::vector<std::pair<std::string, std::string>> lists; // path, text ("{}" is the server)
};

// Lists from a server that lead back to themselves, or run past the entry bound, are expanded
// by the engine itself, since what an address holds is only known once it is read: the song
// plays, each list is asked for a bounded number of times, the engine is not left with the
// missing entries, and the page gets a handful of events. Before, the engine kept asking for
// the list (or stepped through the missing entries) and the song never played.
TEST(PlayerLists, RemoteListsLeadingBackPlayTheirSong) {
    auto& p = fixture::real_player();
    testnet::Server server;
    const auto song = file_bytes(fixture::tone_mp3(5));
    server.ranged("/song.mp3", song).ranged("/rel/song.mp3", song);
    const auto base = server.url("");
    const std::vector<RemoteCase> cases = {
        {"m3u naming itself", "/self.m3u", {{"/self.m3u", "#EXTM3U\n{}/self.m3u\n{}/song.mp3\n"}}},
        {"m3u naming itself by a relative name",
         "/rel/self.m3u",
         {{"/rel/self.m3u", "self.m3u\nsong.mp3\n"}}},
        {"pls naming only itself and a song",
         "/self.pls",
         {{"/self.pls", "[playlist]\nFile1={}/self.pls\nFile2={}/song.mp3\nNumberOfEntries=2\n"}}},
        {"two lists naming each other",
         "/a.m3u",
         {{"/a.m3u", "#EXTM3U\n{}/b.m3u\n"}, {"/b.m3u", "#EXTM3U\n{}/a.m3u\n{}/song.mp3\n"}}},
        {"a list past the entry bound", "/long.m3u", {{"/long.m3u", long_list()}}},
    };
    // Lists that never repeat an address: each names the next, then the song.
    server.handle(
        R"(/deep/(\d+)\.m3u)", [base](const httplib::Request& req, httplib::Response& res) {
            const auto next = std::stoi(req.matches[1]) + 1;
            res.set_content(fmt::format("#EXTM3U\n{}/deep/{}.m3u\n{}/song.mp3\n", base, next, base),
                            "audio/x-mpegurl");
        });
    auto cases_with_deep = cases;
    cases_with_deep.push_back({"lists nesting without end", "/deep/1.m3u", {}});
    for (const auto& c : cases_with_deep) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, text] : c.lists)
            server.text(path, with_base(text, base),
                        path.ends_with(".pls") ? "audio/x-scpls" : "audio/x-mpegurl");
        const auto from = p.app.count();
        auto answer = player::mpv_command(*p.state, {"loadfile", server.url(c.opened), "replace"});
        ASSERT_TRUE(answer) << answer.error();
        const auto loaded = p.app.wait_mpv("file-loaded", from);
        ASSERT_GE(loaded, 0) << "the song never loaded";
        auto mpv = player::with_mpv(*p.state);
        ASSERT_TRUE(mpv);
        auto path = mpv::get_property(**mpv, "path");
        ASSERT_TRUE(path && path->is_string());
        EXPECT_TRUE(path->get<std::string>().ends_with("/song.mp3")) << *path;
        for (const auto& [list, text] : c.lists)
            EXPECT_LE(server.hits(list), static_cast<std::size_t>(player::lists::kMaxDepth + 1))
                << list;
        // The engine starts opening an expansion's first entry before it can be taken out: one
        // list past the depth bound may be asked for.
        const auto seen = server.seen();
        EXPECT_LE(
            std::ranges::count_if(seen, [](const auto& s) { return s.path.starts_with("/deep/"); }),
            player::lists::kMaxDepth + 2);
        auto count = mpv::get_property(**mpv, "playlist-count");
        ASSERT_TRUE(count);
        // What is left is songs the lists named: one per list down to the depth bound.
        EXPECT_LE(count->get<int>(), c.lists.empty() ? player::lists::kMaxDepth + 1 : 2);
        EXPECT_LT(static_cast<std::size_t>(loaded) - from, 80u);
        ASSERT_TRUE(player::mpv_command(*p.state, {"stop"}));
    }
}

// Nesting deeper than the bound stops there: the song at the bottom is left out, the one at
// the top plays, and the answer says the list was cut.
TEST(PlayerLists, DeepNestingStopsAtTheBound) {
    const auto dir = fixture::home() / "deep";
    fs::create_directories(dir);
    const auto song = fixture::tone_mp3(5);
    for (int level = 1; level <= player::lists::kMaxDepth + 1; ++level)
        write(dir / fmt::format("{}.m3u", level),
              level <= player::lists::kMaxDepth
                  ? fmt::format("{}\n{}.m3u\n", song.string(), level + 1)
                  : song.string() + "\n");
    const auto flat = player::lists::expand((dir / "1.m3u").string());
    ASSERT_TRUE(flat && *flat);
    EXPECT_TRUE((*flat)->cut);
    EXPECT_EQ((*flat)->entries.size(), static_cast<std::size_t>(player::lists::kMaxDepth));
}

// An HLS playlist on disk is one stream for the engine's demuxer: it is handed over as it is,
// alone or inside a list, never split into its segments.
TEST(PlayerLists, HlsPlaylistsStayWhole) {
    const auto dir = fixture::home() / "hls";
    fs::create_directories(dir);
    write(dir / "index.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                              "seg0.ts\n#EXT-X-ENDLIST\n");
    write(dir / "seg0.ts", "x");
    write(dir / "outer.m3u", "index.m3u8\n");
    EXPECT_FALSE(player::lists::expand((dir / "index.m3u8").string()));
    const auto outer = player::lists::expand((dir / "outer.m3u").string());
    ASSERT_TRUE(outer && *outer);
    EXPECT_EQ((*outer)->entries, std::vector<std::string>{(dir / "index.m3u8").string()});
    EXPECT_FALSE((*outer)->cut);
}

// A folder is flattened like a list: past the entry bound its media are left out, and the
// load says it was cut.
TEST(PlayerLists, HugeFoldersStopAtTheEntryBound) {
    const auto dir = fixture::home() / "huge-folder";
    fs::create_directories(dir);
    for (std::size_t i = 0; i <= player::lists::kMaxEntries; ++i)
        write(dir / fmt::format("{:05}.mp3", i), "x");
    const auto flat = player::lists::expand(dir.string());
    ASSERT_TRUE(flat && *flat);
    EXPECT_TRUE((*flat)->cut);
    ASSERT_EQ((*flat)->entries.size(), player::lists::kMaxEntries);
    EXPECT_EQ((*flat)->entries.front(), (dir / "00000.mp3").string());
}

} // namespace
