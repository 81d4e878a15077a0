#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/uri.hpp"

namespace {

bool utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Through a strict JSON writer and reader, as the bridge and the stored documents take it.
std::string through_json(const std::string& text) {
    const auto dumped = nlohmann::json(text).dump(); // throws on bytes that are not UTF-8
    return nlohmann::json::parse(dumped).get<std::string>();
}

TEST(PathText, PathsThatAreNotUtf8ComeBackToTheSameBytesThroughJson) {
    const std::string cases[] = {
        "/m/caf\xE9.mp3",                   // Latin-1 name
        "/m/Caf\xE9/01 Intro.mp3",          // Latin-1 folder, UTF-8 name
        "/m/\xFF%25 #?;&+=\xE9 x.flac",     // escapes and URI delimiters in a name
        "/m/\xC3\xA9\xE9/\xED\xA0\x80.ogg", // a UTF-8 "é" beside Latin-1, a surrogate's bytes
    };
    for (const auto& path : cases) {
        const auto text = uri::path_text(path);
        EXPECT_TRUE(text.starts_with("file:///")) << text;
        EXPECT_TRUE(utf8(text)) << text;
        EXPECT_EQ(uri::local_path(through_json(text)), path) << text;
        const auto name = uri::display_basename(path);
        EXPECT_TRUE(utf8(name)) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
}

TEST(PathText, Utf8PathsStayPlainAndOtherTextPassesThrough) {
    for (std::string path : {"/m/caf\xC3\xA9.mp3", "/m/a%20b.mp3", "relative/x.mp3", "/"}) {
        EXPECT_EQ(uri::path_text(path), path);
        EXPECT_EQ(uri::local_path(path), path);
    }
    EXPECT_EQ(uri::display_basename("/m/caf\xC3\xA9.mp3"), "caf\xC3\xA9.mp3");
    // A URI of a UTF-8 path is no form of ours: each command reads it as before.
    EXPECT_EQ(uri::local_path("file:///m/a%20b.mp3"), "file:///m/a%20b.mp3");
    EXPECT_EQ(uri::local_path("https://example.com/a%E9.mp3"), "https://example.com/a%E9.mp3");
    // GLib refuses an escaped NUL or slash: the text stays as it is and names no file.
    EXPECT_EQ(uri::local_path("file:///m/a%00b"), "file:///m/a%00b");
    EXPECT_EQ(uri::local_path("file:///m/..%2Fetc"), "file:///m/..%2Fetc");
}

TEST(PathText, NamesThatAreNotUtf8AreShownInTheEncodingTheyWereWrittenIn) {
    g_unsetenv("G_FILENAME_ENCODING");
    const std::pair<const char*, const char*> cases[] = {
        {"/m/caf\xE9.mp3", "caf\xC3\xA9.mp3"},                         // Latin-1
        {"/m/\xC7\xD1\xB1\xDB.mp3", "\xED\x95\x9C\xEA\xB8\x80.mp3"},   // "한글" in EUC-KR
        {"/m/M\xFCller \x96 Live", "M\xC3\xBCller \xE2\x80\x93 Live"}, // Windows-1252's dash
    };
    for (const auto& [path, shown] : cases)
        EXPECT_EQ(uri::display_basename(path), shown) << path;
}

TEST(PathText, ARelativePathThatIsNotUtf8IsTakenFromTheWorkingFolder) {
    const auto cwd = std::filesystem::current_path().string();
    const auto text = uri::path_text("caf\xE9.mp3");
    EXPECT_EQ(uri::local_path(through_json(text)), cwd + "/caf\xE9.mp3");
}

TEST(HttpAddress, SchemeInAnyCaseAtTheStartOnly) {
    for (std::string_view yes : {"HTTPS://a", "http://", "Http://x/y"})
        EXPECT_TRUE(uri::is_http_address(yes)) << yes;
    for (std::string_view no : {" http://a", "http:/a", "ftp://a", "", "https:"})
        EXPECT_FALSE(uri::is_http_address(no)) << no;
    EXPECT_EQ(uri::http_rest("hTTps://host/p"), "host/p");
    EXPECT_EQ(uri::http_rest("http://"), "");
    EXPECT_EQ(uri::http_rest("file:///x"), std::nullopt);
}

} // namespace
