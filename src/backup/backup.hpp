#pragma once
// The settings backup: the settings, the bookmarks and the folder skips in one file of kind
// "quen-settings-backup".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "history/marks.hpp"
#include "settings/settings.hpp"

namespace settings {

inline constexpr std::string_view kBackupKind = "quen-settings-backup";

struct Backup {
    std::string kind;
    std::string appVersion;
    std::int64_t exported = 0;
    Json settings;
    std::optional<marks::Marks> marks;

    static const json::Record<Backup>& json_record();
};

// The backup file's text: pretty JSON, settings keys in byte order.
std::string backup_text(const Settings& settings, const marks::Marks& marks,
                        std::int64_t exported_ms);

std::expected<json::Ordered, std::string> settings_export(SettingsState& settings,
                                                          marks::MarksState& marks,
                                                          const std::filesystem::path& path);
std::expected<json::Ordered, std::string> settings_import(shell::App& app, SettingsState& settings,
                                                          marks::MarksState& marks,
                                                          const std::filesystem::path& path);

} // namespace settings
