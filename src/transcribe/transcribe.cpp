/*
 * Carries a subtitle request from the commands to a detached job thread. transcribe_start calls
 * start_job, which checks the request, claims the one slot in RunningSlot and moves a JobContext
 * into the thread that runs run_job. Meanwhile cancel and on_exit find the job through that same
 * slot, and ProgressReporter thins repeated events before progress_payload shapes them.
 * clean_work_root and work_folder share one rule: a folder under the temporary root is in use for
 * as long as an flock on it is held.
 */
#include "transcribe/transcribe.hpp"
#include "commands/bodies.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "shell/app.hpp"

namespace transcribe {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 12> kLanguages{"auto", "ko", "en", "ja", "zh", "es",
                                                      "fr",   "de", "ru", "vi", "th", "id"};

// Judges by the text before the first "://". With no such mark the text counts as a local path and
// passes; a scheme written "HTTP" passes because it is lowered first, "ftp" is refused.
bool source_allowed(std::string_view path) {
    const std::string_view trimmed = text::trim(path);
    if (trimmed.empty())
        return false;
    const auto sep = trimmed.find("://");
    if (sep == std::string_view::npos)
        return true;
    if (sep == 0)
        return false;
    const std::string scheme = text::ascii_lower(trimmed.substr(0, sep));
    return scheme == "file" || scheme == "http" || scheme == "https";
}

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The float's shortest decimal, as a double that prints the same.
double shortest(float value) {
    // Widened directly, 0.42f would be written to JSON as 0.41999998...; going through the text
    // "0.42" gives the double that is written as 0.42.
    return std::stod(fmt::format("{}", value));
}

} // namespace

nlohmann::ordered_json progress_payload(const TranscribeProgress& p) {
    nlohmann::ordered_json out;
    out["jobId"] = p.job;
    out["stage"] = p.stage;
    out["progress"] = shortest(p.progress);
    out["message"] = p.message;
    if (p.path)
        out["path"] = *p.path;
    if (p.cancelled)
        out["cancelled"] = true;
    return out;
}

// For 0.42f the product is about 419999.98, rounds to 420000 and gives 42, where a plain cut of
// 100 × fraction gives 41. A true 0.4299 still gives 42.
std::int32_t whole_percent(double fraction) {
    // A fraction carried as a 32-bit float lies just below the percent it came from (0.42f is
    // 0.41999998): the product is taken to a millionth before it is cut to a whole percent.
    const double v = std::trunc(std::round(1e6 * fraction) / 1e4);
    // NaN has to leave first: it fails both range comparisons below, and converting it, or a value
    // outside int32, to an integer is undefined.
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// last_at_ is filled by calling now_, so now_ must stay declared before it. last_percent_ starts
// at -1, which no clamped fraction gives, so the first report passes.
ProgressReporter::ProgressReporter(Emit emit, std::uint64_t job,
                                   std::function<Clock::time_point()> now)
    : emit_(std::move(emit)), job_(job), now_(std::move(now)), last_at_(now_()) {}

// A dropped event leaves last_at_ alone, so the 150 ms count from the last event let through and a
// steady run of repeats still gets one out now and then. 41% followed at once by 42% passes.
void ProgressReporter::report(std::string_view stage, float fraction, std::string message) {
    const float c = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    const std::int32_t percent = whole_percent(c);
    {
        std::lock_guard lock(lock_);
        const auto now = now_();
        if (stage == last_stage_ && percent == last_percent_ && now - last_at_ < 150ms)
            return;
        last_at_ = now;
        last_stage_ = std::string(stage);
        last_percent_ = percent;
    }
    // Called with the lock released, so a slow callback does not hold up other reporters and one
    // that reports again does not deadlock.
    if (emit_)
        emit_(progress_payload({job_, std::string(stage), c, std::move(message), {}, false}));
}

void report_transcribe_progress(ProgressReporter& reporter, float fraction) {
    reporter.report("transcribe", fraction,
                    fmt::format("{} {}%", i18n::localize(i18n::msg::transcribe::creating),
                                whole_percent(fraction)));
}

// Takes the run of letters right after the marker: "auto-detected language: en (p = 0.97)" gives
// "en". A run longer than 8 gives none, not a shortened code.
std::optional<std::string> detected_language(std::string_view line) {
    constexpr std::string_view kMarker = "auto-detected language:";
    const auto at = line.find(kMarker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = text::trim(line.substr(at + kMarker.size()));
    std::size_t n = 0;
    while (n < rest.size() && text::is_ascii_alpha(static_cast<unsigned char>(rest[n])))
        ++n;
    if (n == 0 || n > 8)
        return std::nullopt;
    return std::string(rest.substr(0, n));
}

std::expected<std::uint64_t, std::string> start_job(TranscribeState& state, Emit emit,
                                                    std::string_view path, std::string_view lang,
                                                    bool translate, std::string_view model) {
    const SpeechModel* row = find_model(model);
    if (!row)
        return std::unexpected(i18n::localize(i18n::msg::transcribe::unknown_model));
    if (!source_allowed(path))
        return std::unexpected(i18n::localize(i18n::msg::transcribe::bad_source));
    if (std::ranges::find(kLanguages, lang) == kLanguages.end())
        return std::unexpected(i18n::localize(i18n::msg::transcribe::bad_language));

    // The slot is tested and filled under one lock, so two starts at once cannot both find it
    // free. The first job gets number 1, and a refused request uses up none.
    JobContext context;
    {
        std::lock_guard lock(state.running->lock);
        if (state.running->job)
            return std::unexpected(i18n::localize(i18n::msg::transcribe::busy));
        context.number = state.next_job.fetch_add(1) + 1;
        context.job = std::make_shared<TranscribeJob>();
        state.running->job = RunningJob{context.job, context.number};
    }
    const std::uint64_t number = context.number;
    context.source = std::string(path);
    context.lang = std::string(lang);
    context.model = row;
    context.translate = translate;
    // The detached thread may outlast this call, so it gets copies of the settings and shares
    // ownership of the slot and work folder.
    context.data_dir = state.data_dir;
    context.mpv_dirs = state.mpv_dirs;
    context.emit = std::move(emit);
    context.running = state.running;
    context.work = state.work;
    context.provision = state.provision;
    try {
        std::thread([context = std::move(context)]() mutable {
            run_job(std::move(context));
        }).detach();
    } catch (const std::system_error& e) {
        // No thread will run to give the slot back, so it is emptied here; otherwise later starts
        // would be refused as busy.
        std::lock_guard lock(state.running->lock);
        state.running->job.reset();
        return std::unexpected(
            i18n::localize_with(i18n::msg::transcribe::thread, os_text(e.code().value())));
    }
    return number;
}

// The flag is set first, so the request stands even when no recognizer is stored yet. child_lock
// keeps the child in place while it is signalled.
void cancel_job(TranscribeJob& job, bool kill) {
    job.cancel.exchange(true);
    std::lock_guard lock(job.child_lock);
    if (job.child)
        job.child->signal(kill ? SIGKILL : SIGTERM);
}

bool cancel(TranscribeState& state, std::uint64_t job_id) {
    // Comparing the number under the lock keeps a late cancel for job 4 from stopping job 5.
    // cancel_job takes child_lock inside this one, so code needing both must keep that order.
    std::lock_guard lock(state.running->lock);
    if (!state.running->job || state.running->job->number != job_id)
        return false;
    cancel_job(*state.running->job->job);
    return true;
}

nlohmann::ordered_json status(TranscribeState& state) {
    nlohmann::ordered_json out;
    out["whisperReady"] = whisper_ready(state.data_dir);
    // 0: no recognizer package can be downloaded here, the user's whisper-cli is needed.
    out["whisperSizeMB"] = state.provision.packages.empty() ? 0 : 9;
    auto models = nlohmann::ordered_json::array();
    for (const auto& row : MODELS) {
        nlohmann::ordered_json m;
        m["id"] = row.id;
        m["label"] = row.label;
        // Rounded up to whole MiB: 1'048'576 bytes give 1, 1'048'577 give 2.
        m["sizeMB"] = (row.size + 1'048'575) / 1'048'576;
        m["downloaded"] = model_downloaded(state.data_dir, row);
        models.push_back(std::move(m));
    }
    out["models"] = std::move(models);
    std::optional<std::uint64_t> busy;
    {
        std::lock_guard lock(state.running->lock);
        if (state.running->job)
            busy = state.running->job->number;
    }
    out["busy"] = busy ? nlohmann::ordered_json(*busy) : nlohmann::ordered_json(nullptr);
    return out;
}

void clean_work_root(const fs::path& data_dir) {
    std::error_code ec;
    const fs::path root = data_dir / "whisper" / "tmp";
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code kind_ec;
        // symlink_status does not follow links, so a link to a folder is removed as a link and its
        // target stays.
        if (!fs::is_directory(fs::symlink_status(entry, kind_ec))) {
            fs::remove(entry, kind_ec);
            continue;
        }
        // A folder whose lock is held belongs to a running instance.
        fd::Unique dir(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid() || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        fs::remove_all(entry, kind_ec);
    }
}

// work.path is set last, so a call after a failure tries every step again, and a call after a
// success returns the same folder.
std::expected<fs::path, std::string> work_folder(WorkFolder& work, const fs::path& data_dir) {
    std::lock_guard lock(work.lock);
    if (!work.path.empty())
        return work.path;
    const fs::path root = data_dir / "whisper" / "tmp";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return std::unexpected(
            i18n::localize_with(i18n::msg::transcribe::temp_folder, os_text(ec.value())));
    const fs::path mine = root / std::to_string(::getpid());
    // A process id can come round again, so the folder may be left from an earlier process. mkdir
    // does not touch its mode then, hence the fchmod below.
    if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            i18n::localize_with(i18n::msg::transcribe::temp_folder, os_text(errno)));
    fd::Unique dir(::open(mine.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid())
        return std::unexpected(
            i18n::localize_with(i18n::msg::transcribe::temp_folder, os_text(errno)));
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(dir.get(), 0700) != 0)
        return std::unexpected(
            i18n::localize_with(i18n::msg::transcribe::temp_folder, os_text(errno)));
    // The flock lasts while this descriptor is open; closing it would let another instance's
    // clean_work_root delete the folder.
    work.held = std::move(dir);
    work.path = mine;
    return work.path;
}

std::shared_ptr<TranscribeState> make_state(fs::path data_dir, std::vector<fs::path> mpv_dirs) {
    auto state = std::make_shared<TranscribeState>();
    state->data_dir = std::move(data_dir);
    state->mpv_dirs = std::move(mpv_dirs);
    return state;
}

void on_exit(TranscribeState& state) {
    std::lock_guard lock(state.running->lock);
    if (state.running->job)
        cancel_job(*state.running->job->job, true);
}

void emit_progress(shell::App& app, const nlohmann::ordered_json& payload) {
    app.emit("transcribe-progress", payload);
}

lib::Reply transcribe_start(lib::Args& a) {
    shell::App& app = a.app();
    // The callback keeps app by reference and travels with the job's thread, so app must outlive
    // the job's last event.
    auto started = start_job(
        a.state<TranscribeState>(),
        [&app](const nlohmann::ordered_json& p) { emit_progress(app, p); }, a.path("path"),
        a.str("lang"), a.boolean("translate"), a.str("model"));
    if (!started)
        return std::unexpected(started.error());
    return nlohmann::ordered_json(*started);
}

lib::Reply transcribe_cancel(lib::Args& a) {
    return nlohmann::ordered_json(cancel(a.state<TranscribeState>(), a.integer("jobId")));
}

lib::Reply transcribe_status(lib::Args& a) {
    return status(a.state<TranscribeState>());
}

} // namespace transcribe
