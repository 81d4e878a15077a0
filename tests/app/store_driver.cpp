// Sets the documents up in the folder given as its argument and changes them without end,
// one line on standard output per round of changes; the kill test ends it with SIGKILL.
// With a document ("history" or "settings") and an interval in milliseconds after the folder,
// it changes only that document, once an interval, and leaves every write to the saver.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/setup/documents.hpp"
#include "history/history.hpp"
#include "history/marks.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"

namespace {

void change_history(history::HistoryStore& store, long round) {
    history::HistoryInput input;
    input.url = "file:///media/stream.mkv";
    input.position = double(round);
    store.with_document([&](history::History& h) { (void)history::upsert(h, input, 0); });
    store.mark_dirty();
}

void change_settings(settings::SettingsStore& store, long round) {
    store.with_document([&](settings::Settings& s) { s.volume = double(round % 150); });
    store.mark_dirty();
}

[[noreturn]] void stream(shell::FakeApp& app, std::string_view document,
                         std::chrono::milliseconds interval) {
    auto history_state = app.state<history::HistoryState>();
    auto settings_state = app.state<settings::SettingsState>();
    for (long round = 0;; ++round) {
        if (document == "history")
            change_history(*history_state->store, round);
        else
            change_settings(*settings_state->store, round);
        std::printf("%ld\n", round);
        std::fflush(stdout);
        std::this_thread::sleep_for(interval);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    ::setenv("QUEN_DATA_DIR", argv[1], 1);
    shell::FakeApp app;
    if (!lib::setup_documents(app))
        return 1;
    if (argc == 4)
        stream(app, argv[2], std::chrono::milliseconds(std::atol(argv[3])));
    auto settings_state = app.state<settings::SettingsState>();
    auto marks_state = app.state<marks::MarksState>();
    auto history_state = app.state<history::HistoryState>();
    for (long round = 0;; ++round) {
        (void)settings::settings_set(app, *settings_state,
                                     settings::Json{{"volume", double(round % 150)},
                                                    {"folders", {std::string(round % 97, 'f')}}});
        marks_state->store->with_document([&](marks::Marks& m) {
            m.bookmarks["/media/" + std::to_string(round % 50)] = {
                marks::Bookmark{double(round), std::string(round % 300, 'n'), round}};
        });
        marks_state->store->mark_dirty();
        history_state->store->with_document([&](history::History& h) {
            history::HistoryItem item;
            item.id = std::to_string(round);
            item.url = "file:///media/" + std::to_string(round);
            item.title = std::string(round % 200, 't');
            item.kind = "video";
            h.items.insert(h.items.begin(), item);
            if (h.items.size() > 300)
                h.items.pop_back();
        });
        history_state->store->mark_dirty();
        if (round % 5 == 0)
            (void)history_state->store->save();
        std::printf("%ld\n", round);
        std::fflush(stdout);
    }
}
