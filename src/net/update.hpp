#pragma once
// The program's own update: the product page names the newest version and its Linux package;
// the package is downloaded with resume into a private folder and handed to the desktop's
// software installer, and the program then exits through its normal path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/identity.hpp"
#include "net/download.hpp"
#include "net/http.hpp"
#include "net/update_state.hpp"
#include "shell/app.hpp"

namespace update {

namespace fs = std::filesystem;
template <class T> using Result = std::expected<T, std::string>;

inline constexpr std::string_view kLog = "net::update";
inline constexpr std::string_view kPageVariable = "QUEN_UPDATE_PAGE";
// Also the page's download-page link; its origin is the site root.
inline constexpr std::string_view kProductPage = identity::kHomepage;
inline constexpr std::string_view kPackageType = "application/vnd.debian.binary-package";
// Below this a download is an error page or a cut transfer, not a package of ours (about 5 MB
// with xz, most of it the executable and the page's already-compressed files).
inline constexpr std::uint64_t kMinInstaller = 1'048'576;
// A package past this, stated or received, is no package of ours: it would only fill the disk.
inline constexpr std::uint64_t kMaxInstaller = 1ull << 30;

struct Triple {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Triple&) const = default;
};

struct UpdateInfo {
    std::string current;
    std::string url;
    std::optional<std::string> latest;
    std::optional<std::string> installer;
    bool newer = false;
};

// The product page in use and its site root ("scheme://host[:port]/").
std::string product_page();
std::string site_root(std::string_view page);

std::optional<std::string> version_after(std::string_view text, std::string_view marker);
std::optional<Triple> parse_version(std::string_view text);
std::vector<std::pair<std::size_t, std::string>> json_string_values(std::string_view text,
                                                                    std::string_view key);
// The link, cut at "?" or "#", names a ".deb" file.
bool is_exe_link(std::string_view link);
std::optional<std::string> absolute_link(std::string_view candidate, std::string_view root);

// The text work of the check on a fetched page.
UpdateInfo read_manifest(std::string_view page, std::string_view current, std::string_view url,
                         bool portable);
Result<UpdateInfo> fetch_manifest();
nlohmann::ordered_json info_json(const UpdateInfo& info);

// The installers' client: connect 10 s, 45 s without data, no total limit, no compression,
// https on every hop (plain http only to a loopback host).
std::shared_ptr<const net::Client> client();

// The private folder under the user's cache folder, created 0700; a link or a folder of
// another user is refused.
Result<fs::path> update_folder();
fs::path installer_file_name(const fs::path& folder, std::string_view version);
Result<void> verify_installer(const fs::path& path);

struct Progress {
    std::string stage;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string version;
    std::optional<std::string> message;
};
void emit_progress(shell::App& app, const Progress& progress);

// What a download needs besides the application; the commands fill it from the process.
struct DownloadInput {
    DownloadInput(shell::App& a, UpdateState& s) : app(a), state(s) {}
    shell::App& app;
    UpdateState& state;
    std::function<Result<UpdateInfo>()> manifest = fetch_manifest;
    std::function<Result<fs::path>()> folder = update_folder;
    std::shared_ptr<const net::Client> http;
    std::chrono::milliseconds progress_interval{250};
    std::uint64_t max_size = kMaxInstaller;
};
Result<std::string> update_download(const DownloadInput& input);

// Hands the ready package to the desktop's installer and schedules the exit.
Result<void> update_install(shell::App& app, UpdateState& state,
                            std::chrono::milliseconds exit_delay = std::chrono::milliseconds(400));

} // namespace update
