// The KBOX readers: texts and addresses, live channels, the replay catalogue.
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "base/uri.hpp"
#include "radio/kbox.hpp"
#include "radio/live.hpp"
#include "radio/replay.hpp"

namespace {

using kbox::Json;
using nlohmann::ordered_json;

Json parse(std::string_view text) {
    return Json::parse(text);
}

TEST(KboxText, PercentEncodingBothWays) {
    // The slash is encoded too, and encoding works byte by byte: the two UTF-8 bytes of é become
    // %C3%A9.
    EXPECT_EQ(uri::percent_encode("a b/\xC3\xA9~"), "a%20b%2F%C3%A9~");
    EXPECT_EQ(uri::percent_encode("AZaz09-._~"), "AZaz09-._~");
    // Hex digits count in either case. A malformed %zz and a cut-off %4 stay as they are instead
    // of failing the whole text.
    EXPECT_EQ(kbox::percent_decode("%4A%4a%zz%4"), "JJ%zz%4");
    // A lone 0xFF is not valid UTF-8, so it comes out as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(kbox::percent_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(kbox::percent_decode("a+b"), "a+b");
}

TEST(KboxText, PathSegmentsNeverChangeThePath) {
    // An empty segment, a dot segment or one with a slash would make the request reach another
    // path, so these give no value instead of an encoded one.
    for (std::string_view refused : {"", ".", "..", "a/b", "/", "../x"})
        EXPECT_EQ(kbox::path_segment(refused), std::nullopt) << refused;
    EXPECT_EQ(kbox::path_segment("a b"), "a%20b");
    EXPECT_EQ(kbox::path_segment("..."), "...");
    // The percent sign itself is encoded, so a server that decodes once sees the literal text
    // %2e%2e and not "..".
    EXPECT_EQ(kbox::path_segment("%2e%2e"), "%252e%252e");
}

TEST(KboxText, JsonTextOfEachType) {
    // Numbers become text, with 5.0 keeping its fraction, and strings are trimmed. A blank string
    // counts as absent, just like a missing key or a value of another type.
    const Json o = parse(R"({"i": 12, "n": -3, "f": 1.5, "g": 5.0, "s": "  x  ", "b": "   ",
        "t": true, "z": null, "a": [1], "o": {}})");
    const std::array<std::pair<const char*, std::optional<std::string>>, 11> cases{{
        {"i", "12"},
        {"n", "-3"},
        {"f", "1.5"},
        {"g", "5.0"},
        {"s", "x"},
        {"b", std::nullopt},
        {"t", std::nullopt},
        {"z", std::nullopt},
        {"a", std::nullopt},
        {"o", std::nullopt},
        {"missing", std::nullopt},
    }};
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(kbox::json_text(o, key), expected) << key;
}

TEST(KboxText, YoutubeWatchAddressOfValidIdsOnly) {
    // 64 characters is the longest id accepted; 65 is refused at the end of the test.
    std::string id64(64, 'a');
    EXPECT_EQ(kbox::youtube_watch_url(id64), "https://www.youtube.com/watch?v=" + id64);
    EXPECT_EQ(kbox::youtube_watch_url("dQw4w9WgXcQ-_"),
              "https://www.youtube.com/watch?v=dQw4w9WgXcQ-_");
    // An id such as a&b=c would add a parameter of its own to the watch address, so it is refused
    // rather than encoded.
    for (std::string_view bad : {std::string_view(""), std::string_view("a.b"),
                                 std::string_view("a b"), std::string_view("a&b=c")})
        EXPECT_EQ(kbox::youtube_watch_url(bad), std::nullopt) << bad;
    EXPECT_EQ(kbox::youtube_watch_url(std::string(65, 'a')), std::nullopt);
}

TEST(KboxText, ObjectItemsOfArraysAndKeys) {
    // The items may be the top-level array itself or an array under the given key. Elements that
    // aren't objects are dropped, so two of these four remain.
    EXPECT_EQ(kbox::object_items(parse(R"([{"a":1}, 2, "x", {"b":2}])"), "channels").size(), 2u);
    EXPECT_EQ(kbox::object_items(parse(R"({"channels": [{"a":1}]})"), "channels").size(), 1u);
    EXPECT_TRUE(kbox::object_items(parse(R"({"channels": {"a":1}})"), "channels").empty());
    EXPECT_TRUE(kbox::object_items(parse(R"({"other": [{"a":1}]})"), "channels").empty());
    EXPECT_TRUE(kbox::object_items(parse(R"("text")"), "channels").empty());
}

TEST(KboxText, StreamAddressRules) {
    struct Case {
        const char* id;
        const char* stream;
        std::optional<std::string> expected;
    };
    // A type of exactly "youtube" settles the matter: with a bad or absent videoId the url beside
    // it is not tried. "YouTube" is not that type, so its url is used, trimmed. An rtmp url
    // doesn't count, and then a resolveUrl that is a string, even an empty one, gives a kbox link,
    // provided the id can be a path segment.
    const auto cases = std::to_array<Case>({
        {"1", R"({"type": "youtube", "videoId": "abc"})", "https://www.youtube.com/watch?v=abc"},
        {"1", R"({"type": "youtube", "videoId": "a.b", "url": "http://x"})", std::nullopt},
        {"1", R"({"type": "youtube", "url": "http://x"})", std::nullopt},
        {"1", R"({"type": "YouTube", "url": " https://x/live "})", "https://x/live"},
        {"a b", R"({"url": "rtmp://x", "resolveUrl": ""})", "kbox://channel/a%20b"},
        {"a/b", R"({"resolveUrl": "x"})", std::nullopt},
        {"..", R"({"resolveUrl": "x"})", std::nullopt},
        {"1", R"({"resolveUrl": 5})", std::nullopt},
        {"1", R"("http://x")", std::nullopt},
        {"1", R"({})", std::nullopt},
    });
    for (const auto& c : cases)
        EXPECT_EQ(kbox::channel_stream_url(c.id, parse(c.stream)), c.expected) << c.stream;
}

std::vector<radio::LiveChannel> live(std::string_view answer) {
    return radio::live_channel_list(parse(answer));
}

std::vector<std::uint32_t> numbers(const std::vector<radio::LiveChannel>& channels) {
    std::vector<std::uint32_t> out;
    for (const auto& c : channels)
        out.push_back(c.number);
    return out;
}

// A member without the enclosing braces, ready to be pasted into a larger object.
constexpr const char* kStream = R"("stream": {"url": "http://s"})";

// The text in extra is raw JSON members, and the comma before it is added just when there are
// some. The id is repeated in the name, so "a" is named "na".
std::string channel(std::string_view id, std::string_view extra = "") {
    return fmt::format(R"({{"id": "{}", "name": "n{}", {}{}{}}})", id, id, kStream,
                       extra.empty() ? "" : ", ", extra);
}

TEST(LiveChannels, NumbersGivenAndFilledIn) {
    struct Case {
        std::vector<std::string> no; // "" for none
        std::vector<std::uint32_t> expected;
    };
    // Gaps are numbered upwards from the highest number given anywhere in the list, not from the
    // neighbour: with 3, none, 7, none the highest is 7, so the gaps become 8 and 9. Zero,
    // negatives, fractions, quoted numbers and null count as no number. Given duplicates stay, and
    // at 4294967295 the count stops instead of wrapping to 0.
    const auto cases = std::to_array<Case>({
        {{"3", "", "7", ""}, {3, 8, 7, 9}},
        {{"", "", ""}, {1, 2, 3}},
        {{"0", "-2", "1.5", "\"4\"", "null"}, {1, 2, 3, 4, 5}},
        {{"5", "5"}, {5, 5}},
        {{"2", "", "9"}, {2, 10, 9}},
        {{"4294967295", "", ""}, {4294967295u, 4294967295u, 4294967295u}},
        {{"4294967294", "", ""}, {4294967294u, 4294967295u, 4294967295u}},
    });
    for (const auto& c : cases) {
        std::string list = "[";
        for (std::size_t i = 0; i < c.no.size(); ++i) {
            if (i)
                list += ",";
            // The index serves as id because a repeated id would be listed once and shorten the
            // result. The number goes in as raw JSON, which lets a case hold a quoted "4" or null.
            list += channel(std::to_string(i), c.no[i].empty() ? "" : "\"no\": " + c.no[i]);
        }
        list += "]";
        EXPECT_EQ(numbers(live(list)), c.expected) << list;
    }
}

TEST(LiveChannels, WhichChannelsAreListed) {
    // A kind that isn't text doesn't exclude a channel, but "radio" does. The first "dup" has a
    // string where the stream object belongs, so it is skipped without claiming its id; the second
    // is listed and the third dropped as a repeat. The integer id 42 becomes text.
    auto channels = live(fmt::format(
        R"({{"channels": [{}, {}, {}, {}, {}, {}, {}, {}, 5, "x",
            {{"id": 42, "name": "int", {}}}]}})",
        channel("tv", R"("kind": "tv")"), channel("radio", R"("kind": "radio")"),
        channel("n5", R"("kind": 5)"), R"({"id": "dup", "name": "first", "stream": "http://x"})",
        channel("dup", R"("group": " 뉴스 ")"), channel("dup"),
        R"({"id": "nostream", "name": "x"})", R"({"name": "noid", "stream": {"url": "http://s"}})",
        kStream));
    std::vector<std::string> ids;
    for (const auto& c : channels)
        ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tv", "n5", "dup", "42"}));
    // The group belongs to the second "dup" element, so it shows which of the three was kept, and
    // that the text is trimmed.
    EXPECT_EQ(channels[2].category, "뉴스");
}

TEST(LiveChannels, StatusLogoAndKeyOrder) {
    auto channels = live(fmt::format(
        "[{}, {}, {}, {}]",
        channel("a", R"("status": "off-air", "logo": "HTTPS://l/a.png", "now": " news ")"),
        channel("b", R"("status": "OFF-AIR", "logo": "//l/b.png")"),
        channel("c", R"("status": " off-air", "logo": "data:image/png;base64,AA")"),
        channel("d", R"("status": "down", "no": 4)")));
    auto json = radio::live_channels_json(channels);
    // Comparing the dumped text checks the key order as well as the values. The number is 5
    // because channel "d" was given 4, the highest in the list.
    EXPECT_EQ(json[0].dump(),
              R"({"id":"a","number":5,"name":"na","category":"","streamUrl":"http://s",)"
              R"("logo":"HTTPS://l/a.png","now":"news","status":"down"})");
    // The status must be exactly "off-air" to be reported as "down"; other spellings, and even the
    // word "down", give "ok". Logos need a full http or https address, so the one starting with //
    // and the data one are left out.
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(json[i]["status"], "ok") << i;
        EXPECT_FALSE(json[i].contains("logo")) << i;
    }
}

TEST(LiveChannels, OtherShapesGiveAnEmptyList) {
    for (std::string_view answer :
         {R"({})", R"({"channels": {}})", R"("x")", R"(5)", R"({"channels": [1, "a", null]})"})
        EXPECT_TRUE(live(answer).empty()) << answer;
}

std::vector<std::uint32_t> video_numbers(std::string_view answer) {
    std::vector<std::uint32_t> out;
    for (const auto& v : kbox::read_videos(parse(answer), "episodes"))
        out.push_back(v.no);
    return out;
}

TEST(Replay, VideoNumbersAndPositions) {
    // The second element has no title and is dropped, yet it still uses up its position, so the
    // numbers run 1, 3, 4.
    EXPECT_EQ(video_numbers(R"({"episodes": [{"title": "a", "videoId": "x"},
        {"videoId": "y"}, {"title": "c", "videoId": "z"}, {"title": "d", "videoId": "w"}]})"),
              (std::vector<std::uint32_t>{1, 3, 4}));
    // A given 0 is kept as a number. The -1 and the 2.5 are not usable, so those elements fall
    // back to their positions, 2 and 3.
    EXPECT_EQ(video_numbers(R"([{"title": "a", "videoId": "x", "no": 0},
        {"title": "b", "videoId": "x", "no": -1}, {"title": "c", "videoId": "x", "no": 2.5},
        {"title": "d", "videoId": "x", "no": 17}])"),
              (std::vector<std::uint32_t>{0, 2, 3, 17}));
}

TEST(Replay, VideoFieldsAndIds) {
    std::string id64(64, 'Z');
    auto videos = kbox::read_videos(parse(fmt::format(R"([
        {{"title": " t ", "videoId": "{}", "duration": 90, "year": 2020,
          "thumbnail": "https://i/t.jpg"}},
        {{"title": "s", "videoId": "v", "duration": "90", "year": "2020", "thumbnail": "ftp://x"}},
        {{"title": "long", "videoId": "{}"}},
        {{"title": "bad", "videoId": "a.b"}}])",
                                                      id64, std::string(65, 'Z'))),
                                    "films");
    ASSERT_EQ(videos.size(), 2u);
    auto json = kbox::write_videos(videos);
    EXPECT_EQ(json[0].dump(), fmt::format(R"({{"title":"t","url":"https://www.youtube.com/)"
                                          R"(watch?v={}","duration":90.0,"thumbnail":)"
                                          R"("https://i/t.jpg","year":2020,"no":1}})",
                                          id64));
    // Fields of the wrong type don't drop the video: the quoted duration becomes 0.0, while the
    // quoted year and the ftp thumbnail are left out. The 65-character id and the one with a dot
    // do drop theirs.
    EXPECT_EQ(json[1].dump(),
              R"({"title":"s","url":"https://www.youtube.com/watch?v=v","duration":0.0,"no":2})");
}

TEST(Replay, CatalogueShowsAndFilms) {
    auto json = kbox::catalogue_json(parse(R"({
        "shows": [{"id": "s1", "name": "Show", "kind": "drama", "episodes": 12,
                   "thumbnail": "http://t"},
                  {"id": 7, "name": "Int", "episodes": "12"},
                  {"id": "..", "name": "dots"}, {"id": "a/b", "name": "slash"},
                  {"name": "no id"}],
        "films": {"not": "a list"}})"));
    // The integer id 7 becomes text, its absent kind an empty string and its quoted episode count
    // 0. Shows whose id can't be a path segment are dropped, since that id is later needed for the
    // episodes request. Films that aren't a list give an empty one and leave the shows intact.
    EXPECT_EQ(json.dump(),
              R"({"shows":[{"id":"s1","name":"Show","kind":"drama","episodes":12,)"
              R"("thumbnail":"http://t"},{"id":"7","name":"Int","kind":"","episodes":0}],)"
              R"("films":[]})");
    // One array serves both lists, each read by its own rules.
    auto both = kbox::catalogue_json(
        parse(R"([{"id": "s", "name": "n"}, {"title": "f", "videoId": "v"}])"));
    // The first element has no title or videoId and the second no id or name, so each fits one
    // list.
    EXPECT_EQ(both["shows"].size(), 1u);
    EXPECT_EQ(both["films"].size(), 1u);
}

} // namespace
