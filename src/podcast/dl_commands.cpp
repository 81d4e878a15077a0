// The download, refresh, show-setting and episode-mark commands.
#include <array>
#include <cmath>
#include <limits>

#include "base/rt.hpp"
#include "commands/bodies.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "podcast/podcast_dl.hpp"
#include "shell/app.hpp"

namespace podcast {
namespace {

// Turns the page's requests into changes of the podcast document and into download work. The
// update and mark commands read a typed patch from the arguments, apply it inside the store's
// with_document call and then mark the store dirty. A download and the housekeeping after a
// refresh go to blocking threads: the download command replies at once and its result reaches the
// page as events, while a refresh is answered only after housekeeping.
constexpr auto kDownloadSteps = std::to_array<std::uint32_t>({0, 1, 3, 5});
constexpr auto kCleanupSteps = std::to_array<std::uint32_t>({0, 1, 7, 30});

// Snaps a wanted value to the closest allowed step. A tie keeps the earlier step because the
// comparison is strict: for 2 among 0, 1, 3 and 5, both 1 and 3 are one away, and 1 stays.
template <std::size_t N>
std::uint32_t nearest(const std::array<std::uint32_t, N>& steps, std::uint32_t wanted) {
    std::uint32_t best = steps[0];
    std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
    for (auto step : steps) {
        // Both operands are unsigned, so the smaller is taken from the larger; 0 - 1 would wrap to
        // 4294967295.
        std::uint64_t distance = wanted > step ? wanted - step : step - wanted;
        if (distance < best_distance) {
            best = step;
            best_distance = distance;
        }
    }
    return best;
}

json::Result<PodcastPatch> read_podcast_patch(const json::Json& value) {
    return json::from_value<PodcastPatch>(value);
}
json::Result<EpisodePatch> read_episode_patch(const json::Json& value) {
    return json::from_value<EpisodePatch>(value);
}

} // namespace

lib::Reply podcast_update(lib::Args& args) {
    auto patch = args.record<PodcastPatch>("patch", read_podcast_patch);
    if (!patch)
        return std::unexpected(patch.error());
    auto& state = args.state<PodcastState>();
    auto record = apply_patch(state, args.str("feedUrl"), *patch);
    if (!record)
        return std::unexpected(record.error());
    if (patch->auto_download || patch->cleanup_days)
        housekeeping(args.app());
    // The record was built before housekeeping ran, so its downloadCount does not reflect files
    // removed there.
    return std::move(*record);
}

lib::Reply podcast_mark_episode(lib::Args& args) {
    auto patch = args.record<EpisodePatch>("patch", read_episode_patch);
    if (!patch)
        return std::unexpected(patch.error());
    mark_episode(args.state<PodcastState>(), args.str("feedUrl"), args.str("episodeId"), *patch);
    return Ordered();
}

const json::Record<PodcastPatch>& PodcastPatch::json_record() {
    static const json::Record<PodcastPatch> record{
        "PodcastPatch",
        {json::field("speed", &PodcastPatch::speed), json::field("notify", &PodcastPatch::notify),
         json::field("skipSilence", &PodcastPatch::skip_silence),
         json::field("cleanupDays", &PodcastPatch::cleanup_days),
         json::field("autoDownload", &PodcastPatch::auto_download)}};
    return record;
}

const json::Record<EpisodePatch>& EpisodePatch::json_record() {
    static const json::Record<EpisodePatch> record{
        "EpisodePatch",
        {json::field("played", &EpisodePatch::played),
         json::field("position", &EpisodePatch::position)}};
    return record;
}

Result<Ordered> apply_patch(PodcastState& state, const std::string& feed_url,
                            const PodcastPatch& patch) {
    auto record = state.store->with_document([&](PodcastDb& db) -> Result<Ordered> {
        auto show = std::find_if(db.shows.begin(), db.shows.end(),
                                 [&](const Show& s) { return s.feed_url == feed_url; });
        if (show == db.shows.end())
            return std::unexpected(i18n::localize(i18n::msg::episodes::not_subscribed));
        // std::clamp lets NaN through, as comparisons with NaN are false, so a non-finite speed is
        // dropped first and the old one stays. A speed of 9 becomes 4.
        if (patch.speed && std::isfinite(*patch.speed))
            show->speed = std::clamp(*patch.speed, 0.25, 4.0);
        if (patch.skip_silence)
            show->skip_silence = *patch.skip_silence;
        if (patch.auto_download)
            show->auto_download = nearest(kDownloadSteps, *patch.auto_download);
        // For example, 14 is 7 away from 7 but 16 away from 30, so it is stored as 7.
        if (patch.cleanup_days)
            show->cleanup_days = nearest(kCleanupSteps, *patch.cleanup_days);
        if (patch.notify)
            show->notify = *patch.notify;
        // show points into the document, so the page's record has to be made before with_document
        // ends.
        return list_record(*show, db.states);
    });
    if (record)
        state.store->mark_dirty();
    return record;
}

void mark_episode(PodcastState& state, const std::string& feed_url, const std::string& episode_id,
                  const EpisodePatch& patch) {
    std::int64_t now = state.now();
    state.store->with_document([&](PodcastDb& db) {
        auto& st = db.states[feed_url][episode_id];
        if (patch.played) {
            if (!*patch.played) {
                st.played = false;
                st.played_at = 0;
            } else {
                // Marking a played episode again keeps the time of the first marking.
                if (!st.played)
                    st.played_at = now;
                st.played = true;
            }
        }
        // Negative, infinite and NaN positions leave the stored one alone. -0.0 passes the >= 0
        // test and equals 0, so it is replaced by plain 0.0, which keeps a minus sign out of the
        // saved text.
        if (patch.position && std::isfinite(*patch.position) && *patch.position >= 0)
            st.position = *patch.position == 0 ? 0.0 : *patch.position;
    });
    state.store->mark_dirty();
}

void refresh_command(const std::shared_ptr<PodcastState>& state, shell::App& app,
                     Done<Ordered> done) {
    // done runs after housekeeping, on the blocking thread. app is held by reference and must
    // outlive the refresh.
    refresh_all(state, [&app, done = std::move(done)](Refreshed refreshed) {
        // Housekeeping deletes files: off the runtime's threads.
        rt::spawn_blocking([&app, items = std::move(refreshed.items), done] {
            housekeeping(app);
            done(items);
        });
    });
}

} // namespace podcast

namespace podcast_dl {

lib::Reply podcast_download(lib::Args& args) {
    shell::App& app = args.app();
    // The strings are copied into the task, which may run after args is gone.
    rt::spawn_blocking([&app, feed = args.str("feedUrl"), id = args.str("episodeId")] {
        download_task(app, feed, id);
    });
    return podcast::Ordered();
}

lib::Reply podcast_download_cancel(lib::Args& args) {
    return podcast::Ordered(
        cancel_download(args.state<PodcastState>(), args.str("feedUrl"), args.str("episodeId")));
}

lib::Reply podcast_download_delete(lib::Args& args) {
    auto feed = args.str("feedUrl");
    auto id = args.str("episodeId");
    if (!delete_files(args.state<PodcastState>(), feed, id, true))
        return std::unexpected(message(Message::DeleteRefused));
    // Told only after the delete succeeded; a refused one returns above without an event.
    podcast::emit_download(args.app(), feed, id, "deleted", 0, 0);
    return podcast::Ordered();
}

lib::Reply podcast_downloads(lib::Args& args) {
    return running_downloads(args.state<PodcastState>());
}

void podcast_refresh(lib::Args args, lib::Deferred answer) {
    // The command returns before the refresh has ended, so answer moves into the callback that
    // will use it.
    podcast::refresh_command(
        args.state_ptr<PodcastState>(), args.app(),
        [answer = std::move(answer)](podcast::Result<podcast::Ordered> r) { answer.answer(r); });
}

} // namespace podcast_dl
