#pragma once
// The desktop's media controls through MPRIS 2: the worker "quen-mpris" owns the bus name and
// the object, keeps what the desktop shows in step with the player and the page, and turns
// the desktop's requests (media keys, the media overlay) into player commands or the page's
// event `smtc-action`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "player/events.hpp"
#include "shell/app.hpp"

namespace mpris {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using player::MprisCover;
using player::MprisMessage;
using player::UiMeta;

inline constexpr std::string_view kTarget = "desktop::mpris";
inline constexpr std::string_view kBusName = "org.mpris.MediaPlayer2.quen";
inline constexpr std::string_view kObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr std::string_view kTrackPrefix = "/net/tarnwick/quen/track/";
// The page's own limits: its speed range and its volume's top.
inline constexpr double kMinimumRate = 0.1;
inline constexpr double kMaximumRate = 4.0;
inline constexpr int kMaximumVolume = 150;

// The display metadata last handed to the desktop.
struct Shown {
    std::string title;
    std::string artist;
    std::optional<std::string> artwork;
    std::string album;
    std::string url; // xesam:url of a local file
    bool operator==(const Shown&) const = default;
};

// A local file's own tags, as the engine reads them.
struct Tags {
    std::string title, artist, album;
    bool operator==(const Tags&) const = default;
};

// The worker's own state; nothing else touches it.
struct MprisState {
    std::string media_title;
    Tags tags;
    std::string local_path;           // what plays, when it is a local file
    std::optional<std::string> cover; // the local file's own cover picture, once found
    UiMeta meta;
    double duration = 0;
    double position = 0;
    // When `position` was true; while playing it moves on from there at `speed`.
    std::optional<Clock::time_point> position_at;
    double speed = 1;
    double volume = 100; // the engine's, in percent
    bool paused = false;
    bool buffering = false; // paused for the cache: the position stands still
    bool idle = true;
    std::optional<Shown> shown;
};

struct Flags {
    bool status = false;
    bool metadata = false;
    bool timeline = false;
    bool levels = false; // rate and volume
    Flags& operator|=(const Flags& other);
};

// Applies one message; the flags say which parts of what the desktop shows must be updated.
Flags apply(MprisState& state, const MprisMessage& message, Clock::time_point now);
// A local file's own tags where it has them (the page names a file by its name and a song by
// its list's source); else the page's title unless it is blank, else libmpv's media title; the
// page's artist. The local file's own cover, else the page's artwork.
Shown display(const MprisState& state);
// mpris:artUrl for the page's artwork text, or none.
std::optional<std::string> art_url(const std::optional<std::string>& artwork);
// The engine's position at `now`: the last one it reported, moved on at the current speed while
// it plays; within 0..duration, and 0 without a duration.
double position_at(const MprisState& state, Clock::time_point now);
// A client's Rate as the engine's speed, within the page's range and to its two decimals; none
// for 0, which pauses instead. Not a number, or infinite, is an error.
std::expected<std::optional<double>, std::string> speed_for_rate(double rate);
// A client's Volume (1.0 is 100 %) as the engine's volume in whole percent, within 0..150.
std::expected<int, std::string> volume_for(double volume);
// Seconds to microseconds, saturating; NaN gives 0.
std::int64_t to_micros(double seconds);
// Microseconds as seconds with exactly three decimals ("83.200").
std::string seconds_text(std::int64_t micros);

// media_session_set's reader of "meta": an object or an array of up to four values.
std::expected<UiMeta, std::string> read_ui_meta(const Json& value);

// What the desktop's requests reach. Each runs off the D-Bus thread.
struct Player {
    std::function<void(std::vector<std::string>)> command;
    std::function<void(std::string, Json)> set_property;
    std::function<void(std::string)> emit_action; // "previous", "next" or "stop"
    // A client's volume, in percent: set and saved as the page's other volume changes are.
    std::function<void(int)> set_volume;
    std::function<void()> raise;
    // The cover picture file of a local file, or none; reads and decodes files, so the worker
    // calls it on the blocking pool. Absent: local files show the page's artwork.
    std::function<std::optional<std::string>(const std::string& path)> cover_of;
};

// A transport request, from MPRIS's methods or a media key pressed in the window: play and
// pause reach the player, stop, next and previous the page as `smtc-action`.
void press(const Player& player, shell::MediaKey key);

// The running worker: its bus name, and the channel's sending side.
class Worker {
  public:
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts "quen-mpris" on the session bus; fails when there is no bus or no name.
    static std::expected<std::unique_ptr<Worker>, std::string> start(Player player);

    const std::string& bus_name() const;
    bool send(MprisMessage message);
    // Ends the worker and waits for it (tests; the program's worker lives until exit).
    void stop();

    struct Impl;

  private:
    explicit Worker(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The setup hook's step: starts the worker with the real player, whose local files' covers
// `cover_of` finds, and installs its sender; a failure is logged and the rest of the program
// goes on without media controls.
void init(shell::App& app, std::function<std::optional<std::string>(const std::string&)> cover_of);
// The mpv actions of a media key, on the blocking pool; failures log "media key: {}".
Player real_player(shell::App& app);
// The window's media keys: handled as MPRIS's requests, never passed on to the page.
bool on_window_media_key(shell::App& app, shell::MediaKey key);

} // namespace mpris
