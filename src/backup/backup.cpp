/*
 * Writes the settings and bookmarks to a JSON backup and reads such a file back. Export copies
 * both stores, builds the text and writes it atomically. Import parses and checks the file,
 * patches the stored settings, applies their side effects and saves them, and merges the bookmarks
 * last. A failure in the settings part therefore returns before the bookmarks are touched. The
 * overloads that take Args are the command entry points: they fetch the states and the path and
 * hand over to the overloads that do the work.
 */
#include "backup/backup.hpp"
#include "commands/bodies.hpp"

#include <cerrno>
#include <chrono>

#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"

namespace settings {
namespace {

// Milliseconds since 1970; a clock set before that gives 0 instead of a negative time.
std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

} // namespace

const json::Record<Backup>& Backup::json_record() {
    using json::field;
    using json::Need;
    // Built on the first call and shared by later ones. Only marks lacks Need::Required, and
    // settings_import skips the merge when it is absent.
    static const json::Record<Backup> record{
        "Backup",
        {
            field("kind", &Backup::kind, Need::Required),
            field("appVersion", &Backup::appVersion, Need::Required),
            field("exported", &Backup::exported, Need::Required),
            field("settings", &Backup::settings, Need::Required),
            field("marks", &Backup::marks),
        }};
    return record;
}

std::string backup_text(const Settings& settings, const marks::Marks& marks,
                        std::int64_t exported_ms) {
    json::Ordered doc = json::Ordered::object();
    // settings_import compares with this same constant, so a changed value makes it refuse backups
    // written before the change.
    doc["kind"] = kBackupKind;
    doc["appVersion"] = QUEN_VERSION;
    doc["exported"] = exported_ms;
    doc["settings"] = json::Ordered(serialize_settings(settings));
    doc["marks"] = store::write_marks(marks);
    return json::pretty(doc);
}

std::expected<json::Ordered, std::string> settings_export(SettingsState& settings,
                                                          marks::MarksState& marks,
                                                          const std::filesystem::path& path) {
    // The text is built and written from copies, not from the live documents.
    Settings copy = current_settings(settings);
    marks::Marks marks_copy = marks.store->copy();
    if (auto written = store::write_atomic(path, backup_text(copy, marks_copy, now_ms())); !written)
        return std::unexpected(written.error());
    return json::Ordered(nullptr);
}

std::expected<json::Ordered, std::string> settings_import(shell::App& app, SettingsState& settings,
                                                          marks::MarksState& marks,
                                                          const std::filesystem::path& path) {
    // The page drops its waiting key fields for an import, whatever its outcome.
    unstage_keys(settings, Json(nullptr));
    auto bytes = store::read_file(path);
    if (!bytes)
        return std::unexpected(i18n::localize_with(i18n::msg::common::cant_open_file,
                                                   store::os_error_text(bytes.error())));
    auto backup = json::from_text<Backup>(*bytes);
    // Text that does not parse, another kind and settings that are not a JSON object share one
    // message.
    if (!backup || backup->kind != kBackupKind || !backup->settings.is_object())
        return std::unexpected(i18n::localize(i18n::msg::settings::not_backup));

    auto patched = settings.store->with_document(
        [&](Settings& stored) -> std::expected<Settings, std::string> {
            // A refused patch leaves through here, before the store is marked dirty and before any
            // side effect or save.
            if (auto s = apply_patch(stored, backup->settings); !s)
                return std::unexpected(s.error());
            // The patched settings go out as a copy, for the side effects and the reply after
            // with_document has returned.
            return stored;
        });
    if (!patched)
        return std::unexpected(patched.error());
    settings.store->mark_dirty();
    // What runs must match what is stored, so the key and language follow before the save.
    apply_side_effects(app, settings, *patched);
    // A failed save ends the import with its error. The patched settings are already in the store
    // and applied by then, and the bookmarks are not merged.
    if (auto saved = settings.store->save(); !saved)
        return std::unexpected(saved.error());

    // Without bookmarks in the backup the stored ones stay as they are.
    if (backup->marks) {
        marks.store->with_document(
            [&](marks::Marks& doc) { marks::merge_backup(doc, *backup->marks); });
        marks.store->mark_dirty();
        (void)marks.store->save(); // a failure is logged and the saver tries again
    }
    return settings_to_json(*patched);
}

// Without a grant for the path the command answers with the save error for EACCES, before it reads
// a store or writes a file.
lib::Reply settings_export(lib::Args& args) {
    // Only where the user chose in the save dialog: the page's text never names the file.
    if (!args.app().write_grants().take(args.path("path")))
        return std::unexpected(store::save_failed(EACCES));
    return settings_export(args.state<SettingsState>(), args.state<marks::MarksState>(),
                           args.path("path"));
}

lib::Reply settings_import(lib::Args& args) {
    return settings_import(args.app(), args.state<SettingsState>(), args.state<marks::MarksState>(),
                           args.path("path"));
}

} // namespace settings
