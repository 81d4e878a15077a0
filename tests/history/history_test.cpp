/*
 * Checks the history's reading, writing, updating and lookup functions directly on values in
 * memory, with no app, store or files. Tests build a `History` through `upsert` or, where they
 * need a state that `upsert` would not leave, by filling `items` with `entry`. The order of
 * `items` is the state they share: `upsert` puts the newest entry first and cuts the tail, and the
 * lookups depend on that order. Time is passed to `upsert` as an argument, so the expected stamps
 * are fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hash.hpp"
#include "history/history.hpp"

using history::History;
using history::HistoryInput;
using history::HistoryItem;

namespace {

// An empty title stands for "not reported": `upsert` then keeps the stored title or makes one from
// the address.
HistoryInput input(std::string url, std::string title = {}) {
    HistoryInput in;
    in.url = std::move(url);
    in.title = std::move(title);
    return in;
}

// Builds an entry without the cleaning and duplicate removal of `upsert`. The id is hashed before
// `url` is moved from; in the other order it would not match the address.
HistoryItem entry(std::string url, std::string kind, double position, double duration) {
    HistoryItem item;
    item.id = hash::fnv1a64_key(url);
    item.url = std::move(url);
    item.kind = std::move(kind);
    item.position = position;
    item.duration = duration;
    return item;
}

TEST(HistoryReader, IsStrictAboutTheDocument) {
    // Each text has one thing wrong: nothing at all, a byte order mark, null for the list, a
    // repeated key, text after the end, a missing or fractional `updatedAt`, a null title, or an
    // entry that is no object. A single bad entry refuses the whole document, not just itself.
    const std::vector<std::string> corrupt = {
        "",
        "\xEF\xBB\xBF{}",
        R"({"items": null})",
        R"({"items": [], "items": []})",
        R"({"items": []} x)",
        R"({"items": [{"id":"1","url":"u","title":"t","kind":"video","position":0,"duration":0}]})",
        R"({"items": [{"id":"1","url":"u","title":"t","kind":"video","position":0,"duration":0,"updatedAt":1.5}]})",
        R"({"items": [{"id":"1","url":"u","title":null,"kind":"video","position":0,"duration":0,"updatedAt":1}]})",
        R"({"items": [{"id":"1","id":"1","url":"u","title":"t","kind":"video","position":0,"duration":0,"updatedAt":1}]})",
        R"({"items": [5]})",
    };
    for (const auto& text : corrupt)
        EXPECT_FALSE(history::read_history(text)) << text;

    // The list may be missing and unknown members are skipped, but what surrounds the document can
    // only be white space.
    const std::vector<std::string> fine = {"{}", " {\"other\": [1, {}]} \n\t", R"({"items": []})"};
    for (const auto& text : fine) {
        auto h = history::read_history(text);
        ASSERT_TRUE(h) << text << ": " << h.error();
        EXPECT_TRUE(h->items.empty());
    }
}

TEST(HistoryReader, ReadsEntriesAsTheyStandAndWritesThemBack) {
    // Reading repairs nothing: two entries with the same id both stay, as does a negative
    // `updatedAt`. A null source counts as absent.
    auto h = history::read_history(R"({"items": [
        {"id":"x","url":"u","title":"t","kind":"video","position":12,"duration":0,"updatedAt":-3,
         "source":null,"artwork":"a","extra":{"b":1,"a":[true]},"unknown":1},
        {"id":"x","url":"u2","title":"","kind":"audio","position":1.5,"duration":2,"updatedAt":4}]})");
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(h->items.size(), 2u);
    EXPECT_FALSE(h->items[0].source);
    EXPECT_EQ(h->items[0].artwork, "a");
    // Writing settles the form: 12 becomes 12.0, absent fields are left out, the unknown member is
    // gone, and the keys inside `extra` come out sorted.
    EXPECT_EQ(history::file_text(*h), R"({
  "items": [
    {
      "id": "x",
      "url": "u",
      "title": "t",
      "kind": "video",
      "position": 12.0,
      "duration": 0.0,
      "updatedAt": -3,
      "artwork": "a",
      "extra": {
        "a": [
          true
        ],
        "b": 1
      }
    },
    {
      "id": "x",
      "url": "u2",
      "title": "",
      "kind": "audio",
      "position": 1.5,
      "duration": 2.0,
      "updatedAt": 4
    }
  ]
})");
    std::string compact;
    // The same fields in the same order as in the file, but without white space.
    history::write_item(h->items[1], compact);
    EXPECT_EQ(compact, R"({"id":"x","url":"u2","title":"","kind":"audio","position":1.5,)"
                       R"("duration":2.0,"updatedAt":4})");
    EXPECT_EQ(history::file_text(History{}), "{\n  \"items\": []\n}");
}

TEST(TitleFromUrl, TakesTheLastPathPart) {
    // Slash and backslash both separate parts, and trailing ones are skipped. A web address first
    // loses its query and fragment, so `clip.mp4?t=1#x` gives `clip.mp4`. If no path part is left,
    // the whole address is the title. Spaces and percent escapes stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Videos\\Movie.mkv", "Movie.mkv"},
        {"https://x.org/dir/clip.mp4?t=1#x", "clip.mp4"},
        {"https://x.org/dir/", "dir"},
        {"https://x.org/?q=1", "https://x.org/?q=1"},
        {"///", "///"},
        {"a/b.mkv ", "b.mkv "},
        {"/home/v/a%20b.mkv", "a%20b.mkv"},
    };
    for (const auto& [url, title] : cases)
        EXPECT_EQ(history::title_from_url(url), title) << url;
}

TEST(MergeExtra, MergesKeyByKeyWithinTheSizeLimit) {
    using json::Json;
    // The first argument is the new report and the second what is stored. Null deletes a key, so
    // `b` goes, `c` is added and `a` stays.
    auto merged = history::merge_extra(Json{{"b", nullptr}, {"c", 3}}, Json{{"a", 1}, {"b", 2}});
    EXPECT_EQ(merged, (Json{{"a", 1}, {"c", 3}}));
    // When the last key is deleted the result is no value at all, not an empty object.
    EXPECT_EQ(history::merge_extra(Json{{"a", nullptr}}, Json{{"a", 1}}), std::nullopt);
    // Only objects take part in merging: a new value of another type is ignored, and a stored one
    // of another type is replaced.
    EXPECT_EQ(history::merge_extra(Json("text"), Json{{"a", 1}}), (Json{{"a", 1}}));
    EXPECT_EQ(history::merge_extra(Json{{"n", 1}}, Json("old")), (Json{{"n", 1}}));
    EXPECT_EQ(history::merge_extra(std::nullopt, std::nullopt), std::nullopt);

    // {"k":"…"} is 8 bytes around the text.
    Json exact{{"k", std::string(history::kMaxExtraBytes - 8, 'x')}};
    // Guards the arithmetic: 8 bytes of wrapping plus a text of the limit minus 8 is exactly the
    // limit, which is still accepted.
    ASSERT_EQ(json::compact(exact).size(), history::kMaxExtraBytes);
    EXPECT_EQ(history::merge_extra(exact, std::nullopt), exact);
    // One character more makes the compact text one byte too long. The new report is then dropped
    // as a whole and the stored value, if there is one, stays.
    Json over{{"k", std::string(history::kMaxExtraBytes - 7, 'x')}};
    EXPECT_EQ(history::merge_extra(over, std::nullopt), std::nullopt);
    EXPECT_EQ(history::merge_extra(over, Json{{"a", 1}}), (Json{{"a", 1}}));
}

TEST(Upsert, PutsTheEntryFirstAndKeepsWhatTheNewReportLacks) {
    History h;
    HistoryInput first = input("/v/a.mkv", "First");
    first.source = "src";
    first.position = 12.5;
    first.extra = json::Json{{"speed", 2}};
    auto stored = history::upsert(h, first, 1000);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, hash::fnv1a64_key("/v/a.mkv"));
    EXPECT_EQ(stored->updated_at, 1000);
    // A second address pushes the first one down, so the next report has to move it back to the
    // front and not merely update it in place.
    ASSERT_TRUE(history::upsert(h, input("/v/b.mkv"), 1001));

    // A title of spaces counts as missing, so "First" is kept, and so is the unset source. The
    // negative position is different: it is a reported value, so it becomes 0 and does not fall
    // back to 12.5.
    HistoryInput again = input("/v/a.mkv", "   ");
    again.position = -3;
    again.extra = json::Json{{"volume", 50}};
    auto second = history::upsert(h, again, 2000);
    ASSERT_TRUE(second);
    ASSERT_EQ(h.items.size(), 2u);
    EXPECT_EQ(h.items[0].url, "/v/a.mkv");
    EXPECT_EQ(h.items[0], *second);
    EXPECT_EQ(second->title, "First");
    EXPECT_EQ(second->source, "src");
    EXPECT_EQ(second->position, 0);
    EXPECT_EQ(second->updated_at, 2000);
    EXPECT_EQ(second->extra, (json::Json{{"speed", 2}, {"volume", 50}}));
    EXPECT_EQ(h.items[1].title, "b.mkv");

    HistoryInput empty_source = input("/v/a.mkv", " Spaced ");
    // An empty source that is set replaces the old one; only an unset source keeps it. A title
    // with some text in it is stored with its outer spaces.
    empty_source.source = "";
    auto third = history::upsert(h, empty_source, 3000);
    EXPECT_EQ(third->source, "");
    EXPECT_EQ(third->title, " Spaced ");
}

TEST(Upsert, TreatsUrlsExactlyAndRefusesBlankOnes) {
    History h;
    ASSERT_TRUE(history::upsert(h, input("a"), 1));
    // No trimming before comparing: the space gives a second entry with its own id.
    ASSERT_TRUE(history::upsert(h, input(" a"), 2));
    EXPECT_EQ(h.items.size(), 2u);
    EXPECT_NE(h.items[0].id, h.items[1].id);
    // Blank includes white space outside ASCII, not just spaces and tabs. The refusal leaves the
    // list as it was.
    auto blank = history::upsert(h, input(" \t\xE3\x80\x80"), 3);
    ASSERT_FALSE(blank);
    EXPECT_TRUE(blank.error() == "The address is empty" || blank.error() == "주소가 비어 있습니다");
    EXPECT_EQ(h.items.size(), 2u);
}

TEST(Upsert, KeepsOnlyFiniteNonNegativeTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {
        {12.5, 12.5},
        {7, 7},
        {-3, 0},
        {-0.0, 0},
        {inf, 0},
        {-inf, 0},
        {std::nan(""), 0},
        {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()},
    };
    // Negative, infinite and NaN times become 0, while the smallest positive number survives
    // unrounded. Since -0.0 equals 0, comparing alone would miss a kept minus sign, so the sign
    // bit is checked as well, on the duration given the same value.
    for (const auto& [given, kept] : cases) {
        History h;
        HistoryInput in = input("u");
        in.position = given;
        in.duration = given;
        auto stored = history::upsert(h, in, 0);
        EXPECT_EQ(stored->position, kept) << given;
        EXPECT_FALSE(std::signbit(stored->duration)) << given;
    }
}

TEST(Upsert, CutsTheListTo500AndRepairsHandEditedDuplicates) {
    History h;
    for (int i = 0; i < 600; ++i)
        h.items.push_back(entry("u" + std::to_string(i), "video", 0, 0));
    h.items.push_back(h.items[3]); // a hand-edited duplicate at the end
    // Both copies of u3 are removed and one goes in front, leaving 600 entries to be cut to 500.
    // Behind it stand u0 to u499 without u3, 499 in all, so u499 is the last.
    ASSERT_TRUE(history::upsert(h, input("u3"), 1));
    EXPECT_EQ(h.items.size(), 500u);
    EXPECT_EQ(h.items[0].url, "u3");
    EXPECT_EQ(h.items[499].url, "u499");

    // A new address in a full list pushes out the last entry, u499. Reporting u100 again only
    // moves it to the front, so nothing more is lost.
    ASSERT_TRUE(history::upsert(h, input("new"), 2));
    EXPECT_EQ(h.items.size(), 500u);
    EXPECT_EQ(h.items[499].url, "u498");
    ASSERT_TRUE(history::upsert(h, input("u100"), 3));
    EXPECT_EQ(h.items[499].url, "u498");
}

TEST(Remove, MatchesIdsByteForByte) {
    History h;
    history::upsert(h, input("a"), 1);
    std::string id = h.items[0].id;
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Ids are not folded to one case: the same id in capitals matches nothing and the list stays
    // whole.
    history::remove(h, upper);
    EXPECT_EQ(h.items.size(), 1u);
    history::remove(h, id);
    EXPECT_TRUE(h.items.empty());
}

TEST(Lookups, UseTheNewestForOneUrlAndTheLastMappedForMany) {
    History h;
    HistoryItem newer = entry("/v/a.mkv", "video", 50, 100);
    newer.extra = json::Json{{"k", 1}};
    HistoryItem older = entry("/v/a.mkv", "video", 20, 100);
    older.title = "older";
    // Two entries for one address, newest first, as a hand-edited file could hold; `upsert` would
    // have merged them.
    h.items = {newer, older, entry("/v/b.mkv", "video", 1, 2)};

    // `find` and `resume_position` stop at the first match, the newest entry, so the position is
    // 50 and not 20.
    EXPECT_EQ(history::find(h, "/v/a.mkv"), newer);
    EXPECT_EQ(history::find(h, "/v/a.mkv "), std::nullopt);
    EXPECT_EQ(history::resume_position(h, "/v/a.mkv"), 50);

    auto many = history::lookup(h, {"/v/a.mkv", "nope", "/v/a.mkv"});
    ASSERT_EQ(many.size(), 3u);
    // `lookup` lets a later entry for the same address replace an earlier one, so here the older
    // one wins, without the newer one's `extra`. Repeated addresses each get their own slot, and
    // an unknown one an empty slot.
    EXPECT_EQ(many[0]->title, "older");
    EXPECT_FALSE(many[0]->extra);
    EXPECT_FALSE(many[1]);
    EXPECT_EQ(many[2], many[0]);
    EXPECT_TRUE(history::lookup(h, {}).empty());
    EXPECT_EQ(history::lookup(History{}, {"x"}).size(), 1u);
}

TEST(ResumePosition, FollowsTheThresholds) {
    struct Case {
        std::string kind;
        double position, duration;
        std::optional<double> answer;
    };
    // A position has to be above 5 seconds and below 90 percent of the duration: 5.5 and 89.9 of
    // 100 are resumed, 5 and 90 are not. With a zero or negative duration the end is unknown and
    // only the lower limit applies. The kinds `radio` and `live` are not resumed, but only in this
    // exact spelling.
    const std::vector<Case> cases = {
        {"video", 5, 100, std::nullopt}, {"video", 5.5, 0, 5.5},
        {"video", 89.9, 100, 89.9},      {"video", 90, 100, std::nullopt},
        {"podcast", 3000, 3600, 3000},   {"radio", 120, 0, std::nullopt},
        {"live", 600, 0, std::nullopt},  {"Live", 600, 0, 600},
        {"RADIO", 120, 0, 120},          {"video", 6, -1, 6},
    };
    for (const auto& c : cases) {
        History h;
        // Uses `entry` so that the kind and a duration of -1 reach the check unchanged; `upsert`
        // would turn the duration into 0.
        h.items = {entry("u", c.kind, c.position, c.duration)};
        EXPECT_EQ(history::resume_position(h, "u"), c.answer) << c.kind << " " << c.position;
    }
    EXPECT_EQ(history::resume_position(History{}, "u"), std::nullopt);
}

} // namespace
