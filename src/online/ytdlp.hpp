#pragma once
// yt-dlp for libmpv's online-video hook: installed on the page's request, hooked into the
// player at every start, updated in the background once a week.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "online/tool.hpp"

namespace ytdlp {

inline constexpr std::string_view kExe = "yt-dlp";
inline constexpr std::string_view kStaged = "yt-dlp.new";
inline constexpr std::string_view kAsset = "yt-dlp_linux";
inline constexpr std::uint64_t kMinSize = 1'000'000;
inline constexpr std::string_view kFormat = "bestvideo[height<=?2160]+bestaudio/best";

// Held by an install or an update for its whole work.
std::mutex& ytdlp_lock();

// The digest of yt-dlp_linux in a SHA2-256SUMS text, lower case.
std::optional<std::string> ytdlp_expected_sha256(std::string_view list);
// The version yt-dlp printed, or why it does not count.
Result<std::string> read_version(const VersionOutput& output);
Result<std::string> tool_version(const Tools& tools, const fs::path& exe);

ReleaseSpec release_spec();

// {installed, version, path, checkedAt, busy}
nlohmann::ordered_json ytdlp_status_record(const fs::path& dir, bool busy);
nlohmann::ordered_json ytdlp_status(const Tools& tools);
// Installs yt-dlp when it is missing or does not run, then Deno; hooks both into the player.
Result<nlohmann::ordered_json> ytdlp_ensure(const Tools& tools);
// The background check, after its delay: one weekly look for a newer release.
void ytdlp_update(const Tools& tools);
void spawn_update_check(const Tools& tools);

// The program the engine's hook runs as its yt-dlp: it runs the yt-dlp of the tool folder (else
// one on PATH) and passes on only an answer whose every address is a web address. The tool
// folder holds a link to it, by which it finds that folder.
inline constexpr std::string_view kChecker = "quen-ytdl-check";
inline constexpr std::string_view kCheckerLink = "yt-dlp-checked";
// The checker shipped with the program: beside the executable, else in its library folder.
std::optional<fs::path> installed_checker();

// Points this engine's online-video hook at the checker through the tool folder `dir`;
// hook_ytdlp_into_mpv the app's running one. Without a checker the hook finds no yt-dlp.
void hook_ytdlp(const mpv::MpvInstance& mpv, const fs::path& dir, const fs::path& checker);
void hook_ytdlp_into_mpv(shell::App* app, const fs::path& dir, const fs::path& checker);

// At the program's start, whether or not the engine ever starts: with yt-dlp installed, the
// background checks of yt-dlp and Deno that are due.
void startup(const Tools& tools);
void startup(shell::App& app);
// At the engine's start, before anyone reaches it: the checker, with the yt-dlp installed in the
// tool folder `dir` (or one on PATH) behind it, and Deno, hooked into it.
void hook_into_engine(const mpv::MpvInstance& mpv, const fs::path& dir, const fs::path& checker);

} // namespace ytdlp
