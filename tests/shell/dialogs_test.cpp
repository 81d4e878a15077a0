// The file dialogs: filters match an extension whatever the case of the file's name, and the
// folder dialog answers only folders that exist.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/gtk/shell.hpp"

namespace {

bool filter_takes(const std::string& extension, const char* name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, shell::gtk::extension_pattern(extension).c_str());
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    const bool taken = gtk_file_filter_filter(filter, &info);
    g_object_unref(filter);
    return taken;
}

TEST(DialogFilter, ExtensionMatchesWithoutRegardToCase) {
    EXPECT_EQ(shell::gtk::extension_pattern("json"), "*.[jJ][sS][oO][nN]");
    EXPECT_EQ(shell::gtk::extension_pattern("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(shell::gtk::extension_pattern("*"), "*");
    EXPECT_TRUE(filter_takes("json", "Quen 설정 20260305.json"));
    EXPECT_TRUE(filter_takes("json", "BACKUP.JSON"));
    EXPECT_TRUE(filter_takes("json", "b.Json"));
    EXPECT_FALSE(filter_takes("json", "b.jsonl"));
    EXPECT_FALSE(filter_takes("json", "json"));
    EXPECT_TRUE(filter_takes("*", "anything"));
}

} // namespace

namespace {

using shell::gtk::chooser_answer;
namespace fs = std::filesystem;

// GTK's folder chooser accepts a typed name whose parent exists; such a folder is not answered.
TEST(DialogAnswer, FolderDialogAnswersOnlyExistingFolders) {
    const auto dir = fs::temp_directory_path() / ("quen-dialog-" + std::to_string(::getpid()));
    fs::create_directories(dir / "Music" / "Artist");
    std::ofstream(dir / "Music" / "song.mp3") << "x";
    fs::create_directory_symlink(dir / "Music" / "Artist", dir / "Music" / "Link");
    const auto folder = (dir / "Music" / "Artist").string();
    const auto typed = (dir / "Music" / "Artst").string();
    const auto file = (dir / "Music" / "song.mp3").string();
    const auto link = (dir / "Music" / "Link").string();
    using Json = nlohmann::json;

    EXPECT_EQ(chooser_answer({folder}, false, true), Json(folder));
    EXPECT_EQ(chooser_answer({link}, false, true), Json(link));
    EXPECT_EQ(chooser_answer({typed}, false, true), Json(nullptr));
    EXPECT_EQ(chooser_answer({file}, false, true), Json(nullptr));
    EXPECT_EQ(chooser_answer({}, false, true), Json(nullptr));
    EXPECT_EQ(chooser_answer({typed, folder}, true, true), Json::array({folder}));
    EXPECT_EQ(chooser_answer({typed}, true, true), Json(nullptr));
    // A file dialog answers what was chosen, a name to be saved included.
    EXPECT_EQ(chooser_answer({typed}, false, false), Json(typed));
    EXPECT_EQ(chooser_answer({file, typed}, true, false), Json::array({file, typed}));
    EXPECT_EQ(chooser_answer({}, true, false), Json::array());
    fs::remove_all(dir);
}

} // namespace
