// Sets the documents up in the folder given as its argument and changes them without end,
// one line on standard output per round of changes; the kill test ends it with SIGKILL.
#include <cstdio>
#include <cstdlib>

#include "app/setup/documents.hpp"
#include "history/history.hpp"
#include "history/marks.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    ::setenv("QUEN_DATA_DIR", argv[1], 1);
    shell::FakeApp app;
    if (!lib::setup_documents(app))
        return 1;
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
