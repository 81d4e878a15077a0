/*
 * Exports and imports the settings backup by direct calls, with no command dispatcher between. The
 * fixture gives each test an empty temporary data folder, a fake app and the settings and marks
 * states that manage_state puts into it. A test then compares the result of a call with the live
 * records and the files on disk. The interface language and the published key belong to the whole
 * process, so SetUp puts the language back to English before messages are compared.
 */
#include "backup/backup.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "settings/kbox_key.hpp"
#include "shell/fake.hpp"
#include "tests/store/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

class SettingsBackup : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::ui_language = 1;
        settings::manage_state(app, dir.path());
        marks::manage_state(app, dir.path());
        settings_state = app.state<settings::SettingsState>();
        marks_state = app.state<marks::MarksState>();
        // A fatal failure here keeps the test body from running, so the tests use both states
        // without checking them for null.
        ASSERT_TRUE(settings_state && marks_state);
    }
    void set_bookmarks(const std::string& key, double time) {
        marks_state->store->with_document([&](marks::Marks& m) {
            m.bookmarks[key] = {marks::Bookmark{time, "n", 1}};
        });
    }
    // Declared first and so destroyed last, after the app and the states whose files lie in it.
    TempDir dir;
    shell::FakeApp app;
    std::shared_ptr<settings::SettingsState> settings_state;
    std::shared_ptr<marks::MarksState> marks_state;
};

TEST_F(SettingsBackup, ExportThenImportRoundTrips) {
    ASSERT_TRUE(settings::settings_set(app, *settings_state, json::Json{{"volume", 42}}));
    set_bookmarks("a", 1);
    fs::path file = dir / "new/folder/backup.json";
    ASSERT_TRUE(settings::settings_export(*settings_state, *marks_state, file));
    EXPECT_FALSE(fs::exists(store::with_suffix(file, ".tmp")));
    std::string text = read_text(file);
    EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"quen-settings-backup\",\n  \"appVersion\": "))
        << text;

    // Volume goes 42, 10, 42 again: it differs from the exported value before the import, so only
    // the import can bring it back.
    ASSERT_TRUE(settings::settings_set(app, *settings_state, json::Json{{"volume", 10}}));
    set_bookmarks("a", 9);
    set_bookmarks("b", 2);
    auto answer = settings::settings_import(app, *settings_state, *marks_state, file);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["volume"], 42.0);
    auto m = marks_state->store->copy();
    EXPECT_EQ(m.bookmarks.at("a").front().time, 1); // replaced by the backup's list
    EXPECT_EQ(m.bookmarks.at("b").front().time, 2); // not in the backup: kept
    EXPECT_TRUE(fs::exists(dir / "marks.json"));
    EXPECT_EQ(settings::deserialize_settings(read_text(dir / "settings.json"))->volume, 42);
}

TEST_F(SettingsBackup, OtherFilesAreRefused) {
    const std::string not_backup = "This is not a Quen settings backup";
    // In order: an empty file, a byte order mark before good text, a kind in other letter case, a
    // fractional exported, no exported, settings that are null or a list, and a repeated kind.
    const std::string kinds[] = {
        "",
        "\xEF\xBB\xBF{\"kind\":\"quen-settings-backup\",\"appVersion\":\"1\",\"exported\":1,"
        "\"settings\":{}}",
        R"({"kind":"Quen-Settings-Backup","appVersion":"1","exported":1,"settings":{}})",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1.5,"settings":{}})",
        R"({"kind":"quen-settings-backup","appVersion":"1","settings":{}})",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":null})",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":[]})",
        R"({"kind":"quen-settings-backup","kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":{}})",
    };
    for (const auto& text : kinds) {
        write_text(dir / "b.json", text);
        auto r = settings::settings_import(app, *settings_state, *marks_state, dir / "b.json");
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), not_backup) << text;
    }
    auto missing = settings::settings_import(app, *settings_state, *marks_state, dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Can't open the file: No such file or directory (os error 2)");
}

TEST_F(SettingsBackup, PartialSettingsAndNoMarks) {
    set_bookmarks("keep", 3);
    // Volume 999 is cut to the limit of 150, ja is language index 2, and null marks leave the
    // bookmarks alone.
    write_text(
        dir / "b.json",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":{"volume":999,"language":"ja"},"marks":null})");
    auto r = settings::settings_import(app, *settings_state, *marks_state, dir / "b.json");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["volume"], 150.0);
    EXPECT_EQ(i18n::ui_language.load(), 2);
    EXPECT_TRUE(marks_state->store->copy().bookmarks.contains("keep"));

    // Index 1 is English. The next file has a valid language, ko, which is index 0, beside a bad
    // volume: an index still at 1 shows that a refused import does not apply its language.
    i18n::ui_language = 1;
    write_text(
        dir / "c.json",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":{"volume":"x","language":"ko"}})");
    auto bad = settings::settings_import(app, *settings_state, *marks_state, dir / "c.json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid settings value: ")) << bad.error();
    EXPECT_EQ(i18n::ui_language.load(), 1);
}

TEST_F(SettingsBackup, AFailedSaveStillAppliesWhatIsLive) {
    write_text(
        dir / "b.json",
        R"({"kind":"quen-settings-backup","appVersion":"1","exported":1,"settings":{"language":"zh","kboxApiKey":"imported"}})");
    // A folder under the temporary file's name makes the save fail after the new values are
    // already in memory.
    fs::create_directories(dir / "settings.json.tmp");
    auto r = settings::settings_import(app, *settings_state, *marks_state, dir / "b.json");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("保存失败: ")) << r.error(); // in the imported language
    EXPECT_EQ(i18n::ui_language.load(), 3);
    EXPECT_EQ(kbox::published_api_key(), "imported");
    // Still dirty, so a later save can write what this one could not.
    EXPECT_TRUE(settings_state->store->dirty());
}

} // namespace
