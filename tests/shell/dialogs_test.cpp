// The file dialogs' filters: an extension matches whatever the case of the file's name.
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
