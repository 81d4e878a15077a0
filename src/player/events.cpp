#include "player/events.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <set>

#include <fcntl.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/uri.hpp"
#include "player/player.hpp"
#include "player/tracks.hpp"

namespace player {

namespace {

using Json = nlohmann::json;
namespace ev = mpv::event;

constexpr auto kCoalesced = std::to_array<std::string_view>({
    "avsync",
    "time-pos",
    "audio-pts",
    "percent-pos",
    "cache-speed",
    "playback-time",
    "time-remaining",
    "estimated-vf-fps",
    "frame-drop-count",
    "demuxer-cache-time",
    "demuxer-cache-state",
    "total-avsync-change",
    "demuxer-cache-duration",
    "decoder-frame-drop-count",
});

// What the media controls read; the now-playing record and the launcher's progress read
// pause, time-pos, duration and idle-active of it.
constexpr auto kMprisProperties =
    std::to_array<std::string_view>({"pause", "time-pos", "duration", "media-title", "idle-active",
                                     "speed", "volume", "paused-for-cache", "metadata", "path"});

// A change of one of the backend's own observations, which the page never sees.
bool is_own_change(const mpv::MpvEvent& event) {
    const auto* change = std::get_if<ev::PropertyChange>(&event);
    return change != nullptr && change->id >= kOwnObservationBase;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// Set once by the setup hook; until then the pump skips the step.
SetOnce<MprisSender> mpris_sender;
SetOnce<TimelinePoster> timeline_poster;

std::mutex now_playing_mutex; // guards the record
// Never destroyed: the detached event pump may still update it while the process ends.
NowPlaying& now_playing() {
    static auto* record = new NowPlaying;
    return *record;
}

// The page payload: "type" first, then the variant's members in their documented order.
struct PayloadOf {
    using OJson = nlohmann::ordered_json;
    OJson operator()(const ev::Shutdown&) const { return {{"type", "shutdown"}}; }
    // The entry id lets the page tell the events of a load it overtook from its own.
    OJson operator()(const ev::StartFile& e) const {
        return {{"type", "start-file"}, {"playlist_entry_id", e.playlist_entry_id}};
    }
    OJson operator()(const ev::FileLoaded& e) const {
        return {{"type", "file-loaded"}, {"playlist_entry_id", e.playlist_entry_id}};
    }
    OJson operator()(const ev::EndFile& e) const {
        return {{"type", "end-file"},
                {"reason", e.reason},
                {"error", optional(e.error)},
                {"playlist_entry_id", e.playlist_entry_id}};
    }
    OJson operator()(const ev::Seek&) const { return {{"type", "seek"}}; }
    OJson operator()(const ev::PlaybackRestart&) const { return {{"type", "playback-restart"}}; }
    OJson operator()(const ev::VideoReconfig&) const { return {{"type", "video-reconfig"}}; }
    OJson operator()(const ev::AudioReconfig&) const { return {{"type", "audio-reconfig"}}; }
    OJson operator()(const ev::PropertyChange& e) const {
        return {{"type", "property-change"}, {"name", e.name}, {"value", e.value}};
    }
    OJson operator()(const ev::Log& e) const {
        return {{"type", "log"}, {"prefix", e.prefix}, {"level", e.level}, {"text", e.text}};
    }
    OJson operator()(const ev::CommandReply& e) const {
        return {{"type", "command-reply"}, {"id", e.id}, {"error", optional(e.error)}};
    }
    static OJson optional(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(); }
};

double finite_number(const Json& value) {
    if (!value.is_number())
        return 0;
    const double d = value.get<double>();
    return std::isfinite(d) ? d : 0;
}

std::uint64_t to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0))
        return 0;
    if (ms >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

void feed_media_controls(const mpv::MpvEvent& event) {
    if (mpris_sender.get() == nullptr)
        return;
    if (const auto* change = std::get_if<ev::PropertyChange>(&event)) {
        if (listed(kMprisProperties, change->name))
            send_media_controls(MprisProperty{change->name, change->value});
    } else if (std::holds_alternative<ev::PlaybackRestart>(event)) {
        send_media_controls(MprisPlaybackRestart{});
    }
}

void update_now_playing(const mpv::MpvEvent& event) {
    const auto* change = std::get_if<ev::PropertyChange>(&event);
    if (change == nullptr)
        return;
    const auto& name = change->name;
    if (name != "pause" && name != "time-pos" && name != "duration" && name != "idle-active")
        return;
    std::optional<TimelineSnapshot> snapshot;
    {
        auto record = lock_now_playing();
        const Json& v = change->value;
        if (name == "idle-active")
            record->idle = v.is_boolean() && v.get<bool>();
        if (name == "pause")
            record->paused = v.is_boolean() && v.get<bool>();
        if (name == "duration")
            record->duration = finite_number(v);
        if (name == "time-pos")
            record->position = finite_number(v);
        snapshot = publish_timeline(*record);
    }
    if (snapshot)
        post_timeline(*snapshot);
}

// A scheme of two or more characters before "://"; one letter is a drive.
bool has_scheme(std::string_view address) {
    const auto end = address.find("://");
    if (end == std::string_view::npos || end < 2)
        return false;
    const auto alpha = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (!alpha(static_cast<unsigned char>(address[0])))
        return false;
    return std::ranges::all_of(address.substr(1, end - 1), [&](unsigned char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    });
}

// The ended entry's address. A load that fails at once may be over before the pump reads
// "path" at its start-file, so the playlist, which keeps a failed entry, is asked then.
std::optional<std::string> ended_address(const mpv::MpvInstance& mpv, const ev::EndFile& end,
                                         const std::optional<std::string>& current_path) {
    if (current_path)
        return current_path;
    auto playlist = mpv::get_property(mpv, "playlist");
    if (!playlist || !playlist->is_array())
        return std::nullopt;
    for (const auto& entry : *playlist)
        if (entry.is_object() && entry.value("id", Json()) == Json(end.playlist_entry_id) &&
            entry.value("filename", Json()).is_string())
            return entry["filename"].get<std::string>();
    return std::nullopt;
}

const ev::EndFile* failed_load(const mpv::MpvEvent& event) {
    const auto* end = std::get_if<ev::EndFile>(&event);
    return end != nullptr && end->error && end->reason == "error" ? end : nullptr;
}

// A failed load with the reason libmpv's end-file leaves out: why a local file did not open,
// or what the log said of a network address.
std::optional<mpv::MpvEvent> with_failure_reason(const PumpContext& context,
                                                 const mpv::MpvEvent& event) {
    const auto* end = failed_load(event);
    if (end == nullptr)
        return std::nullopt;
    const auto address = ended_address(*context.mpv, *end, context.current_path);
    if (!address)
        return std::nullopt;
    const auto why =
        is_network_address(*address) ? context.network_failure : local_open_failure(*address);
    if (!why)
        return std::nullopt;
    return ev::EndFile{end->reason, *end->error + ": " + *why, end->playlist_entry_id};
}

// A failed network load whose reason has not been logged yet.
bool awaits_reason(const PumpContext& context, const mpv::MpvEvent& event) {
    const auto* end = failed_load(event);
    if (end == nullptr || context.network_failure)
        return false;
    const auto address = ended_address(*context.mpv, *end, context.current_path);
    return address && is_network_address(*address);
}

// ffmpeg of this libmpv has no limit of its own on reconnects, and its delay between them starts
// again at 0 after every read that got data: a server that answers and breaks off again is asked
// for the address as fast as it answers. Too many reconnects stop the load.
void note_reconnect(PumpContext& context) {
    const auto now = Clock::now();
    context.reconnects.push_back(now);
    while (now - context.reconnects.front() > kReconnectWindow)
        context.reconnects.pop_front();
    if (context.reconnects.size() <= kReconnectLimit || context.reconnects_capped)
        return;
    context.reconnects_capped = true;
    qlog::warn(kLog, "mpv: {} reconnects within {} s; stopping {}", context.reconnects.size(),
               kReconnectWindow.count(), context.current_path.value_or("?"));
    (void)mpv::command(*context.mpv, {"stop"});
}

// The end of a load stopped for reconnecting too often is a broken connection, not a stop.
std::optional<mpv::MpvEvent> capped_end(const PumpContext& context, const mpv::MpvEvent& event) {
    const auto* end = std::get_if<ev::EndFile>(&event);
    if (end == nullptr || !context.reconnects_capped || end->reason != "stop")
        return std::nullopt;
    return ev::EndFile{"error", std::string(kConnectionInterrupted), end->playlist_entry_id};
}

// The entries of the engine's list that one expansion added, with their places.
std::vector<std::pair<std::size_t, ListGuard::Entry>> inserted_entries(const mpv::MpvInstance& mpv,
                                                                       const ev::EndFile& end) {
    std::vector<std::pair<std::size_t, ListGuard::Entry>> out;
    auto playlist = mpv::get_property(mpv, "playlist");
    if (!playlist || !playlist->is_array())
        return out;
    for (std::size_t i = 0; i < playlist->size(); ++i) {
        const auto& e = (*playlist)[i];
        const auto id = e.is_object() ? e.value("id", Json()) : Json();
        if (!id.is_number_integer())
            continue;
        const auto value = id.get<std::int64_t>();
        if (value >= end.inserted_from && value < end.inserted_from + end.inserted)
            out.push_back({i, {value, e.value("filename", std::string())}});
    }
    return out;
}

// Takes an entry out of the engine's list, unless the list has changed under it meanwhile.
void remove_entry(const mpv::MpvInstance& mpv, std::size_t index, std::int64_t id) {
    const auto at = mpv::get_property(mpv, fmt::format("playlist/{}/id", index));
    if (at && *at == Json(id))
        (void)mpv::command(mpv, {"playlist-remove", std::to_string(index)});
}

// The engine has replaced a list by its entries: those leading back into a list above them,
// nested too deep or past the entry bound go out again before the engine reaches them.
void guard_expansion(PumpContext& context, const ev::EndFile& end) {
    if (end.reason != "redirect" || end.inserted <= 0)
        return;
    const auto& mpv = *context.mpv;
    // Reading a list longer than the bound back and taking its entries out one by one would
    // cost more than the entries themselves: only its first, which the engine is opening, stays.
    const bool huge = ListGuard::too_long(static_cast<std::size_t>(end.inserted));
    if (huge)
        (void)mpv::command(mpv, {"playlist-clear"});
    auto placed = inserted_entries(mpv, end);
    std::vector<ListGuard::Entry> entries;
    std::set<std::int64_t> listed;
    for (const auto& [index, entry] : placed) {
        entries.push_back(entry);
        listed.insert(entry.id);
    }
    // An entry the engine has already opened and expanded in turn is no longer listed; it is
    // still one of this list's, or its own expansion would count as a new load.
    for (auto id = end.inserted_from; !huge && id < end.inserted_from + end.inserted; ++id)
        if (!listed.contains(id))
            entries.push_back({id, {}});
    const auto address =
        context.current_entry == end.playlist_entry_id ? context.current_path : std::nullopt;
    auto verdict = context.lists.expanded(end.playlist_entry_id, address, entries);
    verdict.cut = verdict.cut || huge;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it)
        if (std::ranges::find(verdict.refused, it->second.id) != verdict.refused.end())
            remove_entry(mpv, it->first, it->second.id);
    if (!verdict.cut)
        return;
    qlog::warn(kLog, "mpv: a list led back into itself, nested too deep or was too long; cut");
    context.app.emit("mpv-event", nlohmann::ordered_json{{"type", "list-cut"}});
}

// Called for every event as it is read from the engine, before anything is held back.
void note_read(PumpContext& context, mpv::MpvEvent& event) {
    if (const auto* end = std::get_if<ev::EndFile>(&event))
        guard_expansion(context, *end);
    if (auto* loaded = std::get_if<ev::FileLoaded>(&event))
        loaded->playlist_entry_id = context.current_entry;
    if (const auto* start = std::get_if<ev::StartFile>(&event)) {
        context.current_entry = start->playlist_entry_id;
        context.lists.started(start->playlist_entry_id);
        context.network_failure.reset();
        context.stream_cut = false;
        context.position = context.duration = 0;
        context.reconnects.clear();
        context.reconnects_capped = false;
    } else if (const auto* log = std::get_if<ev::Log>(&event)) {
        if (!context.network_failure)
            context.network_failure = network_failure(log->text);
        // ffmpeg's words for a body that ended before its Content-Length
        if (log->text.find("Stream ends prematurely") != std::string::npos)
            context.stream_cut = true;
        // ffmpeg's words before each reconnect
        if (log->text.find("Will reconnect at") != std::string::npos)
            note_reconnect(context);
    } else if (const auto* change = std::get_if<ev::PropertyChange>(&event)) {
        if (change->name == "time-pos")
            context.position = finite_number(change->value);
        else if (change->name == "duration")
            context.duration = finite_number(change->value);
    }
}

// A network file whose connection broke off stops far before its known duration, and the
// engine reports that as the end of the file; it is a failed load, not one watched to the end.
// A stream of unknown duration, or one that reached its end, keeps the end of file.
std::optional<mpv::MpvEvent> cut_short(const PumpContext& context, const mpv::MpvEvent& event) {
    const auto* change = std::get_if<ev::PropertyChange>(&event);
    if (change == nullptr || change->name != "eof-reached" || change->value != Json(true))
        return std::nullopt;
    if (!context.stream_cut || !context.current_path ||
        !is_network_address(*context.current_path) || !(context.duration > 0) ||
        context.position >= context.duration - kCutShortSeconds)
        return std::nullopt;
    return ev::EndFile{"error", std::string(kConnectionInterrupted), context.current_entry};
}

// libmpv hands out queued events before buffered log lines, so the line that says why a
// network load failed can come after its end-file. Reads on for a short time until it turns
// up; what is read meanwhile is returned in its order, to be handled after the end-file.
std::vector<mpv::MpvEvent> read_failure_reason(PumpContext& context) {
    std::vector<mpv::MpvEvent> held;
    const auto deadline = Clock::now() + kFailureReasonWait;
    while (!context.network_failure) {
        const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        auto next = mpv::wait_event(*context.mpv, left);
        if (!next)
            continue;
        note_read(context, *next);
        held.push_back(std::move(*next));
        if (std::holds_alternative<ev::Shutdown>(held.back()))
            break;
    }
    return held;
}

std::optional<std::size_t> http_status_at(std::string_view text) {
    constexpr std::string_view kHttpError = "HTTP error ";
    const auto at = text.find(kHttpError);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto digits = text.substr(at + kHttpError.size(), 3);
    if (digits.size() != 3 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return at + kHttpError.size();
}

} // namespace

std::optional<std::string> network_failure(std::string_view text) {
    const auto has = [&](std::string_view part) {
        return text.find(part) != std::string_view::npos;
    };
    if (has("Failed to resolve hostname"))
        return "Failed to resolve hostname";
    if (const auto status = http_status_at(text))
        return "HTTP error " + std::string(text.substr(*status, 3));
    if (const auto at = text.find("Connection to "); at != std::string_view::npos) {
        const auto failed = text.find(" failed", at);
        if (failed == std::string_view::npos)
            return std::nullopt;
        const auto tail = text.substr(failed);
        if (tail.find("Connection refused") != std::string_view::npos)
            return "Connection refused";
        if (tail.find("timed out") != std::string_view::npos)
            return "Connection timed out";
        return "Connection failed";
    }
    if (text.starts_with("tls: "))
        return "TLS error";
    return std::nullopt;
}

bool is_network_address(std::string_view address) {
    return has_scheme(address) && !uri::file_uri_path(address);
}

std::optional<std::string> local_open_failure(std::string_view address) {
    std::string path;
    if (auto local = uri::file_uri_path(address))
        path = std::move(*local);
    else if (has_scheme(address))
        return std::nullopt;
    else
        path = address;
    if (path.empty())
        return std::nullopt;
    // Without blocking: a FIFO must not hold the pump.
    fd::Unique file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.valid())
        return std::nullopt;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
        return "No such file or directory";
    case EACCES:
    case EPERM:
        return "Cannot open file: Permission denied";
    default:
        return "Cannot open file";
    }
}

bool is_coalesced(std::string_view name) {
    return listed(kCoalesced, name);
}

bool PropertyThrottle::window_over(const std::string& name, Clock::time_point now) const {
    auto it = last_emit_.find(name);
    if (it == last_emit_.end())
        return true;
    // An instant before the stored one counts as no time passed.
    return now >= it->second && now - it->second >= kCoalesceWindow;
}

bool PropertyThrottle::offer(const std::string& name, const Json& value, Clock::time_point now) {
    if (!window_over(name, now)) {
        held_[name] = value;
        return false;
    }
    held_.erase(name); // an older held value must never follow this newer one
    last_emit_[name] = now;
    return true;
}

std::vector<mpv::event::PropertyChange> PropertyThrottle::due(Clock::time_point now) {
    std::vector<mpv::event::PropertyChange> out;
    for (auto it = held_.begin(); it != held_.end();) {
        if (!window_over(it->first, now)) {
            ++it;
            continue;
        }
        last_emit_[it->first] = now;
        out.push_back({it->first, std::move(it->second)});
        it = held_.erase(it);
    }
    return out;
}

double PropertyThrottle::wait_timeout() const {
    return held_.empty() ? -1.0 : std::chrono::duration<double>(kCoalesceWindow).count();
}

NowPlayingLock lock_now_playing() {
    std::unique_lock lock(now_playing_mutex);
    return NowPlayingLock(std::move(lock), now_playing());
}

TimelineSnapshot now_playing_timeline(const NowPlaying& r) {
    TimelineSnapshot s;
    if (r.idle)
        return s;
    s.active = true;
    s.playing = !r.paused;
    const bool live = r.kind && (*r.kind == "live" || *r.kind == "radio");
    if (live || !std::isfinite(r.duration) || !(r.duration > 0))
        return s;
    s.progress = r.paused ? TimelineProgress::Paused : TimelineProgress::Normal;
    const double position = std::isfinite(r.position) ? std::clamp(r.position, 0.0, r.duration) : 0;
    s.duration_ms = to_ms(r.duration);
    s.position_ms = std::min(to_ms(position), s.duration_ms);
    return s;
}

std::optional<TimelineSnapshot> publish_timeline(NowPlaying& r, Clock::time_point now) {
    const auto next = now_playing_timeline(r);
    if (const auto& last = r.last_timeline) {
        const bool same_shape = last->active == next.active && last->playing == next.playing &&
                                last->progress == next.progress &&
                                last->duration_ms == next.duration_ms;
        if (same_shape && last->position_ms == next.position_ms)
            return std::nullopt;
        if (same_shape && r.last_timeline_at &&
            (now < *r.last_timeline_at || now - *r.last_timeline_at < std::chrono::seconds(1)))
            return std::nullopt;
    }
    r.last_timeline = next;
    r.last_timeline_at = now;
    return next;
}

bool install_mpris_sender(MprisSender sender) {
    return mpris_sender.set(std::move(sender));
}
bool install_timeline_poster(TimelinePoster poster) {
    return timeline_poster.set(std::move(poster));
}
bool send_media_controls(MprisMessage message) {
    const auto* send = mpris_sender.get();
    return send != nullptr && (*send)(std::move(message));
}
void post_timeline(const TimelineSnapshot& snapshot) {
    if (const auto* post = timeline_poster.get())
        (*post)(snapshot);
}

void emit_mpv_event(PumpContext& context, const mpv::MpvEvent& engine_event) {
    if (std::holds_alternative<ev::StartFile>(engine_event)) {
        auto path = mpv::get_property(*context.mpv, "path");
        context.current_path =
            path && path->is_string() ? std::optional(path->get<std::string>()) : std::nullopt;
    }
    const auto detailed = with_failure_reason(context, engine_event);
    const auto& event = detailed ? *detailed : engine_event;
    if (std::holds_alternative<ev::EndFile>(event))
        context.network_failure.reset(); // the next load's reason is its own
    if (const auto* end = std::get_if<ev::EndFile>(&event); end && end->error)
        qlog::warn(kLog, "mpv end-file ({}): {} \u2014 {}", end->reason, *end->error,
                   context.current_path.value_or("?"));
    // What the engine could load is a file the user plays: a subtitle found for it may go beside.
    if (std::holds_alternative<ev::FileLoaded>(event) && context.current_path)
        context.app.opened_files().record(*context.current_path);
    // Before the page hears of the load, so that it reads the track the file opens with.
    if (std::holds_alternative<ev::FileLoaded>(event))
        prefer_default_subtitle(*context.mpv);
    context.app.emit("mpv-event", std::visit(PayloadOf{}, event));
}

mpv::Status observe_own_properties(const mpv::MpvInstance& mpv) {
    for (std::size_t i = 0; i < kMprisProperties.size(); ++i)
        if (auto ok = mpv::observe_property(mpv, kOwnObservationBase + i, kMprisProperties[i]); !ok)
            return ok;
    return {};
}

void mpv_event_pump(shell::App& app, mpv::InstanceRef mpv) {
    PumpContext context{app, std::move(mpv), std::nullopt, 0, std::nullopt};
    PropertyThrottle throttle;
    std::deque<mpv::MpvEvent> held; // read while a failed load waited for its reason
    for (;;) {
        std::optional<mpv::MpvEvent> event;
        if (held.empty()) {
            event = mpv::wait_event(*context.mpv, throttle.wait_timeout());
            if (event)
                note_read(context, *event);
        } else {
            event = std::move(held.front());
            held.pop_front();
        }
        if (event)
            if (auto cut = cut_short(context, *event))
                event = std::move(cut);
        if (event)
            if (auto capped = capped_end(context, *event))
                event = std::move(capped);
        if (event && awaits_reason(context, *event))
            std::ranges::move(read_failure_reason(context), std::back_inserter(held));
        const auto now = Clock::now();
        if (event && is_own_change(*event)) {
            // Every change as libmpv reports it, in its order: the page's coalescing would hand
            // a seek's new position over after the playback restart.
            feed_media_controls(*event);
            update_now_playing(*event);
        } else if (event) {
            if (!std::holds_alternative<ev::PropertyChange>(*event))
                feed_media_controls(*event);
            if (std::holds_alternative<ev::Shutdown>(*event)) {
                emit_mpv_event(context, *event);
                return; // held values are dropped with the throttle
            }
            auto* change = std::get_if<ev::PropertyChange>(&*event);
            if (change == nullptr || !is_coalesced(change->name) ||
                throttle.offer(change->name, change->value, now))
                emit_mpv_event(context, *event);
        }
        for (auto& change : throttle.due(now))
            emit_mpv_event(context, change);
    }
}

} // namespace player
