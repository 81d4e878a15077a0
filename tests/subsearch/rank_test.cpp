// The providers' record readers, the numeric rules they share, and the merge, filter,
// de-duplication, scoring and ranking of one search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/names.hpp"
#include "base/uri.hpp"
#include "subsearch/subsearch.hpp"

namespace {

using subsearch::Json;
using subsearch::Parsed;
using subsearch::Results;
using subsearch::SubResult;

// An argument left out stays an empty optional, so a test gives just the terms it wants compared.
// The order is that of the fields in Parsed: title, year, season, episode.
Parsed P(std::string title, std::optional<std::uint16_t> year = {},
         std::optional<std::uint32_t> season = {}, std::optional<std::uint32_t> episode = {}) {
    return Parsed{std::move(title), year, season, episode};
}

// Fields other than the id and language keep their defaults. EachTerm checks that such a record
// scores 0, so whatever a test sets afterwards is all that moves its score.
SubResult result(std::string id, std::string lang = "en") {
    SubResult r;
    r.id = std::move(id);
    r.lang = std::move(lang);
    return r;
}

TEST(Numbers, DecimalTextsOnly) {
    // json_number takes a pointer, as a key may be absent. The lambda takes its value by copy so
    // that the pointer stays valid through the call.
    auto n = [](Json v) { return subsearch::json_number(&v); };
    EXPECT_EQ(n(3), 3.0);
    // Blanks around the digits are skipped.
    EXPECT_EQ(n(" 42 "), 42.0);
    EXPECT_EQ(n("1e3"), 1000.0);
    // strtod would read the first four of these words as numbers. They have to be refused here, or
    // a record could bring an infinity or a NaN into the counts and scores.
    for (const char* word : {"inf", "-Infinity", "nan", "NaN", "x", ""})
        EXPECT_FALSE(n(word)) << word;
    EXPECT_FALSE(n(true));
    EXPECT_FALSE(subsearch::json_number(nullptr));
    // Converting a NaN, a negative or a too large double to an unsigned integer is undefined in
    // C++, so to_count settles these before the cast: NaN and -3 give 0, and 1e300 stops at the
    // largest 64-bit value. Fractions are cut off, so 12.7 gives 12.
    EXPECT_EQ(subsearch::to_count(std::nan("")), 0u);
    EXPECT_EQ(subsearch::to_count(-3), 0u);
    EXPECT_EQ(subsearch::to_count(12.7), 12u);
    EXPECT_EQ(subsearch::to_count(1e300), std::numeric_limits<std::uint64_t>::max());
    // The test for a positive number comes before the fraction is cut: 0.5 is above zero, so it is
    // kept and becomes 0, while a plain 0 gives no value at all. Text such as "3" is read too, and
    // 1e12 stops at the largest 32-bit value.
    EXPECT_EQ(subsearch::json_positive_u32(Json{{"s", 0.5}}, "s"), 0u);
    EXPECT_FALSE(subsearch::json_positive_u32(Json{{"s", 0}}, "s"));
    EXPECT_EQ(subsearch::json_positive_u32(Json{{"s", "3"}}, "s"), 3u);
    EXPECT_EQ(subsearch::json_positive_u32(Json{{"s", 1e12}}, "s"), 4294967295u);
}

TEST(Numbers, LowerExtension) {
    EXPECT_EQ(subsearch::lower_extension("Show.S01E02.SRT"), "srt");
    EXPECT_EQ(subsearch::lower_extension("dir.x\\Movie.SAMI"), "sami");
    // A slash at the end is dropped before the name is looked at.
    EXPECT_EQ(subsearch::lower_extension("a/b.ass/"), "ass");
    // A dot that starts the name does not begin an extension, and a dot in a folder's name does
    // not count for the file.
    for (const char* none : {"noext", ".hidden", "..", "dir.d/file", ""})
        EXPECT_EQ(subsearch::lower_extension(none), "") << none;
}

TEST(Readers, OpenSubtitlesRest) {
    // Numbers come both as JSON numbers and as text here, and the reader must take either. The
    // empty parent_title makes it fall back to movie_name for the title.
    Json item = Json::parse(R"({"id":"123","attributes":{"legacy_subtitle_id":"31",
        "language":"PT-BR","download_count":"7","ratings":8.5,"moviehash_match":true,
        "hearing_impaired":"true","release":"Rel","files":[{"file_id":" 42 ",
        "file_name":"Show.S01E02.SRT"}],"feature_details":{"parent_title":"","movie_name":"Show",
        "year":2020,"season_number":0,"episode_number":"2"}}})");
    auto r = subsearch::read_oscom_item(item);
    ASSERT_TRUE(r);
    // The legacy id gives the same "os:" prefix that the legacy reader uses, so one subtitle found
    // through both services has one id and can be merged.
    EXPECT_EQ(r->id, "os:31");
    EXPECT_EQ(r->name, "Show.S01E02.SRT");
    EXPECT_EQ(r->format, "srt");
    EXPECT_EQ(r->title, "Show");
    EXPECT_EQ(r->year, 2020);
    // Season 0 counts as not given, while the episode sent as "2" is read.
    EXPECT_FALSE(r->season);
    EXPECT_EQ(r->episode, 2u);
    EXPECT_EQ(r->lang, "pb");
    EXPECT_EQ(r->downloads, 7u);
    EXPECT_FLOAT_EQ(r->rating, 8.5f);
    EXPECT_TRUE(r->hash_match);
    // The text "true" is not the boolean true, so the flag stays off.
    EXPECT_FALSE(r->hi);
    EXPECT_EQ(r->download, "42");

    // Without the legacy id the record's own id is used under another prefix, and without a file
    // name the release text becomes the name.
    item["attributes"].erase("legacy_subtitle_id");
    item["attributes"]["files"][0].erase("file_name");
    EXPECT_EQ(subsearch::read_oscom_item(item)->id, "oscom:123");
    EXPECT_EQ(subsearch::read_oscom_item(item)->name, "Rel");
    EXPECT_EQ(subsearch::read_oscom_item(item)->format, "");

    // A record is kept with one file whose id is a number. No file, two files, an id of "abc" and
    // a missing id are each tried on a fresh copy, so one refusal can't hide another.
    for (Json files : {Json::array(), Json::array({Json{{"file_id", 1}}, Json{{"file_id", 2}}}),
                       Json::array({Json{{"file_id", "abc"}}}), Json::array({Json::object()})}) {
        Json bad = item;
        bad["attributes"]["files"] = files;
        EXPECT_FALSE(subsearch::read_oscom_item(bad)) << files.dump();
    }
    EXPECT_FALSE(subsearch::read_oscom_item(Json::object()));
}

TEST(Readers, OpenSubtitlesLegacy) {
    Json item = Json::parse(R"({"IDSubtitle":"9","SubFileName":"a.srt","MovieName":"\"Show\" Pilot",
        "MovieYear":"2019","SeriesSeason":"1","SeriesEpisode":"3","ISO639":"EN","SubFormat":"SRT",
        "SubDownloadsCnt":"100","SubRating":"8.5","MatchedBy":"moviehash","SubHearingImpaired":"1",
        "SubDownloadLink":"https://dl/x.gz","SubEncoding":"CP1252","SubSumCD":"1"})");
    auto r = subsearch::read_osorg_item(item);
    ASSERT_TRUE(r);
    // Comparing the serialized text fixes the order of the keys as well as the values. The title
    // is the part inside the quotes, so "Show" Pilot gives Show. SubFormat is lowered to srt, but
    // the language stays EN as it was sent.
    EXPECT_EQ(subsearch::result_json(*r).dump(),
              R"({"id":"os:9","provider":"osorg","name":"a.srt","title":"Show","year":2019,)"
              R"("season":1,"episode":3,"lang":"EN","format":"srt","downloads":100,"rating":8.5,)"
              R"("hashMatch":true,"hi":true,"download":"https://dl/x.gz","encoding":"CP1252",)"
              R"("score":0.0})");

    // One field is changed on a copy of the good record, and kept tells whether the reader still
    // gives a result.
    struct Case {
        const char* key;
        Json value;
        bool kept;
    };
    // A SubSumCD of 2 drops the record both as a number and as text, but a value that can't be
    // read does not. A link that is empty or not text drops it, as there would be nothing to
    // download.
    for (const auto& c : std::vector<Case>{{"SubSumCD", 2, false},
                                           {"SubSumCD", "2", false},
                                           {"SubSumCD", "x", true},
                                           {"SubDownloadLink", "", false},
                                           {"SubDownloadLink", 5, false}}) {
        Json changed = item;
        changed[c.key] = c.value;
        EXPECT_EQ(subsearch::read_osorg_item(changed).has_value(), c.kept) << c.value.dump();
    }
    // Either flag set to "1" takes the rating away but keeps the record. Set to "0" it changes
    // nothing, so 8.5 comes back.
    Json bad = item;
    bad["SubBad"] = "1";
    EXPECT_EQ(subsearch::read_osorg_item(bad)->rating, 0.0f);
    bad = item;
    bad["SubAutoTranslation"] = "1";
    EXPECT_EQ(subsearch::read_osorg_item(bad)->rating, 0.0f);
    bad["SubAutoTranslation"] = "0";
    EXPECT_FLOAT_EQ(subsearch::read_osorg_item(bad)->rating, 8.5f);
    // MatchedBy is compared with its case, so MovieHash is not a match. A title with no closing
    // quote is kept whole, quote included.
    bad["MatchedBy"] = "MovieHash";
    bad["MovieName"] = "\"Unclosed";
    EXPECT_FALSE(subsearch::read_osorg_item(bad)->hash_match);
    EXPECT_EQ(subsearch::read_osorg_item(bad)->title, "\"Unclosed");
}

TEST(Readers, Gestdown) {
    Json item = Json::parse(R"({"subtitleId":"s1","version":"720p WEB","completed":true,
        "hearingImpaired":true,"downloadUri":"/subtitles/download/s1","downloadCount":"15 "})");
    // The show, season, episode and language are passed in by the caller, and the name is built
    // from them with two-digit numbers: 1 and 2 give S01E02.
    auto r = subsearch::read_gestdown_item(item, "Show", 1, 2, "ko");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "gd:s1");
    EXPECT_EQ(r->name, "Show S01E02 720p WEB");
    EXPECT_EQ(r->downloads, 15u);
    EXPECT_TRUE(r->hi);
    EXPECT_EQ(r->format, "srt");
    // A missing version or an empty show must leave no stray blank at either end of the name.
    item.erase("version");
    EXPECT_EQ(subsearch::read_gestdown_item(item, "Show", 1, 2, "ko")->name, "Show S01E02");
    item["version"] = "720p WEB";
    EXPECT_EQ(subsearch::read_gestdown_item(item, "", 1, 2, "ko")->name, "S01E02 720p WEB");
    item["downloadCount"] = -3;
    EXPECT_EQ(subsearch::read_gestdown_item(item, "", 1, 2, "ko")->downloads, 0u);
    item["completed"] = false;
    EXPECT_FALSE(subsearch::read_gestdown_item(item, "", 1, 2, "ko"));
    item["completed"] = "no";
    item["downloadUri"] = "";
    EXPECT_FALSE(subsearch::read_gestdown_item(item, "", 1, 2, "ko"));
}

TEST(Ranking, EachTerm) {
    // The defaults are an empty query and no tokens, so each case below sets one term and the sum
    // is that term alone.
    auto base = [](SubResult r, Parsed p = P(""), std::vector<std::string> tokens = {}) {
        return subsearch::score(r, p, tokens);
    };
    SubResult r = result("a");
    EXPECT_EQ(base(r), 0.0);
    // A hash match is worth more than a matching episode and title together, 200 and 150.
    r.hash_match = true;
    EXPECT_EQ(base(r), 1000.0);

    auto with_episode = [](std::optional<std::uint32_t> s, std::uint32_t e) {
        SubResult x = result("e");
        x.season = s;
        x.episode = e;
        return x;
    };
    // With no season asked for, the same episode number is enough for 200. Asking for season 1
    // when the record says 2 costs 300 although the episode is equal. A record that gives neither
    // number is not punished.
    EXPECT_EQ(base(with_episode(2, 5), P("", std::nullopt, std::nullopt, 5)), 200.0);
    EXPECT_EQ(base(with_episode(2, 5), P("", std::nullopt, 1, 5)), -300.0);
    EXPECT_EQ(base(result("x"), P("", std::nullopt, 1, 5)), 0.0);

    auto titled = [](const char* t) {
        SubResult x = result("t");
        x.title = t;
        return x;
    };
    // A record's title that begins with the wanted one earns 150. When one title merely holds the
    // other, as with The Matrix for Matrix, the term is 0, and titles with nothing in common cost
    // 100. A wanted title of punctuation alone leaves nothing to compare, so it gives 0 too.
    EXPECT_EQ(base(titled("The Matrix"), P("Matrix")), 0.0);
    EXPECT_EQ(base(titled("The Matrix Reloaded"), P("The Matrix")), 150.0);
    EXPECT_EQ(base(titled("The Matrix"), P("The Matrix Reloaded")), 0.0);
    EXPECT_EQ(base(titled("Predator"), P("Alien")), -100.0);
    EXPECT_EQ(base(titled("Predator"), P("?!")), 0.0);

    SubResult y = result("y");
    y.year = 2019;
    // The same year adds 60, and a difference of a single year already costs 40.
    EXPECT_EQ(base(y, P("", 2019)), 60.0);
    EXPECT_EQ(base(y, P("", 2020)), -40.0);

    SubResult named = result("n");
    named.name = "Show.S01E02.720p.WEB";
    EXPECT_EQ(base(named, {}, subsearch::release_tokens("Show.S01E02.1080p.WEB")), 60.0);

    SubResult counted = result("d");
    // The term is ten times the natural logarithm of the downloads plus one. Adding that one to
    // this count as an integer would wrap to 0 and make the logarithm infinite, so it has to
    // happen in floating point: 10 * ln(2^64) is about 443.6.
    counted.downloads = std::numeric_limits<std::uint64_t>::max();
    double d = base(counted);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_NEAR(d, 10 * std::log(18446744073709551616.0), 1e-9);

    SubResult rated = result("r");
    // A rating is held between 0 and 10 and counts double, so 12 gives 20 and -1 gives 0. A NaN
    // must become 0 as well, since a NaN score would break the order the sort relies on.
    rated.rating = 12;
    EXPECT_EQ(base(rated), 20.0);
    rated.rating = -1;
    EXPECT_EQ(base(rated), 0.0);
    rated.rating = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(base(rated), 0.0);
}

subsearch::SearchContext context(std::vector<std::string> langs) {
    subsearch::SearchContext c;
    c.langs = std::move(langs);
    return c;
}

TEST(Ranking, FilterBeforeMergeThenRankWithTies) {
    auto c = context({"ko"});
    // This record has the shared id and a hash match but a language that was not asked for. If it
    // were merged before the filter, its flag or its language would reach the Korean one.
    SubResult english = result("same", "en");
    english.hash_match = true;
    SubResult korean = result("same", "ko");
    korean.downloads = 5;
    SubResult second = result("same", "ko");
    // A later record with the same id adds its hash flag and its higher count to the first. The
    // count becomes 9, not the sum 14, and the first record's empty name stays.
    second.hash_match = true;
    second.downloads = 9;
    second.name = "ignored";
    SubResult tie_first = result("tie2", "ko");
    SubResult tie_second = result("tie3", "ko");

    std::vector<subsearch::Result<Results>> outcomes;
    outcomes.emplace_back(Results{english, korean});
    // One failed search is passed over while another has results.
    outcomes.emplace_back(std::unexpected("failed"));
    outcomes.emplace_back(Results{second, tie_first, tie_second});
    auto ranked = subsearch::aggregate(c, {}, std::move(outcomes));
    ASSERT_TRUE(ranked);
    ASSERT_EQ(ranked->size(), 3u);
    // The English hash match was dropped before merging, so the hash flag comes from the third.
    EXPECT_EQ((*ranked)[0].id, "same");
    EXPECT_TRUE((*ranked)[0].hash_match);
    EXPECT_EQ((*ranked)[0].downloads, 9u);
    EXPECT_EQ((*ranked)[0].name, "");
    // Both ties score 0 with no downloads, so the order of arrival decides, which needs a stable
    // sort.
    EXPECT_EQ((*ranked)[1].id, "tie2");
    EXPECT_EQ((*ranked)[2].id, "tie3");
}

TEST(Ranking, TiesByDownloadsAndTheBestEighty) {
    auto c = context({"en"});
    Results many;
    for (int i = 0; i < 81; ++i) {
        SubResult r = result("id" + std::to_string(i));
        // Ratings repeat from 0 to 9, so id9 is the first of the records that reach the top score
        // of 18. The last one added, with a rating of 9, ties with it but arrived later. Of the 82
        // records, 80 are left.
        r.rating = static_cast<float>(i % 10);
        many.push_back(r);
    }
    SubResult more = result("more");
    more.rating = 9;
    many.push_back(more);
    many.back().downloads = 0;
    std::vector<subsearch::Result<Results>> outcomes;
    outcomes.emplace_back(many);
    auto ranked = subsearch::aggregate(c, {}, std::move(outcomes));
    ASSERT_TRUE(ranked);
    EXPECT_EQ(ranked->size(), 80u);
    EXPECT_EQ((*ranked)[0].id, "id9");
    for (std::size_t i = 1; i < ranked->size(); ++i)
        EXPECT_GE((*ranked)[i - 1].score, (*ranked)[i].score);

    Results pair{result("low"), result("high")};
    pair[1].downloads = 0;
    pair[0].rating = 0;
    pair[1].rating = 0;
    pair[0].downloads = 0;
    pair[1].downloads = 0;
    // Equal scores and downloads keep their merge order; more downloads go first.
    std::vector<subsearch::Result<Results>> again;
    again.emplace_back(pair);
    EXPECT_EQ((*subsearch::aggregate(c, {}, std::move(again)))[0].id, "low");
}

TEST(Ranking, FailuresOnlyWhenEverySearchFailed) {
    auto c = context({"en"});
    std::vector<subsearch::Result<Results>> failed;
    failed.emplace_back(std::unexpected("first"));
    failed.emplace_back(std::unexpected("second"));
    // When all searches fail, the error of the first in the list is given.
    EXPECT_EQ(subsearch::aggregate(c, {}, std::move(failed)).error(), "first");
    std::vector<subsearch::Result<Results>> some;
    some.emplace_back(std::unexpected("first"));
    // A search that worked but found nothing is still a success, so the answer is an empty list
    // and not the other search's error.
    some.emplace_back(Results{});
    EXPECT_TRUE(subsearch::aggregate(c, {}, std::move(some))->empty());
}

TEST(Languages, NormalizedAndMapped) {
    using V = std::vector<std::string>;
    // The first place of a repeated language is the one kept.
    EXPECT_EQ(subsearch::normalize_langs({"ko", "en", "ko"}), (V{"ko", "en"}));
    // Codes are matched with their case, so KO is dropped like the unknown xx. When nothing is
    // left, English is used.
    EXPECT_EQ(subsearch::normalize_langs({"KO", "xx"}), (V{"en"}));
    EXPECT_EQ(subsearch::normalize_langs({}), (V{"en"}));
    EXPECT_EQ(subsearch::legacy_lang_code("pb"), "pob");
    EXPECT_EQ(subsearch::oscom_lang_code("zt"), "zh-tw");
    EXPECT_FALSE(subsearch::oscom_lang_code("kor"));
    EXPECT_EQ(names::fold_name("The Matrix: Reloaded!"), "thematrixreloaded");
    // Lowering İ gives two code points, an i and a combining dot, so the folded text can be longer
    // than the name. The ½ is kept, unlike blanks and punctuation.
    EXPECT_EQ(names::fold_name("İ½"), "i̇½");
    // The escape works on UTF-8 bytes, so é takes two of them. The slash is escaped as well, which
    // keeps the text within one path segment.
    EXPECT_EQ(uri::percent_encode("the officé/~"), "the%20offic%C3%A9%2F~");
}

TEST(Results, ReadBackFromThePage) {
    // The null year counts as not given, and the missing encoding and score take their defaults.
    Json page = Json::parse(R"({"id":"os:1","provider":"oscom","name":"n","title":"t",
        "lang":"en","format":"srt","downloads":3,"rating":1.5,"hashMatch":false,"hi":false,
        "download":"42","year":null})");
    auto r = subsearch::read_result(page);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->provider, subsearch::Provider::Oscom);
    EXPECT_EQ(r->encoding, "");
    EXPECT_EQ(r->score, 0.0);
    // The provider's name must match in its exact case.
    page["provider"] = "OSCOM";
    EXPECT_FALSE(subsearch::read_result(page));
    page["provider"] = "gestdown";
    // With two fields gone, the error names the id, so that field is reported before download.
    page.erase("id");
    page.erase("download");
    EXPECT_EQ(subsearch::read_result(page).error(), "missing field `id`");
}

} // namespace
