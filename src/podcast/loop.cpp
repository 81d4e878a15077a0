// The background loop "quen-podcasts": orphan folders and due downloads at start, then a
// refresh of every show 30 s later and two hours after each pass, with the page told and new
// episodes announced.
#include <future>
#include <set>
#include <thread>

#include <glib.h>

#include "base/diag.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/app.hpp"

namespace podcast_dl {
namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again without end. `from` must not be empty, as an empty one would match for ever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Notification bodies are markup for the desktop: feed texts must stay text.
std::string escaped(std::string_view text) {
    // The length is passed because a view need not end in NUL. GLib allocates the result, so it
    // must be released with g_free.
    std::unique_ptr<char, decltype(&g_free)> out(
        g_markup_escape_text(text.data(), static_cast<gssize>(text.size())), g_free);
    return out ? std::string(out.get()) : std::string();
}

} // namespace

void remove_orphan_folders(PodcastState& state) {
    if (!state.download_dir)
        return;
    // Filled under the document lock, then used without it, so the slow folder deletions below do
    // not block the document.
    std::set<std::string> known;
    state.store->with_document([&](const podcast::PodcastDb& db) {
        for (const auto& show : db.shows)
            known.insert(hash::fnv1a64_key(show.feed_url));
    });
    std::error_code ec;
    fs::directory_iterator it(*state.download_dir, ec);
    // A download folder that does not exist yet ends here too, with nothing to remove.
    if (ec)
        return;
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code kind;
        // Loose files are left alone, and so is an entry whose kind cannot be read.
        if (!fs::is_directory(it->path(), kind) || kind)
            continue;
        if (known.contains(podcast::path_text(it->path().filename())))
            continue;
        // Kept apart from `ec`, so one folder that cannot be deleted does not end the walk over
        // the others.
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (!gone)
            ++removed;
    }
    if (removed > 0)
        qlog::info(podcast::kDownloadTarget, "removed {} orphan podcast folders", removed);
}

// The entry must hold at least one episode, since the first is read without a check;
// notify_new_episodes skips empty entries.
Notice notice_of(const podcast::NewEpisodes& entry) {
    Notice n;
    n.title = i18n::localize(i18n::msg::podcast::new_episode) + " \u00B7 " + entry.title;
    if (entry.episodes.size() == 1) {
        n.body = entry.episodes[0].title;
    } else {
        n.body = i18n::localize(i18n::msg::podcast::and_more);
        replace_all(n.body, "{title}", entry.episodes[0].title);
        // The first episode is named in the text, so it is not counted: three new episodes give
        // "2".
        replace_all(n.body, "{n}", std::to_string(entry.episodes.size() - 1));
    }
    return n;
}

void notify_new_episodes(shell::App& app, const std::vector<podcast::NewEpisodes>& fresh) {
    for (const auto& entry : fresh) {
        if (!entry.notify || entry.episodes.empty())
            continue;
        auto n = notice_of(entry);
        // A failed notification is only logged, and the remaining shows still get theirs.
        if (auto shown = app.notify(n.title, escaped(n.body)); !shown)
            qlog::warn(podcast::kDownloadTarget, "notification failed: {}", shown.error());
    }
}

void startup_steps(shell::App& app) {
    auto state = app.state<PodcastState>();
    if (!state)
        return;
    if (!deletes_automatically(*state)) {
        qlog::info(podcast::kDownloadTarget,
                   "podcasts.json did not load: no automatic deletion this run");
        return;
    }
    // The due downloads that follow are deleted without a "deleted" event, unlike in housekeeping.
    remove_orphan_folders(*state);
    (void)collect_cleanup(*state, state->now());
}

bool run_pass(shell::App& app) {
    auto state = app.state<PodcastState>();
    if (!state)
        return false;
    bool empty =
        state->store->with_document([](const podcast::PodcastDb& db) { return db.shows.empty(); });
    if (empty)
        return false;
    // std::function needs a callable that can be copied and a promise can only be moved, so the
    // callback shares it through a pointer.
    auto promise = std::make_shared<std::promise<podcast::Refreshed>>();
    auto future = promise->get_future();
    podcast::refresh_all(state,
                         [promise](podcast::Refreshed r) { promise->set_value(std::move(r)); });
    // Blocks the calling thread until every feed is done, so a pass belongs on a thread of its own
    // and not on the task runtime that runs the callback.
    auto refreshed = future.get();
    app.emit("podcasts-updated", refreshed.items);
    notify_new_episodes(app, refreshed.fresh);
    // Runs after the merges, so episodes found by this refresh can be downloaded in the same pass.
    podcast::housekeeping(app);
    return true;
}

void background_pass(shell::App& app, const Timer& timer) {
    startup_steps(app);
    timer.wait(std::chrono::seconds(30));
    // The result of a pass is ignored: without shows the loop keeps waiting, and a show added
    // later is refreshed by the next pass.
    for (;;) {
        (void)run_pass(app);
        timer.wait(std::chrono::seconds(7'200));
    }
}

void start_background_loop(shell::App& app) {
    try {
        // The detached thread keeps a reference to the app, which must therefore stay alive as
        // long as the loop runs.
        std::thread([&app] {
            diag::set_thread_name("quen-podcasts");
            (void)diag::panic_guard("quen-podcasts", [&app] { background_pass(app, Timer{}); });
        }).detach();
    } catch (const std::system_error&) {
        // The loop is a convenience: the program runs on without it.
    }
}

void Timer::wait(std::chrono::seconds delay) const {
    // The Timer{} of start_background_loop has no sleep function, so it falls through to the real
    // sleep.
    if (sleep)
        return sleep(delay);
    std::this_thread::sleep_for(delay);
}

} // namespace podcast_dl
