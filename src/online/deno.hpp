#pragma once
// Deno, yt-dlp's script runtime: installed beside it, handed to yt-dlp through libmpv, and
// replaced when a newer release is out.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "online/tool.hpp"

namespace deno {

using ytdlp::Result;
using ytdlp::Tools;
namespace fs = std::filesystem;

inline constexpr std::string_view kLog = "online::deno";
inline constexpr std::string_view kExe = "deno";
inline constexpr std::string_view kStaged = "deno.new";
inline constexpr std::string_view kAsset = "deno-x86_64-unknown-linux-gnu.zip";
inline constexpr std::string_view kEntry = "deno";
inline constexpr std::uint64_t kMinSize = 5'000'000;
inline constexpr std::uint64_t kMaxEntry = 512ull << 20;

std::mutex& deno_lock();

std::optional<std::string> parse_deno_checksum(std::string_view text);
Result<std::string> read_version(const ytdlp::VersionOutput& output);
Result<std::string> tool_version(const Tools& tools, const fs::path& exe);
// The entry "deno" at the archive's root.
Result<std::string> extract_deno_exe(std::string_view archive);
void write_deno_meta(const fs::path& dir, const store::Meta& meta);

ytdlp::ReleaseSpec release_spec();

// The latest release fetched, checked and put in place; gives the installed version.
Result<std::string> install_latest(const Tools& tools, bool events);

// Makes Deno yt-dlp's script runtime in this engine; hook_deno_into_ytdlp in the app's running one.
void hook_deno(const mpv::MpvInstance& mpv, const fs::path& deno_path);
void hook_deno_into_ytdlp(shell::App* app, const fs::path& deno_path);
// Installs Deno unless a working one is there; logs its outcome.
void deno_install(const Tools& tools);
// The background task's body after its delay.
void deno_update(const Tools& tools);
void spawn_ensure(const Tools& tools);
// The start's branch, run only when yt-dlp is installed: the background task when Deno is
// missing or its weekly check is due.
void startup_branch(const Tools& tools);

} // namespace deno
