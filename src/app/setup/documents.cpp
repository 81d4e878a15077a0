/*
 * Loads the program's documents at start and writes them at exit by walking two fixed tables of
 * function pointers. Each load step gets the data directory resolved once in setup_documents,
 * while flush steps find their state through the app.
 */
#include "app/setup/documents.hpp"

#include <array>
#include <cstdlib>

#include "app/lib.hpp"
#include "base/diag.hpp"
#include "base/log.hpp"
#include "desktop/winstate.hpp"
#include "history/history.hpp"
#include "history/marks.hpp"
#include "music/commands.hpp"
#include "music/playlists.hpp"
#include "podcast/podcast.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace lib {
namespace {

constexpr auto kDocumentSteps = std::to_array<DocumentStep>({
    {"settings.json", settings::manage_state},
    {"history.json", history::manage_state},
    {"podcasts.json", podcast::manage_state},
    {"marks.json", marks::manage_state},
    {"music", music::manage_state},
    {"playlists.json", playlists::manage_state},
});

// Does nothing when the state was never managed. The save result is dropped so that one failure
// does not stop the later steps.
template <class State> void flush_state(shell::App& app) {
    if (auto state = app.state<State>())
        (void)state->store->save();
}

// The order differs from loading, and "music" has no step here.
constexpr auto kFlushSteps = std::to_array<FlushStep>({
    {"history.json", flush_state<history::HistoryState>},
    {"marks.json", flush_state<marks::MarksState>},
    {"podcasts.json", flush_state<podcast::PodcastState>},
    {"window.json", winstate::save_window},
    {"playlists.json", flush_state<playlists::PlaylistsState>},
    {"settings.json", settings::save_at_exit},
});

// A set QUEN_DATA_DIR, even an empty one, selects the normal identifier although a portable data
// folder exists.
std::string_view identifier() {
    bool portable = std::getenv("QUEN_DATA_DIR") == nullptr && store::portable_data_dir();
    return portable ? kPortableIdentifier : kIdentifier;
}

} // namespace

std::span<const DocumentStep> document_steps() {
    return kDocumentSteps;
}
std::span<const FlushStep> flush_steps() {
    return kFlushSteps;
}

// The crash-log folder is recorded before the first document is loaded.
shell::Status setup_documents(shell::App& app) {
    diag::set_crash_log_dir(user_log_dir(identifier()));
    std::filesystem::path dir = store::data_dir(app);
    qlog::info("app", "data dir: {}", dir.string());
    for (const auto& step : kDocumentSteps)
        step.load(app, dir);
    return {};
}

void flush_documents(shell::App& app) {
    for (const auto& step : kFlushSteps)
        step.flush(app);
}

} // namespace lib
