#pragma once
// Launch arguments: the files, URLs and screen the command line asks for, and the hand-over
// of a later launch to the running instance.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uri.hpp"
#include "shell/app.hpp"

namespace launch {

struct LaunchAction {
    enum class Kind { OpenDialog, View } kind = Kind::OpenDialog;
    std::string view; // Kind::View: one of the accepted view names
    bool operator==(const LaunchAction&) const = default;
};

struct ParsedArgs {
    std::vector<std::string> paths;
    std::optional<LaunchAction> action;
    // Local paths given that name nothing, to be told about rather than dropped unseen.
    std::vector<std::string> missing;
};

// The event that tells the page of `ParsedArgs::missing`.
inline constexpr std::string_view kMissingEvent = "launch-missing";

struct LaunchArgs {
    static constexpr std::string_view kStateName = "LaunchArgs";

    explicit LaunchArgs(ParsedArgs parsed)
        : paths(std::move(parsed.paths)), action_(std::move(parsed.action)) {
        if (!parsed.missing.empty())
            held_.push_back({std::string(kMissingEvent), std::move(parsed.missing)});
    }

    // Takes the pending action, leaving none.
    std::optional<LaunchAction> take_action() {
        std::lock_guard lock(mutex_);
        return std::exchange(action_, std::nullopt);
    }

    // Whether the launch asks for something to play: files, or the open dialog.
    bool asks_to_play() const {
        std::lock_guard lock(mutex_);
        return !paths.empty() || (action_ && action_->kind == LaunchAction::Kind::OpenDialog);
    }

    // An event of a later launch, held while the page is not listening yet.
    struct Held {
        std::string event;
        nlohmann::json payload;
    };

    // Keeps the event when the page has not asked for the launch arguments yet (true then);
    // once it has, the caller emits it itself.
    bool hold(std::string event, nlohmann::json payload) {
        std::lock_guard lock(mutex_);
        if (page_listening_)
            return false;
        held_.push_back({std::move(event), std::move(payload)});
        return true;
    }

    // The page now listens: hands the held events to `emit` in the order they came, and holds
    // no more. They go out under the lock, so a launch arriving meanwhile cannot overtake them.
    void release(const std::function<void(const Held&)>& emit) {
        std::lock_guard lock(mutex_);
        page_listening_ = true;
        for (const auto& held : std::exchange(held_, {}))
            emit(held);
    }

    const std::vector<std::string> paths; // fixed once built

  private:
    mutable std::mutex mutex_; // guards action_, page_listening_ and held_
    std::optional<LaunchAction> action_;
    bool page_listening_ = false;
    std::vector<Held> held_;
};

// `args` holds the program's path first; relative paths are joined to `cwd`.
// The path of a file:// URI; none for any other text.
using uri::file_uri_path;

ParsedArgs parse_args(const std::vector<std::string>& args, std::string_view cwd);
std::optional<std::string> parse_view(std::string_view text);
// Compact JSON: {"kind":"openDialog"} or {"kind":"view","view":"music"}.
std::string write_launch_action(const LaunchAction& action);

// What --help or --version (the first of them) prints instead of starting the player.
std::optional<std::string> informational_answer(const std::vector<std::string>& args);

// In the running instance, on the main thread, for each later launch. Its events wait for the
// page's first `app_launch_args`, which the page asks once its listeners are in place.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        std::string_view cwd);

} // namespace launch
