/*
 * Runs the settings commands. The lib::Args wrappers unpack the state and arguments and call the
 * overloads that do the work, while settings_stage goes straight to stage_keys. A change is
 * patched into the record first, then its staged keys are dropped, the store is marked dirty, the
 * side effects run and the file is saved, before the new record goes back as the answer.
 */
#include "commands/bodies.hpp"

#include <cerrno>

#include "base/hook.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "settings/kbox_key.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace settings {
namespace {

// The window placement belongs to the desktop module; until it is connected nothing is reset.
hook::BasicHook<shell::App&> window_forgetter; // connected by on_remember_window_off

} // namespace

bool on_remember_window_off(std::function<void(shell::App&)> forget) {
    return window_forgetter.connect(std::move(forget));
}

void apply_side_effects(shell::App& app, SettingsState& state, const Settings& copy) {
    // The key is read afresh from the store, not from `copy`, so a change that landed in between
    // is the one published.
    kbox::publish_api_key(current_settings(state).kboxApiKey);
    i18n::apply_language(copy.language);
    // Notifies after each change made while the setting is off, not just the change that turns it
    // off.
    if (!copy.rememberWindow)
        window_forgetter.notify(app);
}

std::expected<json::Ordered, std::string> settings_get(SettingsState& state) {
    return settings_to_json(current_settings(state));
}

std::expected<json::Ordered, std::string> settings_set(shell::App& app, SettingsState& state,
                                                       const Json& patch) {
    auto patched =
        state.store->with_document([&](Settings& stored) -> std::expected<Settings, std::string> {
            if (auto s = apply_patch(stored, patch); !s)
                return std::unexpected(s.error());
            // Copied inside the callback, so the side effects and the answer describe this change
            // even if another follows at once.
            return stored;
        });
    if (!patched)
        return std::unexpected(patched.error());
    // A key sent now is no longer waiting.
    unstage_keys(state, patch);
    state.store->mark_dirty();
    apply_side_effects(app, state, *patched);
    // A failed save is reported as an error, but by then the record in memory has changed and the
    // side effects have run.
    if (auto saved = state.store->save(); !saved)
        return std::unexpected(saved.error());
    return settings_to_json(*patched);
}

std::expected<json::Ordered, std::string> i18n_resolve(std::string_view setting) {
    return json::Ordered(i18n::language_code(i18n::resolve_language(setting)));
}

lib::Reply settings_get(lib::Args& args) {
    return settings_get(args.state<SettingsState>());
}

lib::Reply settings_set(lib::Args& args) {
    return settings_set(args.app(), args.state<SettingsState>(), args.value("patch"));
}

lib::Reply settings_stage(lib::Args& args) {
    if (auto staged = stage_keys(args.state<SettingsState>(), args.value("patch")); !staged)
        return std::unexpected(staged.error());
    return json::Ordered(nullptr);
}

lib::Reply i18n_resolve(lib::Args& args) {
    return i18n_resolve(args.str("setting"));
}

} // namespace settings
