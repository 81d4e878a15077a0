/*
 * Checks which subtitle track should replace the engine's pick, and how a language setting is
 * split into codes. Each case builds a track list as JSON, mostly through sub(), and hands it to
 * preferred_subtitle with one shared language ranking. The answer is the id to switch to, or empty
 * when the current choice should stand.
 */
#include <gtest/gtest.h>

#include "player/tracks.hpp"

namespace {

using Json = nlohmann::json;

Json sub(int id, const char* lang, bool is_default, bool selected = false, bool external = false,
         int selection = 0) {
    Json track{{"id", id},
               {"type", "sub"},
               {"default", is_default},
               {"external", external},
               {"selected", selected}};
    // An empty language leaves the key out altogether, so the reader must cope with its absence.
    if (*lang != '\0')
        track["lang"] = lang;
    // Only selected tracks carry this key; 0 marks the main subtitle and 1 the secondary one.
    if (selected)
        track["main-selection"] = selection;
    return track;
}

} // namespace

// What the engine's track list holds beyond the real films: files found beside the media, a
// secondary track, tracks without a language, and the list as the engine gives it.
TEST(SubtitleChoice, TheFilesDefaultInAReadLanguageReplacesTheEnginesPick) {
    // Order is rank: with defaults in both "ENG" and "kor", track 2 wins because "kor" comes
    // earlier, although track 1 is selected.
    const std::vector<std::string> korean{"ko", "kor", "en", "eng"};
    // It shares id 1 with a subtitle and is a default too, so tracks must be told apart by type.
    const Json video{{"id", 1}, {"type", "video"}, {"default", true}};
    struct Case {
        const char* what;
        Json tracks;
        std::optional<std::int64_t> pick;
    };
    const Case cases[] = {
        {"English default over the Korean pick",
         {video, sub(1, "eng", true), sub(2, "kor", false, true)},
         1},
        {"the pick is already the default", {sub(1, "eng", true, true), sub(2, "kor", false)}, {}},
        {"a file beside the media stays",
         {sub(1, "eng", true), sub(2, "kor", false, true, true)},
         {}},
        {"the best-ranked of two defaults",
         {sub(1, "ENG", true, true), sub(2, "kor", true), sub(3, "", true)},
         2},
        {"a default in no read language", {sub(1, "jpn", true), sub(2, "kor", false, true)}, {}},
        {"a default without a language", {sub(1, "", true), sub(2, "kor", false, true)}, {}},
        {"a secondary track is not the pick",
         {sub(1, "kor", false, true, false, 1), sub(2, "eng", true)},
         2},
        {"a default file beside the media is not the file's own",
         {sub(1, "eng", true, false, true)},
         {}},
        {"nothing shown yet", {sub(1, "kor", false), sub(2, "eng", true)}, 2},
        {"no list", Json(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::preferred_subtitle(c.tracks, korean), c.pick) << c.what;

    // Spaces around a code are trimmed and the empty entry between two commas is dropped.
    EXPECT_EQ(player::language_codes(Json("ko, kor,,en")),
              (std::vector<std::string>{"ko", "kor", "en"}));
    // An entry that is not a string is skipped without losing those after it.
    EXPECT_EQ(player::language_codes(Json::array({"en", 3, "eng"})),
              (std::vector<std::string>{"en", "eng"}));
}
