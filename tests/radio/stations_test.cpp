// Station records: the KBOX mapping, the strict Radio Browser reader, name keys, JSON form.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "base/hash.hpp"
#include "radio/radio.hpp"
#include "support.hpp"

namespace {

using kbox::Json;

radio::Stations kbox_list(std::string_view answer) {
    return radio::from_kbox_channels(Json::parse(answer));
}

// The id is pasted as raw JSON, so a text id brings its own quotes while 101 stays a number. The
// members in extra follow the stream.
std::string station(std::string_view id, std::string_view extra = "") {
    return fmt::format(R"({{"id": {}, "name": "n", "stream": {{"url": "http://s/{}"}}{}{}}})", id,
                       id.size() > 2 ? id.substr(1, id.size() - 2) : id, extra.empty() ? "" : ", ",
                       extra);
}

std::vector<std::string> ids(const radio::Stations& stations) {
    std::vector<std::string> out;
    for (const auto& s : stations)
        out.push_back(s.id);
    return out;
}

TEST(KboxStations, WhichChannelsBecomeStations) {
    auto stations = kbox_list(fmt::format(
        R"({{"channels": [{}, {}, {}, {}, {}, {}, {}, {}]}})", station("\"tv\"", R"("kind": "tv")"),
        station("\"none\""), station("\"k5\"", R"("kind": 5)"),
        station("\"down\"", R"("status": "down")"), station("\"off\"", R"("status": "off-air")"),
        station("101"), station("\"none\"", R"("name": "second")"),
        R"({"id": "nostream", "name": "x"})"));
    // "tv" goes by its kind, while an absent kind or one that isn't text is accepted. A status of
    // "off-air" removes the station, though the live list keeps such a channel and marks it down;
    // the status "down" doesn't. The second "none" is dropped as a repeated id and "nostream" for
    // want of an address.
    EXPECT_EQ(ids(stations), (std::vector<std::string>{"none", "k5", "down", "101"}));
    for (const auto& s : stations)
        EXPECT_EQ(s.source, "kbox");
}

TEST(KboxStations, FrequencyGenreFavicon) {
    struct Case {
        const char* extra;
        std::optional<std::string> frequency, genre, favicon;
    };
    // A trailing MHz is cut with or without a space before it, while kHz is kept and written one
    // way: "972 khz" becomes "972 kHz". "603KHZ" matches no known spelling and passes unchanged.
    // "MHz" alone leaves an empty but present text, whereas a blank one is absent. The group "라디오"
    // just means radio and gives no genre.
    const auto cases = std::to_array<Case>({
        {R"("freq": "89.1 MHz")", "89.1", {}, {}},
        {R"("freq": "89.1MHz")", "89.1", {}, {}},
        {R"("freq": 89.1)", "89.1", {}, {}},
        {R"("freq": "972 khz")", "972 kHz", {}, {}},
        {R"("freq": "603kHz")", "603 kHz", {}, {}},
        {R"("freq": "603KHZ")", "603KHZ", {}, {}},
        {R"("freq": "DMB")", "DMB", {}, {}},
        {R"("freq": "FM 89.1")", "FM 89.1", {}, {}},
        {R"("freq": "MHz")", "", {}, {}},
        {R"("freq": "   ")", {}, {}, {}},
        {R"("group": " 라디오 ")", {}, {}, {}},
        {R"("group": "뉴스")", {}, "뉴스", {}},
        {R"("logo": "//cdn/x.png")", {}, {}, {}},
        {R"("logo": "data:image/png;base64,AA")", {}, {}, {}},
        {R"("logo": "HTTPS://cdn/x.png")", {}, {}, "HTTPS://cdn/x.png"},
    });
    for (const auto& c : cases) {
        auto stations = kbox_list(fmt::format("[{}]", station("\"a\"", c.extra)));
        ASSERT_EQ(stations.size(), 1u) << c.extra;
        EXPECT_EQ(stations[0].frequency, c.frequency) << c.extra;
        EXPECT_EQ(stations[0].genre, c.genre) << c.extra;
        EXPECT_EQ(stations[0].favicon, c.favicon) << c.extra;
    }
}

radio::Result<radio::Stations> rb(std::string_view text) {
    return radio::parse_rb_list(text);
}

TEST(RadioBrowserList, StrictReadingRejectsTheWholeList) {
    radiotest::Environment env;
    radiotest::LogCapture log;
    const std::string ok = R"({"name": "a", "url": "http://a"})";
    // Each text holds one kind of breach, such as an object at the top, a second document, a
    // bitrate in quotes, a repeated key, an array of eleven fields or a byte order mark. One bad
    // element rejects the good ones before it too.
    for (std::string_view bad : {
             R"({"name": "a"})",
             R"([5])",
             R"([{"name": "a", "url": "http://a"}] [])",
             R"([{"name": "a", "url": "http://a", "bitrate": "128"}])",
             R"([{"name": "a", "url": "http://a", "name": "b"}])",
             R"([{"name": 5, "url": "http://a"}])",
             R"([{"name": "a", "url": "http://a"}, {"tags": ["x"]}])",
             R"([["u", "n", "http://a", "", "", "", "", "", "", 1, "eleventh"]])",
             "\xEF\xBB\xBF[]",
         }) {
        EXPECT_EQ(radiotest::error_of(rb(bad)), "Invalid radio list format") << bad;
    }
    EXPECT_TRUE(log.has("[radio][WARN] radio-browser JSON: "));
    EXPECT_TRUE(rb(" [] ")->empty());
    // Elements may also be arrays read by position: the uuid first, then the name, the address
    // third and the bitrate tenth. The second element stops after three fields, so a short array
    // is allowed where an eleventh field is not.
    auto ten = rb(R"([["u", "n", "http://a", null, "h", "f", "t", "KR", "MP3", 128], ["", "m",
        "http://b"]])");
    ASSERT_TRUE(ten) << ten.error();
    ASSERT_EQ(ten->size(), 2u);
    EXPECT_EQ((*ten)[0].id, "u");
    EXPECT_EQ((*ten)[0].bitrate, 128u);
    EXPECT_EQ((*ten)[1].stream_url, "http://b");
    // Unknown keys are skipped whatever they hold, and null counts as absent. That sets it apart
    // from a known key with a value of the wrong type, which fails the list.
    auto extra = rb(R"([{"name": "a", "url": "http://a", "votes": {"x": [1]}, "bitrate": null,
        "tags": null}])");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ((*extra)[0].bitrate, std::nullopt);
}

TEST(RadioBrowserList, StationsSharingAnAddressOrUuidGetIdsOfTheirOwn) {
    const std::string answer = R"([
        {"name": "Jazz One", "url": "http://same/stream"},
        {"name": "Jazz Two", "url": "http://same/stream"},
        {"stationuuid": "u1", "name": "Rock", "url": "http://r1"},
        {"stationuuid": "u1", "name": "Rock Two", "url": "http://r2"}])";
    auto list = rb(answer);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    // Without a uuid the id is the hash of the stream address, so both Jazz stations start from
    // the same one and the later has to get another.
    EXPECT_EQ((*list)[0].id, hash::fnv1a64_key("http://same/stream")) << "the first keeps its id";
    EXPECT_EQ((*list)[2].id, "u1");
    std::set<std::string> ids;
    for (const auto& s : *list)
        ids.insert(s.id);
    // A set keeps equal ids once, so a size of 4 means that no two stations share one.
    EXPECT_EQ(ids.size(), 4u);
    // The same answer read twice must give the same ids, so those made up for duplicates can't
    // come from a random source or a running counter.
    auto again = rb(answer);
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < list->size(); ++i)
        EXPECT_EQ((*again)[i].id, (*list)[i].id) << "stable across fetches";
}

TEST(RadioBrowserList, ElementsToStations) {
    // Names are compared without case or punctuation, so "city fm 99!" repeats the first station
    // and is dropped. An empty or ftp url_resolved gives way to url. The rtmp station and the one
    // with a blank name are left out.
    auto list = rb(R"([
        {"stationuuid": " u1 ", "name": " City FM 99 ", "url": "http://plain",
         "url_resolved": "", "tags": ", ,pop,rock", "countrycode": " KR ", "favicon": "//f",
         "homepage": " http://h ", "codec": "AAC", "bitrate": 0.5},
        {"name": "city fm 99!", "url": "http://other"},
        {"name": "No uuid", "url_resolved": "ftp://x", "url": "  http://s/2  ", "bitrate": 5e9},
        {"name": "Only rtmp", "url": "rtmp://x"},
        {"name": "   ", "url": "http://blank"},
        {"name": "Zero", "url": "http://z", "bitrate": 0, "tags": ""},
        {"name": "???", "url": "http://q1"},
        {"name": "!!!", "url": "http://q2"}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    const auto& first = (*list)[0];
    EXPECT_EQ(first.id, "u1");
    EXPECT_EQ(first.name, "City FM 99");
    EXPECT_EQ(first.stream_url, "http://plain");
    EXPECT_EQ(first.source, "radio-browser");
    // Tags are split at commas and the first one that isn't blank is taken, so ", ,pop,rock" gives
    // "pop".
    EXPECT_EQ(first.genre, "pop");
    EXPECT_EQ(first.country, "KR");
    // Kept as given, unlike the KBOX favicon, which needs a full http or https address.
    EXPECT_EQ(first.favicon, "//f");
    EXPECT_EQ(first.homepage, "http://h");
    // 0.5 is cut to 0 and still counts as given, while the literal 0 of the station "Zero" below
    // counts as no bitrate.
    EXPECT_EQ(first.bitrate, 0u);
    const auto& second = (*list)[1];
    EXPECT_EQ(second.stream_url, "http://s/2");
    EXPECT_EQ(second.id, hash::fnv1a64_key("http://s/2"));
    // 5e9 is beyond 32 bits, so it is held at the largest value instead of wrapping.
    EXPECT_EQ(second.bitrate, 4294967295u);
    EXPECT_EQ((*list)[2].bitrate, std::nullopt);
    EXPECT_EQ((*list)[2].genre, std::nullopt);
    EXPECT_EQ((*list)[3].name, "???") << "of names without letters only the first";
}

TEST(StationsJson, KeysInOrderAndOnlyThosePresent) {
    radio::Station bare;
    // These four fields are written for a station with nothing else set; the optional ones are
    // left out, not written as null.
    bare.id = "i", bare.name = "n", bare.stream_url = "http://s", bare.source = "kbox";
    EXPECT_EQ(radio::stations_json({bare}).dump(),
              R"([{"id":"i","name":"n","streamUrl":"http://s","source":"kbox"}])");
    // The values are matched to the fields by position, so this list must follow the order in
    // which Station declares them.
    radio::Station full{"i",  "n\"", "http://s", "radio-browser", "89.1", "g",
                        "KR", "f",   "h",        "MP3",           128,    "now"};
    EXPECT_EQ(radio::stations_json({full}).dump(),
              R"([{"id":"i","name":"n\"","streamUrl":"http://s","source":"radio-browser",)"
              R"("frequency":"89.1","genre":"g","country":"KR","favicon":"f","homepage":"h",)"
              R"("codec":"MP3","bitrate":128,"now":"now"}])");
    // An empty list has to be written as an array; an ordered_json that was never given a value
    // would dump as null.
    EXPECT_EQ(radio::stations_json({}).dump(), "[]");
}

} // namespace
