// Automatic downloads and the cleanup of played downloads, and the housekeeping pass that
// runs both.
#include <algorithm>

#include "base/log.hpp"
#include "base/rt.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/app.hpp"

namespace podcast_dl {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// auto_download_candidates calls this with the document lock held. That order, document first and
// downloads_mutex second, is the allowed one.
bool running(PodcastState& state, std::string_view feed_url, std::string_view episode_id) {
    std::lock_guard lock(state.downloads_mutex);
    return state.downloads.contains(downloads_key(feed_url, episode_id));
}

} // namespace

// Gives copies of the addresses and ids, so the list stays usable after the caller lets go of the
// document lock.
std::vector<Pair> auto_download_candidates(const podcast::PodcastDb& db, PodcastState& state) {
    std::vector<Pair> out;
    for (const auto& show : db.shows) {
        if (show.auto_download == 0)
            continue;
        const podcast::FeedStates* states = nullptr;
        if (auto it = db.states.find(show.feed_url); it != db.states.end())
            states = &it->second;
        // The setting limits how many episodes are looked at, not how many are fetched. With
        // auto_download 3 and the first episode played, only the second and third remain, and the
        // fourth is not taken in its place.
        std::size_t looked = std::min<std::size_t>(show.auto_download, show.episodes.size());
        for (std::size_t i = 0; i < looked; ++i) {
            const auto& e = show.episodes[i];
            if (states)
                if (auto st = states->find(e.id); st != states->end())
                    if (st->second.played || st->second.file || st->second.dismissed)
                        continue;
            if (!is_downloadable_url(e.audio_url) || running(state, show.feed_url, e.id))
                continue;
            out.emplace_back(show.feed_url, e.id);
        }
    }
    return out;
}

namespace {

using Candidates = std::shared_ptr<const std::vector<Pair>>;

void log_auto_save(const Pair& candidate, const Outcome& outcome) {
    if (!outcome)
        qlog::warn(podcast::kDownloadTarget, "auto-save {} {}: {}", candidate.first,
                   candidate.second, outcome.error().text);
}

// From candidate `next` on: each transfer queued once the one before has ended, so one list
// never has two downloads running; no thread waits in between.
void auto_save_from(shell::App& app, const Candidates& list, std::size_t next) {
    // start_download gives an outcome when nothing was queued, and its callback is then not
    // called, so the loop goes on itself. Otherwise this call ends and the callback carries on
    // from next + 1. With A, B and C where B is refused, A is queued, and its end logs B's refusal
    // and queues C. Looping over refusals keeps a long run of them from deepening the stack.
    for (; next < list->size(); ++next) {
        const Pair& candidate = (*list)[next];
        // The callback outlives this call, so it copies the shared list and the index. The app is
        // held by reference and must outlive the transfers.
        auto now = start_download(app, candidate.first, candidate.second,
                                  [&app, list, next](const Outcome& outcome) {
                                      log_auto_save((*list)[next], outcome);
                                      auto_save_from(app, list, next + 1);
                                  });
        if (!now)
            return;
        log_auto_save(candidate, *now);
    }
}

} // namespace

void auto_save(shell::App& app, std::vector<Pair> candidates) {
    auto_save_from(app, std::make_shared<const std::vector<Pair>>(std::move(candidates)), 0);
}

std::vector<Pair> cleanup_candidates(const podcast::PodcastDb& db, std::int64_t now) {
    std::vector<Pair> out;
    for (const auto& show : db.shows) {
        if (show.cleanup_days == 0)
            continue;
        auto it = db.states.find(show.feed_url);
        if (it == db.states.end())
            continue;
        std::vector<std::string> due;
        // A played_at of 0 is left out, since it would make the age huge and the file due at once.
        // With cleanup_days 2 the limit is 172,800,000 ms, and an age of exactly that is due. Even
        // the largest 32-bit day count fits the 64-bit product.
        for (const auto& [id, st] : it->second)
            if (st.file && st.played && st.played_at > 0 &&
                now - st.played_at >= static_cast<std::int64_t>(show.cleanup_days) * kDayMs)
                due.push_back(id);
        // The states are in an unordered map, so sorting makes the order of deletion repeatable
        // within a show.
        std::sort(due.begin(), due.end());
        for (auto& id : due)
            out.emplace_back(show.feed_url, std::move(id));
    }
    return out;
}

std::vector<Pair> collect_cleanup(PodcastState& state, std::int64_t now) {
    // The list is complete and the document lock released before the first deletion, because
    // delete_files takes that lock itself.
    auto due = state.store->with_document(
        [&](const podcast::PodcastDb& db) { return cleanup_candidates(db, now); });
    // The predicate does the deleting: a pair whose deletion failed drops out of the list, so
    // housekeeping sends "deleted" only for the rest. dismiss is false because the played flag
    // already keeps automatic download from fetching the episode again.
    std::erase_if(due,
                  [&](const Pair& p) { return !delete_files(state, p.first, p.second, false); });
    return due;
}

void clear_downloads(shell::App& app) {
    if (auto state = app.state<PodcastState>())
        clear_downloads(*state);
}

void clear_downloads(PodcastState& state) {
    {
        // The block ends this lock before with_document takes the document lock; holding both here
        // would reverse the permitted order.
        std::lock_guard lock(state.downloads_mutex);
        for (auto& [key, handle] : state.downloads)
            handle->cancel.store(true, std::memory_order_relaxed);
    }
    // What the user cleared stays cleared: the next pass must not fetch it again at once.
    state.store->with_document([](podcast::PodcastDb& db) {
        for (auto& [feed, episodes] : db.states)
            for (auto& [id, st] : episodes)
                if (st.file) {
                    st.file.reset();
                    st.dismissed = true;
                }
    });
    state.store->mark_dirty();
    if (state.download_dir) {
        std::error_code ec;
        // The error_code form reports a failure without throwing. The result is ignored, and the
        // document has already forgotten the files.
        fs::remove_all(*state.download_dir, ec);
    }
}

// Only these two outcomes stop deletion; a missing document does not.
bool deletes_automatically(const PodcastState& state) {
    return state.load_outcome != store::LoadOutcome::Corrupt &&
           state.load_outcome != store::LoadOutcome::Unreadable;
}

} // namespace podcast_dl

namespace podcast {

void housekeeping(shell::App& app) {
    auto state = app.state<PodcastState>();
    if (!state)
        return;
    // Cleanup comes first, so the candidates below are chosen from the states it leaves. When
    // deletion is held back, automatic downloads still run.
    if (podcast_dl::deletes_automatically(*state))
        for (const auto& [feed_url, episode_id] : podcast_dl::collect_cleanup(*state, state->now()))
            emit_download(app, feed_url, episode_id, "deleted", 0, 0);
    auto candidates = state->store->with_document(
        [&](const PodcastDb& db) { return podcast_dl::auto_download_candidates(db, *state); });
    if (candidates.empty())
        return;
    // The checks of the first candidate take the document lock: off the caller's thread.
    rt::spawn_blocking([&app, candidates = std::move(candidates)]() mutable {
        // The lambda is mutable so that this really moves the list; in a const one std::move would
        // copy it.
        podcast_dl::auto_save(app, std::move(candidates));
    });
}

} // namespace podcast
