/*
 * Sends settings, backup and storage commands with JSON bodies through the dispatcher and checks
 * the JSON text that comes back, the thread that answers and the files left on disk. SetUp points
 * the data folder at a temporary one, sets up the documents and then binds the three command
 * tables. The tests go through call, which blocks until the answer is there, so commands run one
 * after another. Staged keys stay aside until flush_documents, which the tests call in place of
 * the program's end.
 */
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/setup/documents.hpp"
#include "backup/backup.hpp"
#include "base/diag.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "history/marks.hpp"
#include "i18n/i18n.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"
#include "store/storage.hpp"
#include "tests/store/fixture.hpp"

namespace {

using testing_store::read_text;
using testing_store::TempDir;

// When ok is false, json holds the error's text in place of the result.
struct Answer {
    bool ok = false;
    std::string json;
    std::string thread; // the name of the thread that answered
};

// Calls a command the way the page's bridge does and waits for its one answer.
class Bridge : public ::testing::Test {
  protected:
    // The environment comes before setup_documents so that the documents open in dir, where the
    // tests then look for settings.json.
    void SetUp() override {
        i18n::ui_language = 1;
        ::setenv("QUEN_DATA_DIR", dir.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ASSERT_TRUE(lib::setup_documents(app));
        dispatcher.bind(settings::kCommands);
        dispatcher.bind(settings::kBackupCommands);
        dispatcher.bind(storage::kCommands);
    }
    void TearDown() override { ::unsetenv("QUEN_DATA_DIR"); }

    Answer call(const std::string& command, json::Json body) {
        // Shared, because the responder holds on to it and may be called on another thread.
        // set_value throws on a second call, so a command must answer once, and get below waits
        // with no time limit, so it must answer at all.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        shell::Invocation invocation;
        invocation.command = command;
        invocation.body = std::move(body);
        invocation.responder = shell::Responder([promise](bool ok, std::string json) {
            // The name is taken inside the responder, so it is that of the answering thread, not
            // of the test.
            promise->set_value({ok, std::move(json), diag::thread_name()});
        });
        EXPECT_TRUE(dispatcher.invoke(std::move(invocation)));
        return answer.get();
    }

    // Order matters: the dispatcher is made with app and goes before it, and the folder goes last.
    TempDir dir;
    shell::FakeApp app;
    lib::Dispatcher dispatcher{app};
};

TEST_F(Bridge, SettingsCommandsAnswerInRecordOrder) {
    auto set = call("settings_set", {{"patch", {{"volume", 55}}}});
    ASSERT_TRUE(set.ok) << set.json;
    EXPECT_TRUE(set.json.starts_with(R"({"startMode":"ask","language":"auto")")) << set.json;
    // Volume is a double, so 55 comes back as 55.0.
    EXPECT_NE(set.json.find(R"("volume":55.0)"), std::string::npos);
    auto get = call("settings_get", json::Json::object());
    EXPECT_EQ(get.json, set.json);

    auto bad = call("settings_set", {{"patch", {{"volume", "loud"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.json.find("Invalid settings value: invalid type: string"), std::string::npos)
        << bad.json;

    auto backup = (dir / "backup.json").string();
    // Export needs a grant for the path; without one it answers Permission denied.
    app.write_grants().grant(backup);
    EXPECT_TRUE(call("settings_export", {{"path", backup}}).ok);
    auto imported = call("settings_import", {{"path", backup}});
    ASSERT_TRUE(imported.ok) << imported.json;
    // Equal text also shows that the refused patch above changed nothing.
    EXPECT_EQ(imported.json, set.json);

    auto resolved = call("i18n_resolve", {{"setting", "ja-JP"}});
    EXPECT_EQ(resolved.json, R"("ja")");
}

// The backup goes only where the user chose in the save dialog, and once: a page that names
// another file (a shell's start file) is refused and the file is left as it was.
TEST_F(Bridge, ExportWritesOnlyWhereTheSaveDialogAnswered) {
    const auto profile = dir / ".profile";
    std::ofstream(profile) << "# mine\n";
    auto refused = call("settings_export", {{"path", profile.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("Permission denied"), std::string::npos) << refused.json;
    EXPECT_EQ(read_text(profile), "# mine\n");

    const auto chosen = dir / "backup.json";
    app.write_grants().grant(chosen);
    EXPECT_TRUE(call("settings_export", {{"path", chosen.string()}}).ok);
    // The first export used the grant up, so the same path is now refused.
    EXPECT_FALSE(call("settings_export", {{"path", chosen.string()}}).ok);
    EXPECT_FALSE(call("settings_export", {{"path", profile.string()}}).ok);
    EXPECT_EQ(read_text(profile), "# mine\n");
}

// What settings.json holds for a service key; "" when the file or the key is not there.
std::string stored_key(const std::filesystem::path& file, const char* key) {
    if (!std::filesystem::exists(file))
        return "";
    auto value = json::Json::parse(read_text(file));
    return value.value(key, "");
}

TEST_F(Bridge, AStagedKeyIsWrittenOnlyWhenTheProgramEnds) {
    const auto file = dir / "settings.json";
    auto staged = call("settings_stage", {{"patch", {{"kboxApiKey", "typed-key"}}}});
    ASSERT_TRUE(staged.ok) << staged.json;
    EXPECT_EQ(staged.json, "null");
    // Kept aside: neither the record nor the file has it yet.
    EXPECT_NE(call("settings_get", json::Json::object()).json.find(R"("kboxApiKey":"")"),
              std::string::npos);
    EXPECT_EQ(stored_key(file, "kboxApiKey"), "");
    // Only now does the staged key reach the file.
    lib::flush_documents(app);
    EXPECT_EQ(stored_key(file, "kboxApiKey"), "typed-key");
}

TEST_F(Bridge, StagingTakesOnlyServiceKeyTexts) {
    // A field that is no service key, a key with a number for its text, a good key beside another
    // field, and a list. The third is refused whole, not taken in part.
    for (const auto& patch :
         {json::Json{{"volume", 5}}, json::Json{{"kboxApiKey", 5}},
          json::Json{{"kboxApiKey", "k"}, {"theme", "ocean"}}, json::Json::array({"kboxApiKey"})}) {
        auto refused = call("settings_stage", {{"patch", patch}});
        EXPECT_FALSE(refused.ok) << patch.dump();
        EXPECT_NE(refused.json.find("Invalid settings format"), std::string::npos) << refused.json;
    }
    // Had a refused patch left a key staged, this would create the file.
    lib::flush_documents(app);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(Bridge, AnImportDropsTheStagedKeysWhateverItsOutcome) {
    const auto file = dir / "settings.json";
    ASSERT_TRUE(call("settings_set", {{"patch", {{"opensubtitlesApiKey", "backedup"}}}}).ok);
    auto backup = (dir / "backup.json").string();
    app.write_grants().grant(backup);
    ASSERT_TRUE(call("settings_export", {{"path", backup}}).ok);

    // If the staged key outlived the import, the flush would write typed over backedup.
    ASSERT_TRUE(call("settings_stage", {{"patch", {{"opensubtitlesApiKey", "typed"}}}}).ok);
    ASSERT_TRUE(call("settings_import", {{"path", backup}}).ok);
    lib::flush_documents(app);
    EXPECT_EQ(stored_key(file, "opensubtitlesApiKey"), "backedup");

    // The same with an import that fails because its file is missing: the staged key is dropped
    // here too.
    ASSERT_TRUE(call("settings_stage", {{"patch", {{"opensubtitlesApiKey", "typed"}}}}).ok);
    EXPECT_FALSE(call("settings_import", {{"path", (dir / "missing.json").string()}}).ok);
    lib::flush_documents(app);
    EXPECT_EQ(stored_key(file, "opensubtitlesApiKey"), "backedup");
}

// Folder walks and deletions answer from the blocking pool, never from the caller's thread or
// a runtime thread that timers and network work share.
TEST_F(Bridge, StorageCommandsRunAsTasks) {
    auto usage = call("storage_usage", json::Json::object());
    ASSERT_TRUE(usage.ok) << usage.json;
    EXPECT_TRUE(usage.json.starts_with(R"({"podcastsBytes":0,"thumbsBytes":0)")) << usage.json;
    EXPECT_EQ(usage.thread, "quen-blocking");
    auto refused = call("storage_clear", {{"kind", "recordings"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("This item can't be deleted"), std::string::npos);
    EXPECT_EQ(refused.thread, "quen-blocking");
}

} // namespace
