#pragma once
// The player: one libmpv instance started on "mpv-init", its state, and the way every
// command reaches it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mpv/instance.hpp"
#include "shell/app.hpp"

namespace player {

inline constexpr std::string_view kLog = "player";

// A value published once and then read without a lock.
template <class T> class SetOnce {
  public:
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed))
            return false;
        value_ = std::move(value);
        ready_.store(true, std::memory_order_release);
        return true;
    }
    const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  private:
    std::mutex mutex_; // serialises setters only
    std::atomic<bool> ready_{false};
    T value_{};
};

struct PlayerState {
    static constexpr std::string_view kStateName = "PlayerState";

    std::mutex start_error_mutex; // guards start_error
    std::optional<std::string> start_error;

    SetOnce<mpv::InstanceRef> instance;

    std::mutex observed_mutex; // guards observed; held across one observe request's calls
    std::set<std::string, std::less<>> observed;

    std::atomic<std::uint64_t> request_counter{0};

    std::mutex starting_mutex; // guards starting
    std::condition_variable starting_cv;
    bool starting = false;

    // A step the page asks of the engine that needs no answer from it (an observed property,
    // a property set, a filter command).
    using Step = std::function<void(const mpv::MpvInstance&)>;

    std::mutex deferred_mutex; // guards deferred_start and held
    std::function<void()> deferred_start;
    std::vector<Step> held;

    std::uint64_t next_request_id() { return request_counter.fetch_add(1) + 1; }
    // Sets `starting` under its mutex; the setup hook calls it right before "mpv-init".
    void mark_starting();
    // Clears `starting` and wakes every waiter.
    void finish_starting();
    // Holds the start until the engine is first needed: loading libmpv while the window
    // and its page start would delay both.
    void defer_start(std::function<void()> start);
    // Runs a held start, once; nothing when none is held.
    void start_if_deferred();
    // True while the start is held: nothing has needed the engine yet.
    bool start_held();
    // Keeps `step` for the engine while its start is still held, so that settings alone never
    // load it; false when the engine has started or is starting.
    bool hold_until_start(Step step);
    // The kept steps, in the order they came, for the new engine before anyone reaches it.
    std::vector<Step> take_held();
};

inline constexpr std::chrono::milliseconds kStartWait{10'000};

// The instance, or why there is none: the start error, or "player not ready" after
// waiting at most `wait` while the player starts.
std::expected<mpv::InstanceRef, std::string> with_mpv(PlayerState& state,
                                                      std::chrono::milliseconds wait = kStartWait);

// What the start needs from the rest of the program.
struct StartConfig {
    std::filesystem::path data_dir;
    // Folders searched for the library, in order (player::mpv_library_dirs by default).
    std::vector<std::filesystem::path> library_dirs;
    // "libmpv" draws into the window's video surface; tests use "null".
    std::string video_output = "libmpv";
    // Extra options after the fixed ones (tests: "ao" "null").
    mpv::Options extra_options;
    // Runs on "mpv-init" once the instance exists, before it is published: the video surface
    // creates its render context here, so it exists before any video output does.
    std::function<void(const mpv::InstanceRef&)> on_created;
    // The online-video tools' hooks, run on "mpv-init" once the instance exists, before it is
    // published: the first load, which may be what started the engine, finds them in place.
    std::function<void(const mpv::MpvInstance&)> tools_step;
};

// The running executable's folder, then the shell's resource folder when given.
std::vector<std::filesystem::path>
mpv_library_dirs(const std::optional<std::filesystem::path>& resource_dir = std::nullopt);

// Pictures/Quen under the user's pictures folder (XDG), else $HOME/Pictures/Quen, else
// Quen in the temporary folder.
std::filesystem::path screenshot_fallback_dir();
// The user's music folder (XDG), else $HOME/Music; empty when neither is known.
std::filesystem::path music_dir();

// The fixed start-up options, in order.
// The engine's subtitle languages: the interface language's first, then Korean and English.
std::string subtitle_languages(std::uint8_t ui_language);
// Gives a running engine the current interface language's subtitle languages.
void follow_ui_language(PlayerState& state);

mpv::Options build_mpv_options(const std::filesystem::path& data_dir,
                               std::string_view video_output);

// The body of "mpv-init". The caller has set `starting`; this clears it on every path.
void player_init(shell::App& app, PlayerState& state, StartConfig config);

// Sets `starting` and starts the thread "mpv-init"; never waits for it. False when the thread
// could not be created (starting is cleared again).
bool start(shell::App& app, std::shared_ptr<PlayerState> state, StartConfig config);

// The start error when the library could not be loaded (`load_error` is the loader's text).
std::string load_failure_text(const std::optional<std::filesystem::path>& executable,
                              const std::string& load_error);

} // namespace player
