// The refresh of every subscribed show: all feeds fetched at once, merged together.
#include <mutex>

#include "base/log.hpp"
#include "podcast/podcast_dl.hpp"

namespace podcast {
namespace {

// The fetches of one refresh; the last one to finish merges them all.
struct Round {
    std::shared_ptr<PodcastState> state;
    // The feed addresses as they stood when the refresh began. The index ties this list to
    // results: slot i holds the answer for urls[i].
    std::vector<std::string> urls;
    std::mutex mutex; // guards results and remaining
    // A slot stays empty until its fetch has answered; merge_all needs all of them filled.
    std::vector<std::optional<Result<FetchedFeed>>> results;
    std::size_t remaining = 0;
    std::function<void(Refreshed)> done;
};

// Runs once per round, after the last fetch has answered, so it reads results without taking the
// mutex.
Refreshed merge_all(Round& round) {
    Refreshed out;
    std::int64_t now = round.state->now();
    out.items = round.state->store->with_document([&](PodcastDb& db) {
        for (std::size_t i = 0; i < round.urls.size(); ++i) {
            const std::string& url = round.urls[i];
            auto& result = *round.results[i];
            // A feed that failed is logged and skipped; the other feeds of the round are still
            // merged.
            if (!result) {
                qlog::warn(kLogTarget, "refresh {}: {}", url, result.error());
                continue;
            }
            auto fresh = apply_feed(db.shows, url, std::move(*result), now);
            // Looked up after apply_feed, so the title and notify flag are those the show has
            // after the merge. No show may match, if it left the document during the fetches.
            auto show = std::find_if(db.shows.begin(), db.shows.end(),
                                     [&](const Show& s) { return s.feed_url == url; });
            if (show != db.shows.end() && !fresh.empty())
                out.fresh.push_back({show->title, std::move(fresh), show->notify});
        }
        return list_json(db);
    });
    round.state->store->mark_dirty();
    return out;
}

} // namespace

void refresh_all(const std::shared_ptr<PodcastState>& state, std::function<void(Refreshed)> done) {
    auto round = std::make_shared<Round>();
    round->state = state;
    round->done = std::move(done);
    state->store->with_document([&](const PodcastDb& db) {
        for (const auto& show : db.shows)
            round->urls.push_back(show.feed_url);
    });
    // Both are set before the first fetch starts, because a callback may run while the loop below
    // is still starting others. With three feeds, remaining goes 3, 2, 1, 0 and the third callback
    // does the merge.
    round->results.resize(round->urls.size());
    round->remaining = round->urls.size();
    // Without feeds no callback would ever run, so done is called here.
    if (round->urls.empty())
        return round->done(merge_all(*round));
    auto sources = sources_of(*state);
    for (std::size_t i = 0; i < round->urls.size(); ++i)
        fetch_feed(sources, round->urls[i], [round, i](Result<FetchedFeed> feed) {
            bool last = false;
            {
                std::lock_guard lock(round->mutex);
                round->results[i] = std::move(feed);
                last = --round->remaining == 0;
            }
            // The merge runs outside the lock, on whichever callback brought remaining to 0.
            if (last)
                round->done(merge_all(*round));
        });
}

} // namespace podcast
