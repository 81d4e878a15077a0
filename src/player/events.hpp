#pragma once
// The event pump of the player's instance ("mpv-events"), its coalescing of fast
// properties, and the process-wide now-playing record it keeps for the launcher entry.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/instance.hpp"
#include "player/list_guard.hpp"
#include "shell/app.hpp"

namespace player {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kCoalesceWindow{33};

bool is_coalesced(std::string_view name);

// Holds fast property changes so that each name reaches the page at most once per window.
class PropertyThrottle {
  public:
    // True when the change goes out now; else it is held (replacing an older held value).
    bool offer(const std::string& name, const nlohmann::json& value, Clock::time_point now);
    // The held changes whose window has ended, removed from the held table.
    std::vector<mpv::event::PropertyChange> due(Clock::time_point now);
    bool holding() const { return !held_.empty(); }
    // libmpv wait time-out: without limit while nothing is held.
    double wait_timeout() const;

  private:
    bool window_over(const std::string& name, Clock::time_point now) const;

    std::map<std::string, Clock::time_point> last_emit_;
    std::map<std::string, nlohmann::json> held_;
};

enum class TimelineProgress { None, Normal, Paused };

struct TimelineSnapshot {
    std::uint64_t position_ms = 0;
    std::uint64_t duration_ms = 0;
    TimelineProgress progress = TimelineProgress::None;
    bool active = false;
    bool playing = false;
    bool operator==(const TimelineSnapshot&) const = default;
};

struct NowPlaying {
    std::optional<std::string> kind;
    double duration = 0;
    double position = 0;
    bool idle = true;
    bool paused = false;
    std::optional<TimelineSnapshot> last_timeline;
    std::optional<Clock::time_point> last_timeline_at;
};

// The locked record, created on first use.
class NowPlayingLock {
  public:
    NowPlayingLock(std::unique_lock<std::mutex> lock, NowPlaying& record)
        : lock_(std::move(lock)), record_(&record) {}
    NowPlaying& operator*() const { return *record_; }
    NowPlaying* operator->() const { return record_; }

  private:
    std::unique_lock<std::mutex> lock_;
    NowPlaying* record_;
};

NowPlayingLock lock_now_playing();
TimelineSnapshot now_playing_timeline(const NowPlaying& record);
std::optional<TimelineSnapshot> publish_timeline(NowPlaying& record,
                                                 Clock::time_point now = Clock::now());

// What the media-controls worker receives.
struct MprisProperty {
    std::string name;
    nlohmann::json value;
};
struct MprisPlaybackRestart {};
// What the page says is playing (media_session_set).
struct UiMeta {
    std::string title;
    std::string artist;
    std::optional<std::string> artwork;
    std::optional<std::string> kind;
    // Whether the page has a next and a previous item for what plays; unknown when not said.
    std::optional<bool> can_next = std::nullopt;
    std::optional<bool> can_previous = std::nullopt;
    bool operator==(const UiMeta&) const = default;
};
struct MprisPageMeta {
    UiMeta meta;
};
// The cover picture found for a local file: `file` is a picture file, or none without one.
struct MprisCover {
    std::string path;
    std::optional<std::string> file;
};
using MprisMessage = std::variant<MprisProperty, MprisPlaybackRestart, MprisPageMeta, MprisCover>;

// The media-controls channel's sending end; false once the worker has ended. Set once.
using MprisSender = std::function<bool(MprisMessage)>;
bool install_mpris_sender(MprisSender sender);
// Posts the launcher's timeline task to the main thread. Set once.
using TimelinePoster = std::function<void(TimelineSnapshot)>;
bool install_timeline_poster(TimelinePoster poster);
// Sends to the media-controls worker; false when none is installed or it has ended.
bool send_media_controls(MprisMessage message);
// Hands a published snapshot to the launcher entry when its poster is installed.
void post_timeline(const TimelineSnapshot& snapshot);

struct PumpContext {
    shell::App& app;
    mpv::InstanceRef mpv;
    std::optional<std::string> current_path;
    // The entry of the last start-file, which a file-loaded event (carrying none) belongs to.
    std::int64_t current_entry = 0;
    // Why the current network load failed, from libmpv's log since its start-file.
    std::optional<std::string> network_failure;
    // Since the start-file: the log said a network read ended before the length its server
    // announced, and the last position and duration the engine reported.
    bool stream_cut = false;
    double position = 0;
    double duration = 0;
    // Since the start-file: when ffmpeg said it reconnects, and whether the load was stopped
    // for reconnecting too often.
    std::deque<std::chrono::steady_clock::time_point> reconnects{};
    bool reconnects_capped = false;
    // The lists the engine expanded since the page's load.
    ListGuard lists{};
};

// More reconnects than this within the window end the load: a server that answers and breaks
// off again at once would otherwise be asked for it without end.
inline constexpr std::size_t kReconnectLimit = 8;
inline constexpr std::chrono::seconds kReconnectWindow{60};

// How far before its known duration a cut network file must stop to count as interrupted.
inline constexpr double kCutShortSeconds = 2.0;
// The end-file error of a network file whose connection broke off before its end.
inline constexpr std::string_view kConnectionInterrupted = "Connection interrupted";

// How long a failed network load's end-file waits for the log line that tells why.
inline constexpr std::chrono::milliseconds kFailureReasonWait{100};

// An address with a scheme of two or more characters ("http://", "rtsp://"), other than a
// file:// URI; a path or a drive letter is local.
bool is_network_address(std::string_view address);

// Why a local path (or file:// URI) cannot be opened for reading, in the words libmpv's log uses;
// none for a network address or a path that opens. libmpv's end-file says only "loading failed".
std::optional<std::string> local_open_failure(std::string_view address);

// Why a network load failed, in fixed English words, from one libmpv log line (such as
// "tcp: Connection to tcp://h:1 failed: Connection refused"); none for other lines.
std::optional<std::string> network_failure(std::string_view log_text);

// Handles one event for the page: path bookkeeping, end-file warning, the page's event.
void emit_mpv_event(PumpContext& context, const mpv::MpvEvent& event);

// The backend's own observations carry reply values from here up, far above the page's
// requests, which count from 1: their changes feed the media controls and the now-playing
// record and never reach the page, whatever the page observes.
inline constexpr std::uint64_t kOwnObservationBase = std::uint64_t{1} << 62;
// Observes, on the backend's own ids, what the media controls and the now-playing record read.
mpv::Status observe_own_properties(const mpv::MpvInstance& mpv);

// The body of "mpv-events"; returns after the shutdown event.
void mpv_event_pump(shell::App& app, mpv::InstanceRef mpv);

} // namespace player
