/*
 * Checks the store of bookmarks and per-folder skip settings, from key normalisation and strict
 * JSON reading to cleaning, size limits, merging and saving. The reader judges the form of the
 * text and accepts a time such as -1; the range is enforced later by the cleaning functions, which
 * the setters apply before they store. Most tests work on a Marks value in memory. The last one
 * runs the whole path through a folder on disk: load, set a bad file aside, change, save and read
 * back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "history/marks.hpp"
#include "shell/fake.hpp"

namespace fs = std::filesystem;
using marks::Bookmark;
using marks::FolderSkip;
using marks::Marks;

namespace {

// Reads in binary, so comparisons are exact to the byte. A file that can't be opened gives empty
// text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Holds a fresh folder that is removed with its contents when the scope ends.
struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quen-marks-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(NormalizeKey, MeetsDifferentlyWrittenFormsOfOnePath) {
    // Outer white space goes first, then slashes become backslashes, trailing separators are
    // removed and letters are lowered. The two leading backslashes of a server path stay. Lowering
    // covers more than ASCII, and the ideographic space U+3000 counts as white space. A text of
    // nothing but separators or white space gives an empty key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  D:/Videos/Show/  ", "d:\\videos\\show"},
        {"C:\\", "c:"},
        {"///", ""},
        {" \t\xE3\x80\x80", ""},
        {"\\\\Server\\Share\\", "\\\\server\\share"},
        {"\xC3\x84", "\xC3\xA4"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}, // final sigma
        {"/home/A B/x.mkv", "\\home\\a b\\x.mkv"},
        {"a \\", "a "}, // white space before removed separators stays
    };
    for (const auto& [input, key] : cases)
        EXPECT_EQ(marks::normalize_key(input), key) << input;
}

TEST(MarksReader, AcceptsWhatTheRulesAllow) {
    auto empty = marks::read_marks("  {}\n");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, Marks{});

    // A bookmark may be an object or an array in the order time, name, created, where the later
    // items may be left out. Unknown fields are ignored. The key k appears twice and the later
    // list replaces the earlier one as a whole, so just the bookmark at 9 remains.
    auto doc = marks::read_marks(R"({"version": 2,
        "bookmarks": {"k": [{"time": 3, "name": "x"}, [1.5, "y", 7], [2]],
                      "j": [{"time": 1}], "k": [{"time": 9, "created": 4, "other": null}]},
        "folders": {"f": {"introEnd": null, "outroLen": 60}, "g": [1, 2, null, true]}})");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->bookmarks.at("k"), (std::vector<Bookmark>{{9, "", 4}}));
    EXPECT_EQ(doc->bookmarks.at("j"), (std::vector<Bookmark>{{1, "", 0}}));
    // A null and an absent value both read as unset, and an absent auto reads as false. The array
    // form for g runs introStart, introEnd, outroLen, auto.
    EXPECT_EQ(doc->folders.at("f"), (FolderSkip{std::nullopt, std::nullopt, 60.0, false}));
    EXPECT_EQ(doc->folders.at("g"), (FolderSkip{1.0, 2.0, std::nullopt, true}));

    // The document itself may be an array too, with bookmarks first and folders second; here the
    // folders are left out. The time -1 is accepted because the reader does not check ranges.
    auto as_array = marks::read_marks(R"([{"a": [[300, "n"], {"time": -1}]}])");
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->bookmarks.at("a"), (std::vector<Bookmark>{{300, "n", 0}, {-1, "", 0}}));
    EXPECT_TRUE(as_array->folders.empty());
}

TEST(MarksReader, RejectsTheWholeTextForAnyBrokenRule) {
    // One broken rule loses the whole text, not just the entry that breaks it. created must be
    // written as an integer that fits 64 signed bits, which rules out 1e3 as well as 1.5, and
    // 9223372036854775808 is one too large. A repeated field within an object of fixed fields is
    // an error, unlike a repeated file key. null is refused for time and auto although the skip
    // times allow it.
    const std::vector<std::string> bad = {
        "\xEF\xBB\xBF{}",
        "",
        "null",
        "{} x",
        R"({"bookmarks": null})",
        R"({"bookmarks": {"a": null}})",
        R"({"bookmarks": {"a": [{"name": "no time"}]}})",
        R"({"bookmarks": {"a": [{"time": 1, "created": 1.5}]}})",
        R"({"bookmarks": {"a": [{"time": 1, "created": 1e3}]}})",
        R"({"bookmarks": {"a": [{"time": 1, "created": 9223372036854775808}]}})",
        R"({"bookmarks": {"a": [{"time": 1, "time": 2}]}})",
        R"({"bookmarks": {"a": [{"time": null}]}})",
        R"({"bookmarks": {"a": [[]]}})",
        R"({"bookmarks": {"a": [[1, "n", 2, 3]]}})",
        R"({"folders": {"f": {"auto": null}}})",
        R"({"folders": {"f": [1, 2, 3, false, 5]}})",
        R"({"folders": null})",
        R"({"bookmarks": {}, "bookmarks": {}})",
        R"([{}, {}, {}])",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(marks::read_marks(text)) << text;
}

TEST(MarksWriter, WritesThePrettyFormAndReadsBack) {
    // The form is exact down to the two-space indent and the missing line break at the end.
    EXPECT_EQ(marks::file_text(Marks{}), "{\n  \"bookmarks\": {},\n  \"folders\": {}\n}");
    Marks doc;
    // b is added before a, yet a is written first: the keys come out in sorted order. A whole time
    // is written as 60.0 and created as a plain integer, which the reader insists on.
    doc.bookmarks["b"] = {{60, "Intro \"1\"", 5}};
    doc.bookmarks["a"] = {};
    doc.folders["f"] = {std::nullopt, 83.123, 0.0, true};
    EXPECT_EQ(marks::file_text(doc), R"({
  "bookmarks": {
    "a": [],
    "b": [
      {
        "time": 60.0,
        "name": "Intro \"1\"",
        "created": 5
      }
    ]
  },
  "folders": {
    "f": {
      "introStart": null,
      "introEnd": 83.123,
      "outroLen": 0.0,
      "auto": true
    }
  }
})");
    // Writing and reading must be exact opposites, including the empty list under a and the unset
    // introStart.
    auto back = marks::read_marks(marks::file_text(doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
}

std::vector<double> times_of(const std::vector<Bookmark>& list) {
    std::vector<double> times;
    for (const auto& b : list)
        times.push_back(b.time);
    return times;
}

TEST(CleanBookmarks, KeepsValidTimesInWholeMilliseconds) {
    // The range is tested before rounding: 9,999,999.9996 is below the limit of 10,000,000 and
    // then rounds up to it, while 10,000,000 itself is refused. Halves round up, so 62.5 ms
    // becomes 63 ms.
    const std::vector<std::pair<double, std::optional<double>>> cases = {
        {-1, std::nullopt},
        {10'000'000, std::nullopt},
        {12'000'000, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
        {9'999'999.9996, 10'000'000},
        {0.0625, 0.063},
        {83.1234, 83.123},
        {0, 0},
    };
    for (const auto& [time, kept] : cases) {
        auto list = marks::clean_bookmarks({{time, "", 0}});
        if (kept) {
            ASSERT_EQ(list.size(), 1u) << time;
            EXPECT_EQ(list[0].time, *kept) << time;
        } else {
            EXPECT_TRUE(list.empty()) << time;
        }
    }
    // Minus zero is not less than zero, so it passes the range check and keeps its sign. signbit
    // is needed because -0.0 == 0.0 holds.
    auto negative_zero = marks::clean_bookmarks({{-0.0, "", 0}});
    ASSERT_EQ(negative_zero.size(), 1u);
    EXPECT_TRUE(std::signbit(negative_zero[0].time));
}

TEST(CleanBookmarks, TrimsAndCutsNames) {
    std::string long_name(130, 'n');
    // Trimming comes before the cut to 120 characters. The space here is character 120, so it
    // survives at the end of the name.
    std::string space_at_120 = std::string(119, 'n') + " tail";
    // 125 Hangul characters of three bytes each. The limit counts characters, so 120 of them stay,
    // which is 360 bytes, and none is split.
    std::string korean;
    for (int i = 0; i < 125; ++i)
        korean += "\xED\x95\x9C";
    auto list = marks::clean_bookmarks(
        {{1, "  Intro  ", 0}, {2, long_name, 0}, {3, space_at_120, 0}, {4, korean, 0}});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "Intro");
    EXPECT_EQ(list[1].name, std::string(120, 'n'));
    EXPECT_EQ(list[2].name, std::string(119, 'n') + " ");
    EXPECT_EQ(list[3].name.size(), 120u * 3);
}

TEST(CleanBookmarks, SortsAndThinsCloseTimes) {
    // After sorting, a bookmark too close to the one before it is dropped: 0.04 s is too close and
    // 0.05 s is enough.
    EXPECT_EQ(times_of(marks::clean_bookmarks({{10.04, "", 0}, {10.0, "", 0}})),
              std::vector<double>{10.0});
    EXPECT_EQ(times_of(marks::clean_bookmarks({{10.05, "", 0}, {10.0, "", 0}})),
              (std::vector<double>{10.0, 10.05}));
    // The distance is measured from the last bookmark kept, not the last one seen. 0.03 is
    // dropped, and 0.06 is then compared with 0 and stays.
    EXPECT_EQ(times_of(marks::clean_bookmarks({{0, "", 0}, {0.03, "", 0}, {0.06, "", 0}})),
              (std::vector<double>{0, 0.06}));
    // At equal times the one given first wins, so sorting must not swap equals.
    auto same = marks::clean_bookmarks({{5, "first", 0}, {5, "second", 0}});
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].name, "first");
}

TEST(CleanBookmarks, KeepsTheNewest200InTimeOrder) {
    std::vector<Bookmark> list;
    for (int i = 0; i < 250; ++i)
        list.push_back({static_cast<double>(i), "", (i * 37) % 250});
    // 37 shares no factor with 250, so the created values are the numbers 0 to 249, once each and
    // out of step with the times. The newest 200 are those from 50 up; they must still come back
    // in time order.
    auto kept = marks::clean_bookmarks(list);
    ASSERT_EQ(kept.size(), 200u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_GE(kept[i].created, 50);
        if (i > 0) {
            EXPECT_LT(kept[i - 1].time, kept[i].time);
        }
    }
}

TEST(SetBookmarks, EmptyListRemovesTheKeyAndFullMapDropsTheOldestFile) {
    Marks doc;
    EXPECT_TRUE(marks::set_bookmarks(doc, "absent", {}).empty());
    EXPECT_EQ(marks::set_bookmarks(doc, "a", {{1, "", 1}}).size(), 1u);
    // A list that cleaning empties counts as an empty one, so the key is removed.
    EXPECT_TRUE(marks::set_bookmarks(doc, "a", {{-5, "", 1}}).empty());
    EXPECT_FALSE(doc.bookmarks.contains("a"));

    // Filled directly, past set_bookmarks, to reach the limit of 5000 files with created values
    // from 100 to 5099.
    for (int i = 0; i < 5000; ++i)
        doc.bookmarks["k" + std::to_string(i)] = {{1, "", 100 + i}};
    doc.bookmarks["k7"] = {}; // an empty list read from a file counts as created 0
    // The new key makes 5001 files. It is older than the ones with bookmarks, at 50 against 100
    // and up, but k7 counts as 0 and goes instead.
    marks::set_bookmarks(doc, "new", {{1, "", 50}});
    EXPECT_EQ(doc.bookmarks.size(), 5000u);
    EXPECT_FALSE(doc.bookmarks.contains("k7"));
    EXPECT_TRUE(doc.bookmarks.contains("new"));

    // The file just added can itself be the oldest. It is dropped again at once, and the empty
    // result tells the caller that nothing was stored.
    EXPECT_TRUE(marks::set_bookmarks(doc, "zero", {{1, "", 0}}).empty());
    EXPECT_EQ(doc.bookmarks.size(), 5000u);
}

TEST(CleanSkip, DropsValuesThatMakeNoSense) {
    using S = FolderSkip;
    // The order is introStart, introEnd, outroLen, auto. A start without an end is worthless, and
    // auto alone is not worth an entry, so the first case leaves nothing. A start at or after the
    // end is dropped while the end stays. Bad values go singly, and good ones are rounded to
    // milliseconds.
    const std::vector<std::pair<S, std::optional<S>>> cases = {
        {{5.0, std::nullopt, std::nullopt, true}, std::nullopt},
        {{90.0, 30.0, std::nullopt, false}, S{std::nullopt, 30.0, std::nullopt, false}},
        {{30.0, 30.0, std::nullopt, false}, S{std::nullopt, 30.0, std::nullopt, false}},
        {{std::nullopt, -1.0, 60.0, false}, S{std::nullopt, std::nullopt, 60.0, false}},
        {{std::nullopt, 12.3456, std::nullopt, true}, S{std::nullopt, 12.346, std::nullopt, true}},
        {{1.0, 2.0, 1e7, false}, S{1.0, 2.0, std::nullopt, false}},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(marks::clean_skip(input), expected);

    Marks doc;
    EXPECT_TRUE(marks::set_folder_skip(doc, "f", S{std::nullopt, 10.0, std::nullopt, true}));
    // Setting no value removes the folder's entry.
    EXPECT_FALSE(marks::set_folder_skip(doc, "f", std::nullopt));
    EXPECT_TRUE(doc.folders.empty());
}

// Merging replaces the list under a key as a whole and does not mix old and new bookmarks. Backup
// keys are taken as written, without normalisation, and an entry with no values set is carried
// over too.
TEST(MergeBackup, ReplacesNamedKeysAndKeepsTheOthers) {
    Marks doc;
    doc.bookmarks["a"] = {{1, "old", 0}};
    doc.bookmarks["b"] = {{2, "kept", 0}};
    Marks backup;
    backup.bookmarks["a"] = {{3, "new", 0}};
    backup.folders["F/Not Normalized"] = {};
    marks::merge_backup(doc, backup);
    EXPECT_EQ(doc.bookmarks.at("a")[0].name, "new");
    EXPECT_EQ(doc.bookmarks.at("b")[0].name, "kept");
    EXPECT_TRUE(doc.folders.contains("F/Not Normalized"));
}

TEST(MarksDocument, LoadsQuarantinesAndSavesThroughTheStore) {
    TempDir dir;
    auto missing = store::load_marks(dir.path);
    // A missing file is a normal first start: the document is empty and no backup is made.
    EXPECT_EQ(missing.document, Marks{});
    EXPECT_FALSE(fs::exists(dir.path / "marks.json.bak"));

    // This is valid JSON that breaks a rule of the reader. The text is kept byte for byte in
    // marks.json.bak while the program goes on with an empty document.
    std::ofstream(dir.path / "marks.json") << R"({"bookmarks": null})";
    auto corrupt = store::load_marks(dir.path);
    EXPECT_EQ(corrupt.document, Marks{});
    EXPECT_EQ(read_text(dir.path / "marks.json.bak"), R"({"bookmarks": null})");

    shell::FakeApp app;
    marks::manage_state(app, dir.path);
    auto state = app.state<marks::MarksState>();
    ASSERT_TRUE(state);
    // Changes are made inside with_document, then marked dirty, then saved. The test follows that
    // order. The key is normalised by the caller here, which is why /A.mkv is found under \a.mkv
    // later.
    state->store->with_document([](Marks& doc) {
        marks::set_bookmarks(doc, marks::normalize_key("/A.mkv"), {{1, "x", 2}});
    });
    state->store->mark_dirty();
    ASSERT_TRUE(store::save_marks(*state));
    auto saved = marks::read_marks(read_text(dir.path / "marks.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->bookmarks.at("\\a.mkv"), (std::vector<Bookmark>{{1, "x", 2}}));
    // Closed while its folder still exists: dir is declared first, so it is destroyed last.
    state->store->close();
}

} // namespace
