/*
 * Tests the settings record from plain functions up to commands on a fake app. Sanitize repairs
 * bad values without an error, while deserialize_settings and apply_patch refuse a wrong type with
 * a message; apply_patch also sanitizes what it takes. The command tests follow a change through
 * memory, the published key, the interface language and settings.json, with writes that succeed
 * and writes that fail. That language is an index shared by the whole process, 0 Korean, 1
 * English, 2 Japanese, 3 Chinese, so tests that compare translated messages set it first.
 */
#include "settings/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "platform/fonts.hpp"
#include "settings/kbox_key.hpp"
#include "shell/fake.hpp"
#include "tests/store/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using settings::Settings;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

// The default subtitle font as this system has it.
const std::string kSubFont = fonts::subtitle_font(fonts::kWindowsSubFont);

// Each case starts from a default record, changes one field, sanitizes the whole record and looks
// at that field alone.
TEST(SettingsSanitize, BoundariesOfEveryRule) {
    struct Case {
        std::string name;
        std::function<void(Settings&)> set;
        std::function<bool(const Settings&)> expect;
    };
    // Pairs a setter with a check for one text field; both copy the strings, which would otherwise
    // be gone when they run. A language must match exactly, so EN and ' en' become auto. Font and
    // color are trimmed first: ' #ff8800 ' becomes #FF8800. A font name of 64 characters stays,
    // one of 65 gives the default font.
    auto text = [](std::string Settings::*m, std::string in, std::string out) {
        return std::pair{
            std::function<void(Settings&)>([=](Settings& s) { s.*m = in; }),
            std::function<bool(const Settings&)>([=](const Settings& s) { return s.*m == out; })};
    };
    // The tolerance is there because a value rounded to a tenth, such as 12.3, has no exact
    // double. Volume is held to 0 to 150, but NaN becomes 100. seekStep rounds 0.25 to 0.3, yet
    // 0.05 gives 10 and not the 0.1 that rounding first would give: the lower limit is tested
    // before rounding. wheelStep keeps 0. autoplayDelay rounds to whole numbers, 2.5 to 3 and 2.4
    // to 2.
    auto num = [](double Settings::*m, double in, double out) {
        return std::pair{std::function<void(Settings&)>([=](Settings& s) { s.*m = in; }),
                         std::function<bool(const Settings&)>(
                             [=](const Settings& s) { return std::abs(s.*m - out) < 1e-9; })};
    };
    // A row gives the name, the field, the input and the expected result. An audioDevice has to be
    // auto or a driver, a slash and a name, neither of them empty, or it turns into auto. Commas
    // and quotes pass in a pulse name, but the alsa rows with options are refused. alsa/ is 5
    // bytes, so 507 more make the 512 that stay and 508 make the 513 that do not.
    std::vector<std::pair<std::string, std::pair<std::function<void(Settings&)>,
                                                 std::function<bool(const Settings&)>>>>
        cases = {
            {"theme dark", text(&Settings::theme, "dark", "midnight")},
            {"theme light", text(&Settings::theme, "light", "latte")},
            {"theme Dark", text(&Settings::theme, "Dark", "midnight")},
            {"language EN", text(&Settings::language, "EN", "auto")},
            {"language ' en'", text(&Settings::language, " en", "auto")},
            {"keymap POTPLAYER", text(&Settings::keymap, "POTPLAYER", "quen")},
            {"startMode tv", text(&Settings::startMode, "tv", "tv")},
            {"subDict other", text(&Settings::subDict, "bing", "off")},
            {"liveClick Full", text(&Settings::liveClick, "Full", "preview")},
            {"volume 151", num(&Settings::volume, 151, 150)},
            {"volume -5", num(&Settings::volume, -5, 0)},
            {"volume NaN", num(&Settings::volume, NAN, 100)},
            {"subtitleScale 0", num(&Settings::subtitleScale, 0, 0.1)},
            {"subtitleScale 7", num(&Settings::subtitleScale, 7, 5)},
            {"subBorder 9", num(&Settings::subBorder, 9, 8)},
            {"subPos 20", num(&Settings::subPos, 20, 50)},
            {"subPos 120", num(&Settings::subPos, 120, 100)},
            {"seekStep 0.1", num(&Settings::seekStep, 0.1, 0.1)},
            {"seekStep 0.25", num(&Settings::seekStep, 0.25, 0.3)},
            {"seekStep 12.34", num(&Settings::seekStep, 12.34, 12.3)},
            {"seekStep 1000", num(&Settings::seekStep, 1000, 600)},
            {"seekStep 0.05", num(&Settings::seekStep, 0.05, 10)},
            {"seekStep -2", num(&Settings::seekStep, -2, 10)},
            {"seekStepShort 0", num(&Settings::seekStepShort, 0, 1)},
            {"seekStepLong 0.04", num(&Settings::seekStepLong, 0.04, 60)},
            {"wheelStep 0", num(&Settings::wheelStep, 0, 0)},
            {"wheelStep 0.05", num(&Settings::wheelStep, 0.05, 5)},
            {"autoplayDelay 2.5", num(&Settings::autoplayDelay, 2.5, 3)},
            {"autoplayDelay 2.4", num(&Settings::autoplayDelay, 2.4, 2)},
            {"autoplayDelay 75", num(&Settings::autoplayDelay, 75, 60)},
            {"autoplayDelay -1", num(&Settings::autoplayDelay, -1, 0)},
            {"subFont trimmed", text(&Settings::subFont, "  Noto Sans ", "Noto Sans")},
            {"subFont comma", text(&Settings::subFont, "A,B", kSubFont)},
            {"subFont quote", text(&Settings::subFont, "A\"B", kSubFont)},
            {"subFont tab", text(&Settings::subFont, "A\tB", kSubFont)},
            {"subFont 64", text(&Settings::subFont, std::string(64, 'f'), std::string(64, 'f'))},
            {"subFont 65", text(&Settings::subFont, std::string(65, 'f'), kSubFont)},
            {"subFont empty", text(&Settings::subFont, "", kSubFont)},
            {"subColor lower", text(&Settings::subColor, " #ff8800 ", "#FF8800")},
            {"subColor short", text(&Settings::subColor, "#FFF", "#FFFFFF")},
            {"subColor no hash", text(&Settings::subColor, "FF8800", "#FFFFFF")},
            {"subColor not hex", text(&Settings::subColor, "#GG8800", "#FFFFFF")},
            {"kboxApiKey filtered", text(&Settings::kboxApiKey, " a b\tc한d ", "abcd")},
            {"kboxApiKey 250",
             text(&Settings::kboxApiKey, std::string(250, 'k'), std::string(200, 'k'))},
            {"opensubtitles", text(&Settings::opensubtitlesApiKey, "a-b_c", "abc")},
            {"opensubtitles 150",
             text(&Settings::opensubtitlesApiKey, std::string(150, 'o'), std::string(100, 'o'))},
            {"audioDevice kept", text(&Settings::audioDevice, " pulse/Speakers (USB, \"2\") 스피커",
                                      "pulse/Speakers (USB, \"2\") 스피커")},
            {"audioDevice pipewire",
             text(&Settings::audioDevice, "pipewire/alsa_output.pci-0000_00_1f.3.analog-stereo",
                  "pipewire/alsa_output.pci-0000_00_1f.3.analog-stereo")},
            {"audioDevice auto", text(&Settings::audioDevice, "auto", "auto")},
            {"audioDevice plugin options",
             text(&Settings::audioDevice, "alsa/file:'|touch /tmp/owned',raw", "auto")},
            {"audioDevice card option", text(&Settings::audioDevice, "alsa/hw:0,0", "auto")},
            {"audioDevice no driver", text(&Settings::audioDevice, "Speakers", "auto")},
            {"audioDevice empty driver", text(&Settings::audioDevice, "/default", "auto")},
            {"audioDevice empty name", text(&Settings::audioDevice, "pulse/", "auto")},
            {"audioDevice odd driver", text(&Settings::audioDevice, "a|b/x", "auto")},
            {"audioDevice C1 control", text(&Settings::audioDevice,
                                            "pulse/a\xC2\x85"
                                            "b",
                                            "auto")},
            {"audioDevice line break", text(&Settings::audioDevice, "pulse/a\nb", "auto")},
            {"audioDevice 512", text(&Settings::audioDevice, "alsa/" + std::string(507, 'd'),
                                     "alsa/" + std::string(507, 'd'))},
            {"audioDevice 513",
             text(&Settings::audioDevice, "alsa/" + std::string(508, 'd'), "auto")},
        };
    for (const auto& [name, c] : cases) {
        Settings s;
        c.first(s);
        settings::sanitize(s);
        EXPECT_TRUE(c.second(s)) << name;
    }
}

// The Windows default is a family this system lacks: the default and a stored copy of it become a
// Korean sans-serif the system has; another choice stays, installed or not.
TEST(SettingsSanitize, SubtitleFontIsOneTheSystemHasUnlessTheUserChoseIt) {
    // Asks fontconfig itself, so the test has its own view of the installed fonts. The load hands
    // over a configuration that the caller must destroy, hence the deleter.
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(),
                                                                 &FcConfigDestroy);
    ASSERT_TRUE(config);
    // How many faces of the family fontconfig lists, and whether one has Hangul.
    auto families = [&](const std::string& family) {
        // A pattern with a family alone makes FcFontList list that family's faces. Unlike a match,
        // it puts no other font in place of a missing one, so 0 means the family is not installed.
        std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(),
                                                                        &FcPatternDestroy);
        FcPatternAddString(pattern.get(), FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(family.c_str()));
        // The variadic list has to end in a null pointer; a bare NULL may be passed as an int,
        // hence the cast.
        std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
            FcObjectSetBuild(FC_CHARSET, static_cast<char*>(nullptr)), &FcObjectSetDestroy);
        std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(
            FcFontList(config.get(), pattern.get(), objects.get()), &FcFontSetDestroy);
        bool hangul = false;
        for (int i = 0; set && i < set->nfont; ++i) {
            FcCharSet* chars = nullptr;
            // The pattern keeps ownership of the set, so chars is not freed. 0xAC00 is the first
            // Hangul syllable, and one face that has it is enough.
            if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) == FcResultMatch)
                hangul = hangul || FcCharSetHasChar(chars, 0xAC00);
        }
        return std::pair{set ? set->nfont : 0, hangul};
    };
    if (families("Malgun Gothic").first > 0)
        GTEST_SKIP() << "this system has the Windows font";
    Settings fresh = settings::default_settings();
    settings::sanitize(fresh);
    EXPECT_NE(fresh.subFont, "Malgun Gothic");
    auto [faces, hangul] = families(fresh.subFont);
    EXPECT_GT(faces, 0) << fresh.subFont;
    EXPECT_TRUE(hangul) << fresh.subFont;

    // A saved copy of the Windows default counts as the default and gets the same replacement as a
    // new record.
    Settings stored;
    stored.subFont = "Malgun Gothic";
    settings::sanitize(stored);
    EXPECT_EQ(stored.subFont, fresh.subFont);
    Settings chosen;
    chosen.subFont = "NanumGothic";
    settings::sanitize(chosen);
    EXPECT_EQ(chosen.subFont, "NanumGothic");
}

TEST(SettingsSanitize, ListsMapsAndTheEqualizer) {
    Settings s;
    s.folders = {"a", "b", "a", "A", ""};
    // Bands are held to -12 to 12, and missing ones are filled with 0 up to ten.
    s.eq = {20, -13.5, 0.25};
    // Keys k00000 to k02000 are one more than the 2000 that fit. The zero padding keeps text order
    // equal to number order, so the entry that goes is k00000, the first.
    for (int i = 0; i < 2001; ++i)
        s.stationEdits[fmt::format("k{:05}", i)] = json::Json::object();
    // Of the six channel entries two remain: text and null are dropped because an entry has to be
    // an object, and 200 bytes is the longest key kept.
    s.channelEdits["bad-text"] = "x";
    s.channelEdits["bad-null"] = nullptr;
    s.channelEdits[std::string(200, 'k')] = json::Json::object();
    s.channelEdits[std::string(201, 'k')] = json::Json::object();
    // {"n":"…"} is 8 bytes of punctuation plus the text.
    s.channelEdits["v400"] = json::Json{{"n", std::string(392, 'x')}};
    // 8 + 393 = 401 bytes, one over the limit for an entry's text.
    s.channelEdits["v401"] = json::Json{{"n", std::string(393, 'x')}};
    settings::sanitize(s);
    EXPECT_EQ(s.folders, (std::vector<std::string>{"a", "b", "A", ""}));
    EXPECT_EQ(s.eq, (std::vector<double>{12, -12, 0.25, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.stationEdits.size(), 2000u);
    EXPECT_FALSE(s.stationEdits.contains("k00000"));
    EXPECT_EQ(s.channelEdits.size(), 2u);
    EXPECT_TRUE(s.channelEdits.contains(std::string(200, 'k')));
    EXPECT_TRUE(s.channelEdits.contains("v400"));

    // A second pass must change nothing, so a repaired record stays as it is however often it is
    // sanitized.
    Settings twice = s;
    settings::sanitize(twice);
    EXPECT_EQ(settings::serialize_settings(twice), settings::serialize_settings(s));
    Settings defaults;
    settings::sanitize(defaults);
    EXPECT_EQ(settings::serialize_settings(defaults),
              settings::serialize_settings(settings::default_settings()));
}

TEST(SettingsRecord, ReadingRules) {
    // Reading accepts missing fields and ignores unknown keys, here Volume with its capital V. It
    // does not sanitize: the empty eq stays empty, where sanitize would fill it to ten bands.
    auto ok = settings::deserialize_settings(
        R"({"volume": 80, "Volume": {"x": [1]}, "autoplayDelay": 5, "eq": []})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->volume, 80);
    EXPECT_TRUE(ok->eq.empty());
    EXPECT_NE(settings::settings_file_text(*ok).find("\"volume\": 80.0"), std::string::npos);

    // A null is an error, not the same as a missing field. A known field may not come twice, even
    // with equal values. An ignored key still has to hold valid JSON, so Volume with [1,] fails.
    const std::pair<std::string, std::string> failures[] = {
        {R"({"volume": "80"})", "invalid type: string \"80\", expected f64"},
        {R"({"resume": null})", "invalid type: null, expected a boolean"},
        {R"({"resume": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"resume": true, "resume": true})", "duplicate field `resume`"},
        {R"({"eq": [1, null]})", "expected f64"},
        {R"({"folders": ["a", 1]})", "expected a string"},
        {R"({"Volume": [1,]})", "trailing comma"},
        {R"([])", "expected struct Settings"},
    };
    for (const auto& [text, error] : failures) {
        auto read = settings::deserialize_settings(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().find(error), std::string::npos) << text << " gave " << read.error();
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
    // Inside a map a repeated key is allowed and the last value wins: a is first 1, then the
    // object.
    auto edits =
        settings::deserialize_settings(R"({"stationEdits": {"a": 1, "a": {"name": "x"}}})");
    ASSERT_TRUE(edits);
    EXPECT_EQ(edits->stationEdits.at("a"), (json::Json{{"name", "x"}}));
}

TEST(SettingsRecord, FormsAndKeyOrders) {
    Settings s;
    // JSON has no NaN or infinity, so both are written as null, which the reader refuses in eq.
    s.volume = NAN;
    s.eq[3] = INFINITY;
    s.subFont = "a\"b\\c\nd 한글";
    // The answer to the page keeps the record's field order, startMode first. serialize_settings
    // below begins in alphabetical order, audioDevice first. The file has startMode first again,
    // with an indent of two spaces and no newline at its end.
    std::string answer = json::compact(settings::settings_to_json(s));
    EXPECT_TRUE(answer.starts_with(R"({"startMode":"ask","language":"auto")")) << answer;
    EXPECT_TRUE(answer.ends_with(R"("liveClickHintSeen":false})")) << answer;
    EXPECT_NE(answer.find(R"("volume":null)"), std::string::npos);
    EXPECT_NE(answer.find(R"("eq":[0.0,0.0,0.0,null)"), std::string::npos);
    EXPECT_NE(answer.find(R"("subFont":"a\"b\\c\nd 한글")"), std::string::npos);
    std::string object = json::compact(settings::serialize_settings(Settings{}));
    EXPECT_TRUE(object.starts_with(R"({"audioDevice":"auto","autoSubtitles":true)")) << object;
    std::string file = settings::settings_file_text(Settings{});
    EXPECT_TRUE(file.starts_with("{\n  \"startMode\": \"ask\",\n")) << file;
    EXPECT_NE(file.find("\"volume\": 100.0"), std::string::npos);
    EXPECT_FALSE(file.ends_with("\n"));
    auto back = settings::deserialize_settings(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(settings::settings_file_text(*back), file);
}

TEST(SettingsPatch, AllOrNothing) {
    i18n::ui_language = 1;
    Settings stored;
    stored.wheel = "seek";
    ASSERT_TRUE(settings::apply_patch(stored, json::Json::object()));
    EXPECT_EQ(stored.wheel, "seek");

    // Null is accepted in a patch, unlike in a full record, and theme stays midnight. Theme and
    // nope are no field names and are ignored; otherwise ocean would show.
    ASSERT_TRUE(settings::apply_patch(
        stored, json::Json{{"theme", nullptr}, {"Theme", "ocean"}, {"nope", 1}}));
    EXPECT_EQ(stored.theme, "midnight");

    // An unknown choice goes to the default, not back to the stored seek.
    ASSERT_TRUE(settings::apply_patch(stored, json::Json{{"wheel", "scroll"}}));
    EXPECT_EQ(stored.wheel, "volume");

    // A patch replaces a map whole and does not merge it: old is gone and new alone remains.
    stored.stationEdits["old"] = json::Json::object();
    ASSERT_TRUE(
        settings::apply_patch(stored, json::Json{{"stationEdits", {{"new", {{"name", "n"}}}}}}));
    EXPECT_EQ(stored.stationEdits.size(), 1u);
    EXPECT_TRUE(stored.stationEdits.contains("new"));

    // Volume 50 is good, but resume has the wrong type, so the patch is refused as a whole and
    // volume is still 100.
    auto bad = settings::apply_patch(stored, json::Json{{"volume", 50}, {"resume", "yes"}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid settings value: invalid type: string"))
        << bad.error();
    EXPECT_EQ(stored.volume, 100);

    for (const auto& patch : {json::Json(nullptr), json::Json(true), json::Json(3), json::Json("x"),
                              json::Json::array()}) {
        auto r = settings::apply_patch(stored, patch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid settings format");
    }
}

TEST(SettingsPatch, PageArgumentsKeepTheDepthLimit) {
    json::Json deep = json::Json::object();
    // Each pass wraps the value once more. After 200 passes it is past the depth limit, which
    // holds although the test builds the value in code and parses no text.
    for (int i = 0; i < 200; ++i)
        deep = json::Json{{"x", deep}};
    Settings stored;
    auto r = settings::apply_patch(stored, json::Json{{"stationEdits", {{"a", deep}}}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

// Calls the command functions directly. The folder starts empty, so the record starts at its
// defaults and there is no settings.json before the first write.
class SettingsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::ui_language = 1;
        settings::manage_state(app, dir.path());
        state = app.state<settings::SettingsState>();
        ASSERT_TRUE(state);
    }
    TempDir dir;
    shell::FakeApp app;
    std::shared_ptr<settings::SettingsState> state;
};

TEST_F(SettingsCommands, SetWritesBeforeItAnswers) {
    auto answer = settings::settings_set(
        app, *state, json::Json{{"volume", 80}, {"language", "ja"}, {"kboxApiKey", "  key  "}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["volume"], 80.0);
    EXPECT_EQ(i18n::ui_language.load(), 2);
    EXPECT_EQ(kbox::published_api_key(), "key");
    auto on_disk = settings::deserialize_settings(read_text(dir / "settings.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->volume, 80);
    EXPECT_FALSE(state->store->dirty());
    EXPECT_EQ(json::compact(*settings::settings_get(*state)), json::compact(*answer));
}

TEST_F(SettingsCommands, AFailedWriteAnswersItsTextInTheNewLanguage) {
    fs::create_directories(dir / "settings.json.tmp"); // the write cannot make its temporary file
    auto answer =
        settings::settings_set(app, *state, json::Json{{"language", "ko"}, {"volume", 7}});
    ASSERT_FALSE(answer);
    // The new language is applied before the error is worded, so the message is in Korean.
    EXPECT_TRUE(answer.error().starts_with("저장 실패: ")) << answer.error();
    EXPECT_EQ(settings::current_settings(*state).volume, 7);
    EXPECT_TRUE(state->store->dirty());
    fs::remove(dir / "settings.json.tmp");
    ASSERT_TRUE(state->store->save());
    EXPECT_EQ(settings::deserialize_settings(read_text(dir / "settings.json"))->volume, 7);
}

TEST(SettingsSetup, LoadsSanitizesInMemoryAndLeavesTheFile) {
    TempDir dir;
    const std::string text = R"({"theme": "neon", "kboxApiKey": " k ", "language": "en"})";
    write_text(dir / "settings.json", text);
    shell::FakeApp app;
    settings::manage_state(app, dir.path());
    auto state = app.state<settings::SettingsState>();
    ASSERT_TRUE(state);
    // neon is no known theme and becomes the default, and the key loses its blanks, but in memory
    // only: the store is not dirty and the file keeps its old text.
    EXPECT_EQ(settings::current_settings(*state).theme, "midnight");
    EXPECT_EQ(kbox::published_api_key(), "k");
    EXPECT_EQ(i18n::ui_language.load(), 1);
    EXPECT_FALSE(state->store->dirty());
    EXPECT_EQ(read_text(dir / "settings.json"), text);
}

TEST(SettingsSetup, AnUnreadableFileIsNeverOverwritten) {
    TempDir dir;
    fs::create_directories(dir / "settings.json"); // exists, cannot be read as a file
    shell::FakeApp app;
    settings::manage_state(app, dir.path());
    auto state = app.state<settings::SettingsState>();
    // The change is live but cannot be saved, because the store must not write over something it
    // could not read.
    auto answer = settings::settings_set(app, *state, json::Json{{"volume", 5}});
    EXPECT_FALSE(answer);
    EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
    EXPECT_EQ(settings::current_settings(*state).volume, 5);
}

TEST(Language, ResolutionTable) {
    struct Case {
        std::string setting;
        std::string locale;
        std::uint8_t expected;
    };
    // A recognized setting wins over the locale: ' En-us ' with ko gives 1, after trimming and
    // without regard to case. auto, and a text with no match such as e, fall to the locale. A
    // locale of none of the four languages, such as fr_FR or C, gives English.
    const Case cases[] = {
        {"ja", "ko_KR.UTF-8", 2},
        {"auto", "fr_FR.UTF-8", 1},
        {"auto", "zh_TW.UTF-8", 3},
        {"auto", "ja_JP.UTF-8", 2},
        {"auto", "ko", 0},
        {"AUTO", "en", 1},
        {" En-us ", "ko", 1},
        {"e", "C", 1},
        {"chinese", "zh_TW.UTF-8", 3},
        {"korean", "en", 0},
    };
    for (const auto& c : cases) {
        i18n::LanguageSources sources{[&] { return i18n::reduce_locale(c.locale); }};
        EXPECT_EQ(i18n::resolve_language(c.setting, sources), c.expected)
            << c.setting << " / " << c.locale;
    }
    // No index for an empty text or a single letter, which is why e above ends up with the
    // locale's answer.
    EXPECT_FALSE(i18n::language_index(""));
    EXPECT_FALSE(i18n::language_index("e"));
    EXPECT_EQ(i18n::language_index(" EN "), 1);
}

TEST(Language, ApplyingTheSameLanguageTwiceChangesNothing) {
    i18n::LanguageSources sources{[] { return std::string("en"); }};
    i18n::apply_language("zh", sources);
    EXPECT_EQ(i18n::localize({"ko", "en", "ja", "zh"}), "zh");
    i18n::apply_language("zh", sources);
    EXPECT_EQ(i18n::ui_language.load(), 3);
    // No language has this index: localize falls back to the first text, the Korean one, and
    // localize_with does the same before it adds the detail after a colon.
    i18n::ui_language = 9;
    EXPECT_EQ(i18n::localize({"ko", "en", "ja", "zh"}), "ko");
    EXPECT_EQ(i18n::localize_with({"k", "e", "j", "z"}, "d"), "k: d");
}

} // namespace
