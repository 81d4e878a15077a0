// Reading the product page: the newest version and the Linux package's link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/update.hpp"

namespace {

// Relative links are resolved against this page's origin, and absolute ones are accepted only if
// they stay on it.
const std::string kPage = "https://tarnwick.net/programs/quen-player";

// Fixes the running version at 8.5.0, so each `newer` in the tests is a comparison with that.
update::UpdateInfo read(const std::string& page, bool portable = false,
                        const std::string& url = kPage) {
    return update::read_manifest(page, "8.5.0", url, portable);
}

std::string pad(std::size_t n) {
    return std::string(n, ' ');
}

TEST(UpdateManifest, PageCases) {
    // The first key and value take 23 characters and 279 spaces follow, so fileName starts 302
    // characters after filePath. In the next string it starts 602 after. The pairing limit lies
    // between the two.
    const std::string pair300 =
        R"("filePath":"/files/abc")" + pad(300 - 21) + R"("fileName":"Quen-8.6.0-amd64.deb")";
    const std::string pair600 =
        R"("filePath":"/files/abc")" + pad(600 - 21) + R"("fileName":"Quen-8.6.0-amd64.deb")";
    // An empty `latest` means that the page gave no version, and `newer` is then false. An empty
    // `installer` means that no link was accepted.
    struct Case {
        std::string name;
        std::string page;
        std::optional<std::string> latest;
        bool newer;
        std::optional<std::string> installer;
        bool portable = false;
    };
    // Versions compare part by part as numbers: 8.10.0 beats 8.5.0 because 10 is above 5, though
    // as text it would sort lower. A missing part counts as zero, so 8.5 equals 8.5.0. A link
    // counts by the ending of its path, so Setup.DEB?x=1 passes, while q.deb inside a query does
    // not. A filePath needs no such ending when a nearby fileName carries the version. A portable
    // copy learns the version but gets no installer.
    const std::vector<Case> cases = {
        {"softwareVersion with a space", R"({"softwareVersion": "8.6.0"})", "8.6.0", true,
         std::nullopt},
        {"prog-dl-ver", R"(<span class="prog-dl-ver">V8.6.1</span>)", "8.6.1", true, std::nullopt},
        {"marker without a digit, then prog-dl-ver",
         R"("softwareVersion": "none" <b class=prog-dl-ver>8.7</b>)", "8.7", true, std::nullopt},
        {"prog-dl-ver after a digitless softwareVersion",
         R"(<b class=prog-dl-ver>8.7</b> "softwareVersion": "x")", "8.7", true, std::nullopt},
        {"trailing dot", R"("softwareVersion":"9.0.")", "9.0", true, std::nullopt},
        {"8.5 is not newer than 8.5.0", R"("softwareVersion":"8.5")", "8.5", false, std::nullopt},
        {"numbers, not text", R"("softwareVersion":"8.10.0")", "8.10.0", true, std::nullopt},
        {"paired 300 bytes apart", R"("softwareVersion":"8.6.0")" + pair300, "8.6.0", true,
         "https://tarnwick.net/files/abc"},
        {"not paired 600 bytes apart", R"("softwareVersion":"8.6.0")" + pair600, "8.6.0", true,
         std::nullopt},
        {"8.6 is not in 8.6.1",
         R"("softwareVersion":"8.6" "fileName":"Quen-8.6.1-amd64.deb","filePath":"/f/a")", "8.6",
         true, std::nullopt},
        {"8.6 is not in 18.6",
         R"("softwareVersion":"8.6" "fileName":"Quen-18.6-amd64.deb","filePath":"/f/x.bin")", "8.6",
         true, std::nullopt},
        {"escaped slashes", R"("downloadUrl":"https:\/\/tarnwick.net\/setup.deb")", std::nullopt,
         false, "https://tarnwick.net/setup.deb"},
        {"escaped quotes", R"(\"downloadUrl\":\"/a/setup.deb\")", std::nullopt, false,
         "https://tarnwick.net/a/setup.deb"},
        {"http refused", R"("downloadUrl":"http://tarnwick.net/setup.deb")", std::nullopt, false,
         std::nullopt},
        {"other host refused", R"("downloadUrl":"https://tarnwick.net.evil.example/s.deb")",
         std::nullopt, false, std::nullopt},
        {"other port refused", R"(<a href="https://tarnwick.net:8443/s.deb">)", std::nullopt, false,
         std::nullopt},
        {"relative refused", R"(<a href="setup.deb">)", std::nullopt, false, std::nullopt},
        {"space inside refused", R"(<a href="/a b/setup.deb">)", std::nullopt, false, std::nullopt},
        {"upper case with a query", R"(<a href='//tarnwick.net/Setup.DEB?x=1'>)", std::nullopt,
         false, "https://tarnwick.net/Setup.DEB?x=1"},
        {"space after the colon", R"("downloadUrl": "/a/setup.deb")", std::nullopt, false,
         std::nullopt},
        {"an .exe link is passed over",
         R"(<a href="/files/Quen-8.6.0-setup.exe"> <a href="/files/Quen-8.6.0-amd64.deb">)",
         std::nullopt, false, "https://tarnwick.net/files/Quen-8.6.0-amd64.deb"},
        {"&amp; undone", R"(<a href="/get?a=1&amp;f=q.deb">)", std::nullopt, false, std::nullopt},
        {"portable", R"("softwareVersion":"8.6.0" <a href="/q.deb">)", "8.6.0", true, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        auto info = read(c.page, c.portable);
        EXPECT_EQ(info.latest, c.latest) << c.name;
        EXPECT_EQ(info.newer, c.newer) << c.name;
        EXPECT_EQ(info.installer, c.installer) << c.name;
        EXPECT_EQ(info.current, "8.5.0");
    }
}

// With a page served over http, relative links take over its scheme, host and port. An absolute
// http link is refused even on the same origin, as the last check shows with that link alone.
TEST(UpdateManifest, AnHttpOverrideKeepsItsOrigin) {
    const std::string url = "http://127.0.0.1:8123/programs/quen-player";
    EXPECT_EQ(update::site_root(url), "http://127.0.0.1:8123/");
    EXPECT_EQ(update::site_root(kPage), "https://tarnwick.net/");
    auto info =
        read(R"(<a href="/files/q.deb"> <a href="http://127.0.0.1:8123/x.deb">)", false, url);
    EXPECT_EQ(info.installer, "http://127.0.0.1:8123/files/q.deb");
    EXPECT_EQ(read(R"(<a href="http://127.0.0.1:8123/x.deb">)", false, url).installer,
              std::nullopt);
}

TEST(UpdateManifest, VersionsAndLinks) {
    using T = update::Triple;
    // Outer spaces and leading v letters are dropped, and the absent third part becomes 0.
    EXPECT_EQ(update::parse_version(" vV8.6 "), (T{8, 6, 0}));
    EXPECT_EQ(update::parse_version("8.x.3"), (T{8, 0, 3}));
    EXPECT_EQ(update::parse_version("x8"), std::nullopt);
    // A first part that overflows makes the whole version invalid. In a later part, overflow or
    // text counts as 0, as in 8.x.3 above.
    EXPECT_EQ(update::parse_version("99999999999999999999.1"), std::nullopt);
    EXPECT_EQ(update::parse_version("1.99999999999999999999"), (T{1, 0, 0}));
    // Despite the name, the function looks for .deb. Case and a trailing fragment do not matter, a
    // query alone has no path to match, and only the last extension counts.
    EXPECT_TRUE(update::is_exe_link("/a/b.DEB#top"));
    EXPECT_FALSE(update::is_exe_link("?x.deb"));
    EXPECT_FALSE(update::is_exe_link("/a/b.deb.exe"));
    // The third value is skipped for the space after its colon and the fourth for its missing
    // closing quote, which leaves two. The offset is that of the value's first character: in
    // "k":"a" the letter a stands at index 5.
    auto values = update::json_string_values(R"("k":"a" "k":"b" "k": "c" "k":"d)", "k");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], (std::pair<std::size_t, std::string>{5, "a"}));
    EXPECT_EQ(values[1].second, "b");
}

} // namespace
