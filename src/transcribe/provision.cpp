/*
 * Puts a recognizer and a speech model on disk, downloading what is missing. provision returns at
 * once when both are present; otherwise it locks the data folder, looks again, installs the
 * package and then fetches the model. Both downloads go through download_resumable, which
 * continues a partial file, compares its digest when one is given and only then gives it its final
 * name. A job's cancel flag is read between steps, during the wait for the lock and during
 * transfers. The download client is shared by the process, so its read timeout must be set before
 * the first download.
 */
#include "transcribe/provision.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "net/download.hpp"
#include "net/endpoint.hpp"
#include "net/file_writer.hpp"
#include "net/http.hpp"
#include "net/net.hpp"
#include "transcribe/output.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {
namespace {

using namespace std::chrono_literals;
using i18n::LocalizedText;

// This base ends in a slash because kReleasesPath is appended directly; kDownloadWeb has none
// because the fallback address adds its own.
constexpr std::string_view kReleasesApi = "https://api.github.com/";
constexpr std::string_view kDownloadWeb = "https://github.com";
constexpr std::string_view kModelsBase =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
constexpr std::string_view kReleasesPath = "repos/ggml-org/whisper.cpp/releases";

// The number of bytes hashed at a time, 1 MiB, so memory use does not grow with the model.
constexpr std::size_t kPiece = 1'048'576;

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// stat follows links, so a link to an executable counts. The regular-file test rules out folders,
// which often carry the execute bit too.
bool regular_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `bin` holds a regular file whose name starts with `prefix` and holds ".so".
bool has_library(const fs::path& bin, std::string_view prefix) {
    // A missing or unreadable folder sets the error code instead of throwing; the loop then ends
    // and the answer is false.
    std::error_code ec;
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.find(".so") != std::string::npos &&
            regular_file(it->path()))
            return true;
    }
    return false;
}

std::optional<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // With "/usr/bin:/bin", the first round takes "/usr/bin" and leaves "/bin"; the second
        // finds no colon, takes all that is left and ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/')
            continue; // a relative PATH entry would depend on the working folder
        fs::path candidate = fs::path(dir) / name;
        if (regular_executable(candidate))
            return candidate;
    }
    return std::nullopt;
}

// The recognizer without its libraries does not count as ready, so an incomplete folder leads to a
// new install.
bool package_ready(const fs::path& data_dir) {
    const fs::path bin = data_dir / "whisper" / "bin";
    return regular_executable(bin / "whisper-cli") && has_library(bin, "libwhisper.so") &&
           has_library(bin, "libggml");
}

std::shared_ptr<const net::Client> build_download_client(std::chrono::milliseconds read_timeout) {
    net::ClientConfig config;
    config.connect_timeout = 15s;
    config.total_timeout = 0ms;
    config.read_timeout = read_timeout;
    config.gzip = false; // decoding would break byte offsets
    config.max_redirects = 10;
    // What arrives is run or loaded by the recognizer: no hop may hand it over in the clear.
    config.https_only = true;
    auto client = net::Client::build(config);
    // Thrown rather than returned: an exception leaves call_once undone, so the next download
    // tries to build the client again. download_resumable catches it and turns it into a message.
    if (!client)
        throw std::runtime_error(client.error());
    return std::move(*client);
}

std::atomic<std::int64_t> g_read_timeout_ms{60'000}; // set by tests before the first download

// The timeout is read inside the one-time step, so changing it after the first successful build
// has no effect.
std::shared_ptr<const net::Client> download_client() {
    static std::once_flag once;
    static std::shared_ptr<const net::Client> client; // the process-wide download client
    std::call_once(once, [] {
        client = build_download_client(std::chrono::milliseconds(g_read_timeout_ms.load()));
    });
    return client;
}

// The detail is only logged; the user sees one of two general texts.
std::string download_failure_text(std::string_view detail, bool timed_out) {
    qlog::warn(kLogTarget, "download: {}", detail);
    return i18n::localize(timed_out ? i18n::msg::transcribe::timed_out
                                    : i18n::msg::transcribe::no_internet);
}

// Holds "<data>/whisper/.lock" so instances sharing a data directory never write one file.
class ProvisionLock {
  public:
    static std::expected<ProvisionLock, std::string> take(const fs::path& data_dir,
                                                          TranscribeJob& job);

  private:
    fd::Unique fd_;
};

// The lock is the flock on the open file, not the file's existence, so a ".lock" left by a process
// that has ended blocks nobody. fd_ owns it, and it is held as long as the returned object lives.
std::expected<ProvisionLock, std::string> ProvisionLock::take(const fs::path& data_dir,
                                                              TranscribeJob& job) {
    const fs::path folder = data_dir / "whisper";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(
            i18n::localize_with(i18n::msg::common::cant_create_folder, os_text(ec.value())));
    ProvisionLock lock;
    lock.fd_ = fd::Unique(
        ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.fd_.valid())
        return fail(i18n::localize_with(i18n::msg::transcribe::cannot_write, os_text(errno)));
    // Tries without blocking and sleeps between tries, so a cancel is noticed while another
    // instance is still downloading. Errors other than a held lock or an interrupted call end the
    // wait.
    while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(i18n::localize_with(i18n::msg::transcribe::cannot_write, os_text(errno)));
        if (job.cancel.load())
            return fail(i18n::localize(i18n::msg::transcribe::cancelled));
        std::this_thread::sleep_for(100ms);
    }
    return lock;
}

// Hands each count to the progress operation; remembers whether any of the body arrived.
struct BodyProgress {
    ProgressReporter& reporter;
    DownloadProgressFn progress;
    std::uint64_t expected;
    std::optional<std::uint64_t> head_at{}; // the count when the body began
    std::uint64_t last = 0;

    // The first call fixes the starting count. If it reports 400 bytes, body_arrived stays false
    // until a later call reports more, such as 500.
    void operator()(const net::DownloadProgress& p) {
        if (!head_at)
            head_at = p.received;
        last = p.received;
        // The total reported by the transfer is used only when the caller gave no expected size.
        progress(reporter, p.received, expected > 0 ? expected : p.total);
    }
    bool body_arrived() const { return head_at && last > *head_at; }
};

// Every piece is reported and checked for a cancel; a cancel or a failure keeps the partial
// file for the next job, and the caller checks the whole file before naming it.
net::DownloadOptions resume_options(TranscribeJob& job, BodyProgress& seen) {
    // The two callbacks keep references to the job and to `seen`, so both must outlive the options
    // returned here.
    net::DownloadOptions options;
    options.progress_each_piece = true;
    options.report_end = false;
    options.cancel_keeps_partial = true;
    options.strict_resume = true;
    options.give_final_name = false;
    options.max_size = seen.expected;
    options.cancelled = [&job] { return job.cancel.load(); };
    options.progress = [&seen](const net::DownloadProgress& p) { seen(p); };
    return options;
}

// The text of a failed download. `body` tells whether any of the body had arrived;
// `too_long` is the answer to a body past the expected size.
std::string failure_text(const net::DownloadFailure& f, const std::string& url,
                         std::uint64_t expected, bool body, const std::string& too_long) {
    // An error number of 0 would be worded as a success, so EIO stands in for it.
    const std::string error = os_text(f.error != 0 ? f.error : EIO);
    switch (f.kind) {
    case net::DownloadFailure::Network:
        if (f.stage == "size") {
            qlog::warn(kLogTarget, "GET {}: the body is larger than {} bytes", url, expected);
            return too_long;
        }
        return download_failure_text(f.detail, f.timed_out);
    case net::DownloadFailure::Status:
        if (f.status == 206 || f.status == 416) // a resume that does not fit the partial file
            return i18n::localize(i18n::msg::transcribe::start_again);
        qlog::warn(kLogTarget, "GET {} -> {} {}", url, f.status, net::reason_phrase(f.status));
        return replace_all(i18n::localize(i18n::msg::transcribe::server_error), "{n}",
                           std::to_string(f.status));
    // A write that fails after data has arrived is reported as a full disk; one that fails before
    // that, as a place that cannot be written.
    case net::DownloadFailure::Save:
        return i18n::localize_with(
            body ? i18n::msg::transcribe::disk_full : i18n::msg::transcribe::cannot_write, error);
    case net::DownloadFailure::Interrupted:
        return i18n::localize(i18n::msg::transcribe::interrupted);
    case net::DownloadFailure::Cancelled:
        // Leaves the switch for the shared return below, which also covers a kind outside the
        // list.
        break;
    }
    return i18n::localize(i18n::msg::transcribe::cancelled);
}

// The digest check of a complete partial file; a mismatch removes it.
Status check_partial(const fs::path& part, const DownloadCheck& check) {
    // Without a digest there is nothing to compare, so the file is not read at all.
    if (check.sha256.empty())
        return {};
    // Hashing a large file takes a while, so the caller can announce it first.
    if (check.before_hash)
        check.before_hash();
    auto digest = sha256_file(part);
    if (!digest)
        return fail(check.unreadable + ": " + os_text(digest.error()));
    // The bad file has to go: its length is right, so a later try would skip the transfer, hash
    // the same bytes and fail again.
    if (*digest != check.sha256) {
        std::error_code ec;
        fs::remove(part, ec);
        return fail(check.damaged);
    }
    return {};
}

// Serves both a transfer that has just ended and a complete partial file found on disk. The digest
// step comes first, so a mismatch leaves the current target in place.
Status finish_download(const fs::path& part, const fs::path& target, const DownloadCheck& check) {
    if (auto ok = check_partial(part, check); !ok)
        return ok;
    std::error_code ec;
    fs::remove(target, ec);
    if (auto moved = net::sync_rename(part, target); !moved)
        return fail(
            i18n::localize_with(i18n::msg::transcribe::cannot_move, os_text(moved.error())));
    return {};
}

// --- the package step ---

std::optional<WhisperRelease> pick_release_asset(const nlohmann::json& release,
                                                 std::span<const PackageRow> packages) {
    // The answer comes from a server, so its shape is tested before each access; reading an absent
    // key of a const JSON object is undefined.
    if (!release.is_object() || !release.contains("assets") || !release["assets"].is_array())
        return std::nullopt;
    // The conditional yields a temporary, which the reference keeps alive to the end of the
    // function.
    const auto& tag = release.contains("tag_name") ? release["tag_name"] : nlohmann::json();
    if (!tag.is_string())
        return std::nullopt;
    for (const auto& row : packages) {
        // Only tags listed in the rows can match, so a release newer than the rows is passed over.
        if (tag.get<std::string>() != row.tag)
            continue;
        for (const auto& asset : release["assets"]) {
            if (!asset.is_object() || !asset.contains("name") || asset["name"] != row.asset)
                continue;
            const auto& url = asset.contains("browser_download_url") ? asset["browser_download_url"]
                                                                     : nlohmann::json();
            // The asset was found but its address can't be used, so the search moves on to the
            // next row.
            if (!url.is_string() || !net::is_allowed_endpoint(url.get<std::string>()))
                break;
            // Size and digest come from the row, not from the server's answer, so the download is
            // checked against known values.
            return WhisperRelease{std::string(row.tag), url.get<std::string>(), row.size,
                                  std::string(row.sha256)};
        }
    }
    return std::nullopt;
}

bool is_true(const nlohmann::json& release, const char* key) {
    return release.is_object() && release.contains(key) && release[key] == true;
}

// Gives a release even when the lookup fails, by falling back to the first row. The rows must
// therefore not be empty, which install_package checks beforehand.
WhisperRelease find_whisper_release(const ProvisionConfig& config) {
    std::vector<nlohmann::json> candidates;
    auto answer = net::get_json<nlohmann::json>(config.releases_api + std::string(kReleasesPath),
                                                {{"per_page", "15"}});
    // A single release object is accepted too and treated as a list of one.
    if (answer && answer->is_array())
        candidates.assign(answer->begin(), answer->end());
    else if (answer && answer->is_object())
        candidates.push_back(*answer);
    std::optional<WhisperRelease> found;
    // The first pass leaves prereleases out and the second lets them in; drafts are skipped in
    // both. If a prerelease and a full release both match, the full one wins wherever it stands in
    // the list.
    for (int pass = 0; pass < 2 && !found; ++pass)
        for (const auto& release : candidates) {
            if (is_true(release, "draft") || (pass == 0 && is_true(release, "prerelease")))
                continue;
            if ((found = pick_release_asset(release, config.packages)))
                break;
        }
    if (!found) {
        // The fallback address is built from the row's tag and asset name, so an install can go on
        // without the releases service.
        const PackageRow& row = config.packages.front();
        qlog::warn(kLogTarget, "whisper.cpp release lookup failed; using {}", row.tag);
        found = WhisperRelease{std::string(row.tag),
                               fmt::format("{}/ggml-org/whisper.cpp/releases/download/{}/{}",
                                           config.download_web, row.tag, row.asset),
                               row.size, std::string(row.sha256)};
    }
    qlog::info(kLogTarget, "whisper.cpp {} from {}", found->tag, found->url);
    return *found;
}

Status install_package(const fs::path& data_dir, const ProvisionConfig& config, TranscribeJob& job,
                       ProgressReporter& reporter) {
    if (config.packages.empty())
        return fail(recognizer_missing_text());
    reporter.report("download", 0, i18n::localize(i18n::msg::transcribe::finding));
    const WhisperRelease release = find_whisper_release(config);
    // The tag is part of the name, so a partial file of one release is not continued with the
    // bytes of another.
    const fs::path zip =
        data_dir / "whisper" / fmt::format("whisper-{}.zip", package_tag(release.tag));
    if (auto ok = download_resumable(release.url, zip, release.size, job, reporter,
                                     &whisper_download_progress,
                                     {release.sha256,
                                      i18n::localize(i18n::msg::transcribe::package_damaged),
                                      i18n::localize(i18n::msg::transcribe::package_damaged),
                                      {}});
        !ok)
        return ok;
    if (job.cancel.load())
        return fail(i18n::localize(i18n::msg::transcribe::cancelled));
    auto installed = install_whisper_zip(zip, data_dir / "whisper" / "bin");
    std::error_code ec;
    // Removed whether or not the unpacking worked; the error code is ignored because a leftover
    // archive does not affect the result.
    fs::remove(zip, ec);
    if (!installed)
        return installed;
    // Unpacking only insists on "whisper-cli", while this lookup also wants the libraries: a
    // package without a "libggml" file fails here.
    if (!whisper_ready(data_dir))
        return fail(i18n::localize(i18n::msg::transcribe::invalid));
    return {};
}

void report_download(ProgressReporter& reporter, const LocalizedText& text, float fraction,
                     std::uint64_t received, std::uint64_t expected) {
    auto mib = [](std::uint64_t bytes) {
        // Rounds up, so 1 byte shows as 1 and 1,048,577 bytes as 2. Testing the remainder avoids
        // an addition that could overflow near the top of the range.
        return bytes / 1'048'576 + (bytes % 1'048'576 != 0 ? 1 : 0);
    };
    std::string message = replace_all(i18n::localize(text), "{n}", std::to_string(mib(received)));
    message = replace_all(std::move(message), "{t}", std::to_string(mib(expected)));
    reporter.report("download", fraction, std::move(message));
}

} // namespace

std::string recognizer_missing_text() {
    return i18n::localize(i18n::msg::transcribe::missing);
}

// The pointer refers to a row of the table, so the caller must not free it; null means the id is
// unknown.
const SpeechModel* find_model(std::string_view id) {
    for (const auto& row : MODELS)
        if (row.id == id)
            return &row;
    return nullptr;
}

ProvisionConfig ProvisionConfig::from_environment() {
    // Built on the first call and copied out after that, so later changes to the environment are
    // not seen.
    static const ProvisionConfig config = [] {
        ProvisionConfig c;
        c.releases_api = net::endpoint(kReleasesVariable, kReleasesApi);
        c.download_web = std::string(kDownloadWeb);
        c.models_base = net::endpoint(kModelsVariable, kModelsBase);
        c.packages.assign(PACKAGES.begin(), PACKAGES.end());
        return c;
    }();
    return config;
}

std::optional<Recognizer> find_recognizer(const fs::path& data_dir) {
    // A value found here decides alone: if it names no executable, the answer is no recognizer,
    // without falling back to PATH or the package.
    if (auto named = net::env_value(kCliVariable)) {
        if (!named->empty() && regular_executable(*named))
            return Recognizer{fs::path(*named), false};
        return std::nullopt;
    }
    // A copy on PATH is preferred to the downloaded package. The flag beside the path is true only
    // for the package's recognizer.
    if (auto found = on_path("whisper-cli"))
        return Recognizer{*found, false};
    if (package_ready(data_dir))
        return Recognizer{data_dir / "whisper" / "bin" / "whisper-cli", true};
    return std::nullopt;
}

bool whisper_ready(const fs::path& data_dir) {
    return find_recognizer(data_dir).has_value();
}

fs::path model_path(const fs::path& data_dir, std::string_view file) {
    return data_dir / "whisper" / "models" / file;
}

// Compares the size instead of hashing, which keeps this cheap enough to run for each job.
// provision gives a model its final name only after its digest has matched.
bool model_downloaded(const fs::path& data_dir, const SpeechModel& model) {
    struct stat st {};
    const fs::path path = model_path(data_dir, model.file);
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == model.size;
}

// Returns the system's error number rather than a text, so the caller can choose the wording.
std::expected<std::string, int> sha256_file(const fs::path& path) {
    fd::Unique file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(errno);
    digest::Stream sum(digest::Kind::Sha256);
    std::vector<char> buffer(kPiece);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data came, so the same piece is asked for
            // again.
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (n == 0)
            break;
        sum.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sum.finish();
}

void whisper_download_progress(ProgressReporter& reporter, std::uint64_t received,
                               std::uint64_t expected) {
    // An expected size of 0 gives 0 instead of a division by zero; 300 of 1,200 bytes gives 0.25.
    const float fraction =
        expected == 0 ? 0.0f : static_cast<float>(static_cast<double>(received) / expected);
    report_download(reporter, i18n::msg::transcribe::package_progress, fraction, received,
                    expected);
}

void model_download_progress(ProgressReporter& reporter, std::uint64_t received,
                             std::uint64_t expected) {
    // The division is done in double because a float holds whole numbers exactly only up to
    // 16,777,216, far fewer than a large file has bytes. An expected size of 0 is treated as 1.
    const float fraction = static_cast<float>(
        static_cast<double>(received) / static_cast<double>(std::max<std::uint64_t>(expected, 1)));
    report_download(reporter, i18n::msg::transcribe::model_progress, fraction, received, expected);
}

void set_download_read_timeout(std::chrono::milliseconds timeout) {
    g_read_timeout_ms = timeout.count();
}

// Makes a tag fit for a file name by keeping ASCII letters, digits, '-' and '.': "v1.7/x" becomes
// "v1.7x".
std::string package_tag(std::string_view tag) {
    std::string out;
    for (char c : tag) {
        // The limit counts the characters kept, not those read.
        if (out.size() == 32)
            break;
        if (c == '-' || c == '.' || text::is_ascii_alnum(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

// What is on disk decides the start: a partial file of the full length goes straight to the check,
// a longer one is removed, and a shorter one is continued. An expected size of 0 means the size is
// unknown and turns the length tests off.
Status download_resumable(const std::string& url, const fs::path& target, std::uint64_t expected,
                          TranscribeJob& job, ProgressReporter& reporter,
                          DownloadProgressFn progress, const DownloadCheck& check) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(
            i18n::localize_with(i18n::msg::common::cant_create_folder, os_text(ec.value())));
    const fs::path part = net::partial_path(target);
    struct stat st {};
    // lstat does not follow links, so a link or a folder at this path counts as nothing downloaded
    // yet.
    std::uint64_t offset = ::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                               ? static_cast<std::uint64_t>(st.st_size)
                               : 0;
    // A process that ends after the last byte but before the rename leaves such a file; it is
    // finished here without a request.
    if (expected > 0 && offset == expected)
        return finish_download(part, target, check);

    if (expected > 0 && offset > expected)
        fs::remove(part, ec); // longer than the file: it starts again
    std::shared_ptr<const net::Client> client;
    try {
        client = download_client();
    } catch (const std::exception& e) {
        return fail(download_failure_text(e.what(), false));
    }
    // Must stay alive past the transfer, because failure_text asks it whether any of the body
    // arrived.
    BodyProgress seen{reporter, progress, expected};
    auto done = net::download_resumable(*client, url, target, resume_options(job, seen));
    if (!done)
        return fail(failure_text(done.error(), url, expected, seen.body_arrived(),
                                 check.damaged.empty()
                                     ? i18n::localize(i18n::msg::transcribe::package_damaged)
                                     : check.damaged));
    // Catches a transfer that ended early without an error. The partial file is not removed here,
    // so the next job can continue it.
    if (expected > 0 && done->size != expected)
        return fail(i18n::localize(i18n::msg::transcribe::interrupted));
    return finish_download(part, target, check);
}

Status provision(const fs::path& data_dir, const ProvisionConfig& config, TranscribeJob& job,
                 ProgressReporter& reporter, const SpeechModel& model) {
    // Looked up before the lock, so a job with nothing to fetch never waits for another instance.
    const bool ready = whisper_ready(data_dir);
    if (ready && model_downloaded(data_dir, model))
        return {};
    // Held by this local until the function returns, so it covers both the install and the model
    // download.
    auto lock = ProvisionLock::take(data_dir, job);
    if (!lock)
        return fail(lock.error());
    // Asked again under the lock, because another instance may have finished the install during
    // the wait; without this the package would be downloaded twice.
    if (!ready && !whisper_ready(data_dir))
        if (auto ok = install_package(data_dir, config, job, reporter); !ok)
            return ok;
    if (job.cancel.load())
        return fail(i18n::localize(i18n::msg::transcribe::cancelled));
    // The other instance may have fetched the model as well.
    if (model_downloaded(data_dir, model))
        return {};
    // The digest is checked on the complete partial file, so an exit during the check never
    // leaves an unchecked model under its final name.
    DownloadCheck check{
        model.sha256, i18n::localize(i18n::msg::transcribe::model_damaged),
        i18n::localize(i18n::msg::transcribe::model_unreadable),
        [&] { reporter.report("download", 1, i18n::localize(i18n::msg::transcribe::checking)); }};
    // Nothing is put between the two parts, so models_base has to end in a slash.
    return download_resumable(config.models_base + std::string(model.file),
                              model_path(data_dir, model.file), model.size, job, reporter,
                              &model_download_progress, check);
}

} // namespace transcribe
