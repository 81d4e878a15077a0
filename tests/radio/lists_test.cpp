// The station list with its Radio Browser fallback, and radio search, against loopback
// stand-ins for both directories.
#include <gtest/gtest.h>

#include "radio/radio.hpp"
#include "support.hpp"
#include "tests/support/heap.hpp"

namespace {

using namespace radiotest;
using testnet::Server;

constexpr const char* kChannels = "/api/partner/v1/channels";
constexpr const char* kSearch = "/json/stations/search";
// Compared with the whole request target, so the order of the parameters counts as well. The
// fallback asks for 80 stations, a search for 60.
constexpr const char* kFallbackQuery =
    "/json/stations/search?countrycode=KR&hidebroken=true&order=clickcount&reverse=true&limit=80";

std::string kbox_radio(std::initializer_list<std::string_view> names) {
    std::string list;
    int i = 0;
    for (auto name : names)
        list +=
            fmt::format(R"({}{{"id": "k{}", "name": "{}", "stream": {{"url": "http://k/{}"}}}})",
                        i ? "," : "", i, name, i),
            ++i;
    return "{\"channels\": [" + list + "]}";
}

// The directory answers with a bare array, where the KBOX body wraps its list in an object.
std::string browser(std::initializer_list<std::string_view> names) {
    std::string list;
    int i = 0;
    for (auto name : names)
        list += fmt::format(R"({}{{"stationuuid": "r{}", "name": "{}", "url": "http://r/{}"}})",
                            i ? "," : "", i, name, i),
            ++i;
    return "[" + list + "]";
}

// A failed result gives an empty vector, just like an empty list, so a test that cares about the
// difference must look at the result itself.
std::vector<std::string> names(const radio::Result<radio::Stations>& stations) {
    std::vector<std::string> out;
    if (stations)
        for (const auto& s : *stations)
            out.push_back(s.name);
    return out;
}

// The servers and the clock come first because both states are built from them. One clock drives
// both, so advancing it ages everything either state has stored.
struct RadioLists : testing::Test {
    Environment env;
    LogCapture log;
    ManualClock clock;
    Server kbox_server, directory;
    kbox::State kbox = kbox_state(origin_of(kbox_server), clock);
    // Built in place by a lambda because its clock, directory address and client must be set
    // before the first call. Tests later change the address to simulate an outage.
    std::shared_ptr<radio::RadioState> radio = [this] {
        auto state = std::make_shared<radio::RadioState>();
        state->now = clock.reader();
        state->browser_base = directory.url("/json");
        state->client = own_client();
        return state;
    }();

    // Lets a test swap the answer of a fixed route midway, with either a body or a bare status.
    Scripted kbox_channels{kbox_server, kChannels};
    Scripted directory_search{directory, kSearch};

    void kbox_answers(std::string body) { kbox_channels.set(std::move(body)); }
    void directory_answers(std::string body) { directory_search.set(std::move(body)); }
    radio::Result<radio::Stations> stations() {
        return await<radio::Stations>(
            [&](auto done) { radio::station_list(kbox, radio, std::move(done)); });
    }
    radio::Result<radio::Stations> search(std::string query,
                                          std::optional<std::string> country = std::nullopt) {
        return await<radio::Stations>([&](auto done) {
            radio::search(kbox, radio, std::move(query), std::move(country), std::move(done));
        });
    }
    std::size_t directory_asked() const { return directory.hits(kSearch); }
    // Gives the full target, path included. It needs at least one earlier directory request, since
    // back() on an empty list is undefined.
    std::string last_query() const { return directory.seen().back().target; }
};

TEST_F(RadioLists, KboxStationsWhenKboxListsSome) {
    kbox_answers(kbox_radio({"A", "B"}));
    directory_answers(browser({"R"}));
    auto list = stations();
    EXPECT_EQ(names(list), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ((*list)[0].source, "kbox");
    EXPECT_EQ(directory_asked(), 0u);
    // Only directory lists are kept; a list that came from KBOX leaves this empty.
    EXPECT_FALSE(radio->kept.has_value());
    EXPECT_EQ(kbox_server.seen().back().target, std::string(kChannels) + "?kind=radio");
}

TEST_F(RadioLists, AllOffAirFallsBack) {
    // A bare array is accepted from KBOX as well. Its one station is off air and gets dropped, so
    // the list counts as empty and the fallback starts, with a log text of its own rather than a
    // failure message.
    kbox_answers(
        R"([{"id": "1", "name": "x", "status": "off-air", "stream": {"url": "http://x"}}])");
    directory_answers(browser({"R"}));
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R"}));
    EXPECT_TRUE(log.has("[radio][WARN] KBOX returned no radio stations; falling back to "
                        "Radio Browser"));
    EXPECT_EQ(last_query(), kFallbackQuery);
}

TEST_F(RadioLists, KeptListServesForSixHours) {
    kbox_channels.set(500);
    directory_answers(browser({"R1", "R2"}));
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R1", "R2"}));
    EXPECT_TRUE(log.has("KBOX server error (500); falling back to Radio Browser")) << log.text();
    // Six hours are 21,600 s: at 21,599 s the kept list still serves, and one second later the
    // directory is asked again.
    clock.advance(21'599s);
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R1", "R2"}));
    EXPECT_EQ(directory_asked(), 1u);
    // Set while the old list is still kept, so seeing R3 shows that it was fetched anew.
    directory_answers(browser({"R3"}));
    clock.advance(1s);
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R3"}));
    EXPECT_EQ(directory_asked(), 2u);
}

TEST_F(RadioLists, AnEmptyDirectoryListIsKeptToo) {
    kbox_answers(kbox_radio({}));
    directory_answers("[]");
    auto first = stations();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->empty());
    clock.advance(3h);
    // Having kept an empty list differs from having kept none: the directory must not be asked
    // again just because it had no stations.
    EXPECT_TRUE(stations()->empty());
    EXPECT_EQ(directory_asked(), 1u);
}

TEST_F(RadioLists, AnOldKeptListServesWhileTheDirectoryIsDown) {
    kbox_channels.set(503);
    directory_answers(browser({"R"}));
    ASSERT_TRUE(stations());
    // Past the six hours, so each call below does try the directory, first on a closed port and
    // then with a 503. The second success shows that a failed attempt does not drop the old list.
    clock.advance(7h);
    radio->browser_base = fmt::format("http://127.0.0.1:{}/json", testnet::closed_port());
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R"}));
    directory_search.set(503);
    radio->browser_base = directory.url("/json");
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R"}));
}

TEST_F(RadioLists, WithoutAKeptListTheDirectoryFailureIsTheAnswer) {
    kbox_channels.set(404);
    directory_search.set(503);
    // The station list puts its own prefix before the directory's message; a search returns the
    // same message bare.
    EXPECT_EQ(error_of(stations()), "Couldn't load the radio list: Server error (503)");
    directory_answers(R"({"not": "a list"})");
    EXPECT_EQ(error_of(stations()), "Couldn't load the radio list: Invalid radio list format");
    EXPECT_TRUE(log.has("radio-browser JSON: "));
    EXPECT_FALSE(radio->kept.has_value());
}

TEST_F(RadioLists, WithoutAKboxOriginTheDirectoryStillServes) {
    // Clearing the origin makes KBOX fail without a request; both the list and the search must
    // then go on with the directory alone.
    kbox->partner->origin.clear();
    directory_answers(browser({"R"}));
    EXPECT_EQ(names(stations()), (std::vector<std::string>{"R"}));
    EXPECT_TRUE(log.has("Can't connect to KBOX; falling back to Radio Browser"));
    EXPECT_EQ(names(search("r")), (std::vector<std::string>{"R"}));
}

TEST_F(RadioLists, SearchMergesWithoutDoubles) {
    kbox_answers(kbox_radio({"MBC FM4U", "KBS Cool FM", "Jazz 24 FM", "Ölradio"}));
    directory_answers(browser({"kbs cool fm!", "Radio KBS", "jazz-24fm", "KBS Classic"}));
    // The query is trimmed, then matched against KBOX names regardless of case, which leaves "KBS
    // Cool FM" in front. The directory's "kbs cool fm!" is the same name once case and punctuation
    // are ignored, so it is dropped. "jazz-24fm" stays, because the KBOX station it resembles did
    // not match the query and is not in the result.
    auto found = search("  kbs ");
    EXPECT_EQ(names(found),
              (std::vector<std::string>{"KBS Cool FM", "Radio KBS", "jazz-24fm", "KBS Classic"}));
    EXPECT_EQ(last_query(), "/json/stations/search?name=kbs&hidebroken=true&order=clickcount&"
                            "reverse=true&limit=60");
    // Any script's case; plain substrings only.
    EXPECT_EQ(names(search("ÖL", " kr ")).front(), "Ölradio");
    // The country is trimmed and upper-cased, so " kr " becomes KR.
    EXPECT_TRUE(last_query().ends_with("&limit=60&countrycode=KR")) << last_query();
    // No KBOX name holds "jazz24" as it stands, so every directory station is listed.
    EXPECT_EQ(names(search("jazz24", " ")),
              (std::vector<std::string>{"kbs cool fm!", "Radio KBS", "jazz-24fm", "KBS Classic"}));
    // A blank country counts as none, so the parameter is left out instead of being sent empty.
    EXPECT_TRUE(last_query().ends_with("&limit=60")) << last_query();
}

TEST_F(RadioLists, SearchFailureRows) {
    kbox_answers(kbox_radio({"KBS Cool FM"}));
    directory_search.set(500);
    // KBOX matches hide a directory failure. "mbc" matches no KBOX name, so there the failure is
    // returned.
    EXPECT_EQ(names(search("kbs")), (std::vector<std::string>{"KBS Cool FM"}));
    EXPECT_EQ(error_of(search("mbc")), "Server error (500)");
    directory_answers("not json");
    EXPECT_EQ(names(search("kbs")), (std::vector<std::string>{"KBS Cool FM"}));
    EXPECT_EQ(error_of(search("mbc")), "Invalid radio list format");
    radio->browser_base = fmt::format("http://127.0.0.1:{}/json", testnet::closed_port());
    EXPECT_EQ(error_of(search("mbc")), "Can't connect to the network");
    directory_answers("[]");
    radio->browser_base = directory.url("/json");
    auto none = search("mbc");
    // No match on either side is a success with an empty list, not an error.
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(radio->kept.has_value()) << "a search never touches the kept list";
}

TEST_F(RadioLists, BlankSearchIsTheStationList) {
    kbox_answers(kbox_radio({"A"}));
    // Whitespace alone counts as blank. The country has no effect here, as KBOX supplies the list
    // and the directory is not asked.
    EXPECT_EQ(names(search(" \t ", "kr")), (std::vector<std::string>{"A"}));
    EXPECT_EQ(directory_asked(), 0u);
}

// A 4 MiB directory answer of millions of empty entries is refused without building them all,
// and so is one with a station count no request asks for; a list of real size is read.
TEST_F(RadioLists, AnswersOfManyTinyEntriesAreRefusedCheaply) {
    // Makes KBOX fail each time, so every case goes on to the directory.
    kbox_channels.set(404);
    auto repeated = [](std::string_view entry, std::size_t count) {
        std::string text(1, '[');
        // Exact size: each entry with its comma or closing bracket, plus the opening one. Three
        // "{}" take 3 * 3 + 1 = 10 bytes.
        text.reserve(count * (entry.size() + 1) + 1);
        for (std::size_t i = 0; i < count; ++i)
            text.append(i ? "," : "").append(entry);
        text.push_back(']');
        return text;
    };
    // The one less leaves room for the opening bracket. With a 4 MiB limit that is 1,398,100
    // entries in 4,194,301 bytes, so the refusal comes from the entries and not from the body cap.
    const std::size_t fill = kbox::kBodyLimit / 3 - 1; // "{}," each, under the body cap
    const std::string station = R"({"name": "S", "url": "http://r/s"})";
    struct Case {
        const char* name;
        std::string body;
        bool read;
    };
    const std::vector<Case> cases = {
        {"empty objects", repeated("{}", fill), false},
        {"empty arrays", repeated("[]", fill), false},
        {"stations past the cap", repeated(station, radio::kMaxDirectoryStations + 1), false},
        {"stations at the cap", repeated(station, radio::kMaxDirectoryStations), true},
    };
    for (const Case& c : cases) {
        directory_answers(c.body);
        // Started after the body was copied into the scripted answer, so that copy is not part of
        // the peak.
        testheap::Peak heap;
        auto list = stations();
        const std::uint64_t peak = heap.stop();
        std::printf("%s (%zu bytes): peak heap +%s\n", c.name, c.body.size(),
                    testheap::mib(peak).c_str());
        // The bound is 64 MiB, and it holds for the list that is read as well as for the refused
        // ones.
        EXPECT_LE(peak, 64u << 20) << c.name << ": " << testheap::mib(peak);
        if (c.read) {
            ASSERT_TRUE(list) << c.name << ": " << list.error();
            // The entries are all the same station, so the list that passes the cap folds down to
            // one.
            EXPECT_EQ(list->size(), 1u) << c.name; // one name
        } else {
            EXPECT_EQ(error_of(list), "Couldn't load the radio list: Invalid radio list format")
                << c.name;
        }
        // The clock stands still in this loop, so a list kept by one case would be served to the
        // next without asking the directory.
        radio->kept.reset();
    }
}

} // namespace
