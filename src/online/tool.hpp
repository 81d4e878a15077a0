#pragma once
// What yt-dlp and Deno share: the tool folder, version files, the GitHub release query, the
// in-memory download with its checks, the version command and the staged replace.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "mpv/instance.hpp"
#include "net/download.hpp"
#include "net/http.hpp"
#include "shell/app.hpp"
#include "store/meta.hpp"

namespace ytdlp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
template <class T> using Result = std::expected<T, std::string>;

inline constexpr std::string_view kLog = "online::ytdlp";

inline constexpr std::string_view kApiVariable = "QUEN_GITHUB_API";
inline constexpr std::string_view kPrefixesVariable = "QUEN_DOWNLOAD_PREFIXES";
inline constexpr std::string_view kDefaultApi = "https://api.github.com";
inline constexpr std::string_view kDefaultPrefixes[] = {"https://github.com/",
                                                        "https://objects.githubusercontent.com/"};

// Downloaded tools are held in memory; nothing larger is taken.
inline constexpr std::uint64_t kMaxToolBody = 256ull << 20;

inline constexpr std::int64_t kRecheckAfterMs = 604'800'000;

// Where releases are asked for and where their files may come from.
struct Endpoints {
    std::string api;
    std::vector<std::string> prefixes;
};
// The built-in endpoints, or the variables' values where they are allowed.
Endpoints endpoints();
bool allowed_link(const Endpoints& endpoints, std::string_view link);

// The clients of both tools. Release queries and checksum lists: connect 10 s, 15 s for the
// whole request, as every other short request. The tools themselves: connect 10 s and no
// total limit (a slow link may take minutes), but a download that stays below a kilobyte a
// second for a minute fails.
std::shared_ptr<const net::Client> client();
std::shared_ptr<const net::Client> download_client();

// Everything a tool operation needs; the commands build it from the application.
struct Tools {
    shell::App* app = nullptr; // events and the player's hooks; none in some tests
    fs::path dir;              // the tool folder
    fs::path checker;          // what the engine's hook runs as yt-dlp (installed_checker)
    Endpoints endpoints;
    std::shared_ptr<const net::Client> http;      // release queries, checksum lists
    std::shared_ptr<const net::Client> downloads; // the tools; download_client() when none
    std::function<std::int64_t()> now;
    std::chrono::milliseconds version_limit = 60s;
    std::chrono::milliseconds ytdlp_delay = 20s;
    std::chrono::milliseconds deno_delay = 30s;
};
// Without `with_client` the HTTP client, whose making loads libcurl, is left to `connected`.
Tools tools_for(shell::App& app, bool with_client = true);
Tools connected(Tools tools);

std::int64_t now_ms();
// An empty version, or a check at least seven days old (never one in the future).
bool needs_recheck(const store::Meta& meta, std::int64_t now);
void write_ytdlp_meta(const fs::path& dir, const store::Meta& meta);

// A tool counts as there when its path is a file, links followed.
bool is_present(const fs::path& path);

struct ToolRelease {
    std::string tag;
    std::string asset_url;
    std::optional<std::string> checksum_url;
};

// One tool's row of the release query.
struct ReleaseSpec {
    std::string_view path;
    std::string_view asset;
    std::string_view missing_text;
    std::string checksum_asset;
};

Result<ToolRelease> latest_release(const Tools& tools, const ReleaseSpec& spec);
std::optional<std::string> release_asset_url(const nlohmann::json& assets, std::string_view name);

std::string sha256_hex(std::string_view bytes);

// A downloaded tool in memory. The cap's worth of address space is mapped at once, so the
// bytes never move while they are hashed; pages are taken only as they fill. (Huge pages and
// taking every page up front were both slower here: compaction, and a serial start.)
class ToolBody {
  public:
    static Result<ToolBody> map(std::uint64_t capacity);
    ToolBody(ToolBody&& other) noexcept;
    ToolBody& operator=(ToolBody&& other) noexcept;
    ToolBody(const ToolBody&) = delete;
    ToolBody& operator=(const ToolBody&) = delete;
    ~ToolBody();

    // False, and nothing appended, beyond the capacity.
    bool append(std::string_view data);
    std::string_view view() const { return {base_, size_}; }
    std::size_t size() const { return size_; }

  private:
    ToolBody(char* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
    char* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// A tool's bytes and their SHA-256 (lower-case hex), hashed while they arrived.
struct Downloaded {
    ToolBody bytes;
    std::string sha256;
};

// Reports a received fraction, at most once per 0.02 of growth.
using Progress = std::function<void(double)>;
Result<Downloaded> download(const Tools& tools, const std::string& url, const Progress& progress);
// The checksum file's text; its status is not looked at. Failures are the bare error text.
Result<std::string> fetch_text(const Tools& tools, const std::string& url);
// "Checksum mismatch (actual ≠ expected)".
std::string checksum_mismatch(std::string_view actual, std::string_view expected);
// At least `minimum` bytes that begin with the ELF magic.
bool is_executable(std::string_view bytes, std::uint64_t minimum);

// What a version command printed on standard output, and how it ended (-1: by a signal).
struct VersionOutput {
    int exit_code = -1;
    std::string out;
};

// The version command, `--version`, with the tools' time limit; a failure to start or a
// time-out gives `start_message` with the detail.
Result<VersionOutput> run_version(const Tools& tools, const fs::path& exe,
                                  const i18n::LocalizedText& start_message);

struct Staging {
    fs::path staged; // "yt-dlp.new"
    fs::path target; // "yt-dlp"
    const i18n::LocalizedText* replace_message;
    // The staged file's version, or why it does not run.
    std::function<Result<std::string>(const fs::path&)> version;
    // Free space the staged file leaves on its disk, as every download does.
    std::uint64_t keep_free = net::kKeepFreeBytes;
};
// Writes the bytes to the staged name (0755), runs it, and renames it over the target; every
// failure removes the staged file and leaves the target as it was. Gives the version.
Result<std::string> stage_and_replace(std::string_view bytes, const Staging& staging);

// The running player of the app, for hooking a tool into it; null when there is no app, no
// player state or no instance, and when its start is still held (never started for this).
mpv::InstanceRef running_player(shell::App* app);

// "ytdlp-progress" with {stage, progress, message}.
void emit_progress(shell::App* app, std::string_view stage, double progress,
                   std::optional<std::string> message);

// Creates the tool folder with its parents.
Result<void> make_tool_dir(const fs::path& dir);

} // namespace ytdlp
