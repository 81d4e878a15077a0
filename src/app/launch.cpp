/*
 * Turns a command line into paths and addresses to play, at most one start action, and a list of
 * local paths that do not exist. The first launch's result lives in LaunchArgs, from which the
 * page fetches paths and action by command. A later launch goes through the same parser but
 * reaches the page as events. Those are held until the first app_launch_args call, so the page
 * needs its listeners in place before making it.
 */
#include "app/launch.hpp"
#include "commands/bodies.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <sys/stat.h>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"

namespace launch {
namespace {

// Kept in lower case because parse_view lower-cases its input before the comparison; kUsage lists
// the same names.
constexpr std::array<std::string_view, 7> kViews{"home",   "live",    "music",   "radio",
                                                 "videos", "podcast", "settings"};

constexpr std::string_view kUsage =
    "Usage: quen [--view VIEW] [--open-dialog] [FILE|URL...]\n"
    "Plays the files, folders and addresses given; a running player takes them over.\n"
    "\n"
    "  --view VIEW, --view=VIEW  show a view at start: home, live, music, radio, videos,\n"
    "                            podcast or settings\n"
    "  --open-dialog             open the file dialog at start\n"
    "  --help                    print this help and exit\n"
    "  --version                 print the version and exit\n";

// White space first, then every double quote at either end.
std::string_view trim_arg(std::string_view s) {
    s = text::trim(s);
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    return s;
}

// Joined to the working folder and written in one way (no "." or ".." steps, no doubled
// slashes), so that one file opened as ./a, ../dir/a or /dir/a is one history entry.
std::string resolve_path(std::string_view path, std::string_view cwd) {
    // With no working folder to join, a relative path stays as given, and stat then resolves it
    // against the process's own folder.
    if (!path.starts_with('/') && cwd.empty())
        return std::string(path);
    const std::filesystem::path joined =
        path.starts_with('/') ? std::filesystem::path(path) : std::filesystem::path(cwd) / path;
    // Works on the text alone: with cwd /media/a, ../b/x.mkv becomes /media/b/x.mkv, and links are
    // not resolved. A folder given as /media/b/ keeps its slash here, so it is removed below,
    // except for the root.
    std::string normal = joined.lexically_normal().string();
    if (normal.size() > 1 && normal.ends_with('/'))
        normal.pop_back();
    return normal;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0; // follows links: a dangling one is dropped
}

// An unknown view name leaves the action of an earlier option in place.
void apply_view(ParsedArgs& out, std::string_view value) {
    if (auto view = parse_view(value))
        out.action = LaunchAction{LaunchAction::Kind::View, *view};
}

} // namespace

std::optional<std::string> parse_view(std::string_view text) {
    std::string name = text::ascii_lower(text::trim(text));
    if (std::find(kViews.begin(), kViews.end(), name) == kViews.end())
        return std::nullopt;
    return name;
}

// The last valid action wins: "--view live --open-dialog" opens the dialog. Unknown options are
// skipped without an error.
ParsedArgs parse_args(const std::vector<std::string>& args, std::string_view cwd) {
    ParsedArgs out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = trim_arg(args[i]);
        if (arg.empty())
            continue;
        if (arg.starts_with('-')) {
            std::string option = text::ascii_lower(arg);
            if (option == "--view") {
                // The next argument is consumed even when it names no view, so it is not taken for
                // a file; a trailing --view does nothing.
                if (i + 1 < args.size())
                    apply_view(out, trim_arg(args[++i]));
            } else if (option == "--open-dialog") {
                out.action = LaunchAction{LaunchAction::Kind::OpenDialog, {}};
            } else if (option.size() >= 7 && option.starts_with("--view=")) {
                // The value comes from the lower-cased copy, so --View=Music gives "music"; a bare
                // "--view=" gives empty text, which parse_view rejects.
                apply_view(out, std::string_view(option).substr(7));
            }
            continue;
        }
        // A desktop's file manager may hand a local file on as a file:// URI.
        if (auto local = file_uri_path(arg)) {
            (exists(*local) ? out.paths : out.missing).push_back(uri::path_text(*local));
            continue;
        }
        // Addresses are passed on unchanged and unchecked. This has to precede resolve_path, which
        // would join them to cwd and fold "://" into ":/".
        if (arg.find("://") != std::string_view::npos) {
            out.paths.emplace_back(arg);
            continue;
        }
        std::string path = resolve_path(arg, cwd);
        (exists(path) ? out.paths : out.missing).push_back(uri::path_text(path));
    }
    return out;
}

std::optional<std::string> informational_answer(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string option = text::ascii_lower(trim_arg(args[i]));
        if (option == "--version" || option == "-v")
            return std::string(identity::kProductName) + " " + QUEN_VERSION + "\n";
        if (option == "--help" || option == "-h")
            return std::string(kUsage);
        if (option == "--view")
            ++i; // its value is never an option
    }
    return std::nullopt;
}

// The ordered JSON type keeps insertion order, so "kind" comes before "view" in the text.
std::string write_launch_action(const LaunchAction& action) {
    nlohmann::ordered_json j;
    if (action.kind == LaunchAction::Kind::OpenDialog) {
        j["kind"] = "openDialog";
    } else {
        j["kind"] = "view";
        j["view"] = action.view;
    }
    return j.dump();
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        std::string_view cwd) {
    ParsedArgs parsed = parse_args(args, cwd);
    if (shell::Window* window = app.main_window()) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }
    // hold checks for a listening page and stores the event under one lock, so an event is either
    // queued for release or emitted here, not both. Without the state it is emitted directly.
    const auto held = app.states().get<LaunchArgs>();
    const auto send = [&](std::string event, nlohmann::json payload) {
        if (!held || !held->hold(event, payload))
            app.emit(event, payload);
    };
    if (!parsed.paths.empty())
        send("open-files", parsed.paths);
    if (parsed.action)
        send("launch-action", nlohmann::json::parse(write_launch_action(*parsed.action)));
    if (!parsed.missing.empty())
        send(std::string(kMissingEvent), parsed.missing);
}

// Held events go out before the reply, including the first launch's missing paths. The emit
// callback runs under the LaunchArgs mutex, so it must not call back into that object. Repeated
// calls return the same paths.
lib::Reply app_launch_args(lib::Args& args) {
    auto& launch = args.state<LaunchArgs>();
    launch.release(
        [&](const launch::LaunchArgs::Held& held) { args.app().emit(held.event, held.payload); });
    return lib::Json(launch.paths);
}

// Taking the action clears it, so a page that asks again gets null and does not repeat it.
lib::Reply app_launch_action(lib::Args& args) {
    auto action = args.state<LaunchArgs>().take_action();
    if (!action)
        return lib::Json(nullptr);
    return lib::Json::parse(write_launch_action(*action));
}

} // namespace launch
