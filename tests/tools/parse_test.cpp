// The tools' readers of outside text: checksum lists, version output, the weekly rule and
// the executable check.
#include <limits>

#include "online/ytdl_answer.hpp"
#include "tests/tools/fixture.hpp"

namespace {

using namespace toolfix;

const std::string kDigest(64, 'a');
const std::string kOther = std::string(63, 'b') + "c";

TEST(YtdlpChecksumList, FindsTheLinuxBuildsLine) {
    const std::string upper(64, 'A');
    struct Case {
        std::string list;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {kDigest + "  yt-dlp_linux\n", kDigest},
        {kDigest + " *yt-dlp_linux\n", kDigest},
        {kDigest + " **yt-dlp_linux\r\n", kDigest},
        {upper + "  yt-dlp_linux\n", kDigest},
        {kDigest + "  yt-dlp_linux.sig\n", std::nullopt},
        {kDigest + "  YT-DLP_LINUX\n", std::nullopt},
        {kDigest + "  yt-dlp_linux.zip\n", std::nullopt},
        {kDigest + "\n", std::nullopt},
        {std::string(63, 'a') + "g  yt-dlp_linux\n" + kOther + "  yt-dlp_linux\n", kOther},
        {std::string(65, 'a') + "  yt-dlp_linux\n", std::nullopt},
        {kOther + "  yt-dlp\n" + kDigest + "  yt-dlp_linux", kDigest},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ytdlp::ytdlp_expected_sha256(c.list), c.expected) << c.list;
}

TEST(DenoChecksum, TakesTheFirstRunOfExactly64HexDigits) {
    const std::string upper(64, 'D');
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"SHA256 " + upper + " ./deno-x86_64-unknown-linux-gnu.zip\n", std::string(64, 'd')},
        {kDigest + "  deno.zip", kDigest},
        {std::string(128, 'a'), std::nullopt},
        {std::string(63, 'a') + "g", std::nullopt},
        {"<html>Not Found</html>", std::nullopt},
        {std::string(63, 'a') + " " + kOther, kOther},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deno::parse_deno_checksum(c.text), c.expected) << c.text;
}

TEST(ToolVersion, ReadsEachToolsOutput) {
    struct Case {
        bool deno;
        std::string out;
        int exit;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {false, "2025.06.30\r\n", 0, "2025.06.30"},
        {false, std::string(63, '1') + "\n", 0, std::string(63, '1')},
        {false, std::string(64, '1'), 0, std::nullopt},
        {false, "  \n", 0, std::nullopt},
        {false, "2025.06.30\n", 1, std::nullopt},
        {true, "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\nv8 13.0\n", 0, "2.1.4"},
        {true, "deno 2.1.4\r\n", 0, "2.1.4"},
        {true, "Deno 2.1.4\n", 0, std::nullopt},
        {true, "deno " + std::string(31, '9'), 0, std::string(31, '9')},
        {true, "deno " + std::string(32, '9'), 0, std::nullopt},
        {true, "deno \n", 0, std::nullopt},
        {true, "deno 2.1.4\n", 1, std::nullopt},
        {true, "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        ytdlp::VersionOutput out{c.exit, c.out};
        auto got = c.deno ? deno::read_version(out) : ytdlp::read_version(out);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::optional<std::string>(), c.version)
            << c.out;
    }
}

TEST(WeeklyRule, AsksAgainAfterSevenDaysOrWithoutAVersion) {
    const std::int64_t now = 1'750'000'000'000;
    struct Case {
        std::string version;
        std::int64_t checked;
        bool recheck;
    };
    const std::vector<Case> cases = {
        {"1", now - 604'799'999, false},
        {"1", now - 604'800'000, true},
        {"1", now + 86'400'000, false},
        {"", now, true},
        {"1", 0, true},
        // a tampered time far in the past is due, not wrapped round into the future
        {"1", std::numeric_limits<std::int64_t>::min(), true},
        {"1", std::numeric_limits<std::int64_t>::min() + 1, true},
        {"1", std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ytdlp::needs_recheck({c.version, c.checked}, now), c.recheck)
            << c.version << " " << c.checked;
}

TEST(ExecutableCheck, WantsTheElfMagicAndTheMinimum) {
    auto elf = [](std::size_t n) {
        return std::string("\x7f"
                           "ELF",
                           4) +
               std::string(n - 4, '\0');
    };
    EXPECT_FALSE(ytdlp::is_executable(elf(999'999), ytdlp::kMinSize));
    EXPECT_TRUE(ytdlp::is_executable(elf(1'000'000), ytdlp::kMinSize));
    EXPECT_FALSE(ytdlp::is_executable(elf(4'999'999), deno::kMinSize));
    EXPECT_TRUE(ytdlp::is_executable(elf(5'000'000), deno::kMinSize));
    EXPECT_FALSE(ytdlp::is_executable("MZ" + std::string(1'000'000, '\0'), ytdlp::kMinSize));
}

TEST(DenoArchive, TakesOnlyTheRootEntryWithinItsCap) {
    auto tool = deno_tool();
    auto got = deno::extract_deno_exe(zip_of("deno", tool));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, tool);
    EXPECT_EQ(deno::extract_deno_exe(zip_of("deno-x86_64/deno", tool)).error(),
              "deno isn't in the archive");
    EXPECT_TRUE(
        deno::extract_deno_exe("not a zip").error().starts_with("The archive is invalid: "));
    auto big = deno::extract_deno_exe(with_stated_size(zip_of("deno", "small"), 600u << 20));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("Couldn't extract the archive: ")) << big.error();
}

} // namespace

// What yt-dlp answers reaches the engine only when every address in it is a web address:
// formats, fragments and their base, the DASH init fragment the hook never checks, subtitles.
TEST(YtdlAnswer, EveryAddressMustBeAWebAddress) {
    struct Case {
        const char* answer;
        bool passes;
    };
    const Case cases[] = {
        {R"({"url":"https://cdn.test/v.mp4","protocol":"https"})", true},
        {R"({"url":"HTTP://cdn.test/v.mp4"})", true},
        {R"({"requested_formats":[{"url":"https://a.test/v"},{"url":"http://a.test/a"}]})", true},
        {R"({"fragment_base_url":"https://a.test/","fragments":[{"path":"sq/0"},{"path":"sq/1",
            "duration":4}]})",
         true},
        {R"({"_type":"playlist","entries":[{"url":"dQw4w9WgXcQ","ie_key":"Youtube"},
            {"url":"https://a.test/b"}]})",
         true},
        {R"({"title":"file:///etc/passwd","description":"fdclose://3"})", true},
        // The DASH init fragment, as a descriptor to close and as a local file.
        {R"({"protocol":"http_dash_segments","fragments":[{"url":"fdclose://4"},
            {"url":"https://a.test/1","duration":4}]})",
         false},
        {R"({"requested_formats":[{"fragments":[{"url":"file:///home/u/.ssh/id_ed25519"},
            {"url":"https://a.test/1","duration":4}]}]})",
         false},
        {R"({"fragment_base_url":"https://a.test/","fragments":[{"path":"fdclose://4"}]})", false},
        {R"({"fragment_base_url":"file:///etc/","fragments":[{"path":"passwd"}]})", false},
        {R"({"fragments":[{"url":"sq/0"}]})", false},
        {R"({"url":"file:///etc/passwd"})", false},
        {R"({"url":"etc/passwd"})", false},
        {R"({"url":"/etc/passwd"})", false},
        {R"({"url":"memory://#EXTM3U"})", false},
        {R"({"formats":[{"url":"https://a.test/v"},{"url":"edl://x"}]})", false},
        {R"({"manifest_url":"file:///tmp/a.mpd"})", false},
        {R"({"requested_subtitles":{"en":{"url":"file:///etc/shadow","ext":"vtt"}}})", false},
        {R"({"subtitles":{"en":[{"url":"https://a.test/s.vtt"},{"url":"data:,x"}]}})", false},
        {R"({"entries":[{"url":"/etc/passwd"}]})", false},
        {R"({"entries":[[{"url":"file:///etc/passwd"}]]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(!ytdl_answer::refusal(nlohmann::json::parse(c.answer)), c.passes);
    }
    EXPECT_EQ(ytdl_answer::refusal(nlohmann::json::parse(R"({"url":"fdclose://4"})")),
              "its url \"fdclose://4\" is not a web address");
    // A deep answer is walked without the call stack.
    std::string deep = R"({"url":"file:///x"})";
    for (int i = 0; i < 20000; ++i)
        deep = "[" + deep + "]";
    EXPECT_TRUE(ytdl_answer::refusal(nlohmann::json::parse(deep)));
}
