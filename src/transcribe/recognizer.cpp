/*
 * Runs the recognizer as a child process and turns its output into progress, a detected language
 * and a final verdict. Two reader threads each drain one pipe and push cleaned lines into a shared
 * channel, while the calling thread takes them out, parses them and enforces cancel and the time
 * limit. The running child sits in the job's slot, and each use of it there holds the job's child
 * lock so that a cancel can come from elsewhere. At the end the child leaves the slot and is
 * reaped, and both readers are joined before the channel and descriptors they use go away.
 */
#include "transcribe/recognizer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "mpv/ffi.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTailLines = 12;
// Counted from the first escalate() pass that notices the stop, so the SIGKILL comes on the first
// pass at or after two seconds.
constexpr auto kKillAfter = 2s;

struct Line {
    bool from_stderr = false;
    std::string text;
};

// Lines from the two readers to the run loop; "disconnected" once both readers have ended.
class LineChannel {
  public:
    // `senders` must equal the number of threads that will call sender_done(); with a higher
    // number Disconnected would never be reported.
    explicit LineChannel(int senders) : senders_(senders) {}
    void send(Line line) {
        {
            std::lock_guard lock(lock_);
            queue_.push_back(std::move(line));
        }
        ready_.notify_one();
    }
    void sender_done() {
        {
            std::lock_guard lock(lock_);
            --senders_;
        }
        ready_.notify_one();
    }
    enum Got { Received, Timeout, Disconnected };
    // Queued lines win over the end of the senders: Disconnected is returned only once the queue
    // is empty, so the last lines are still delivered.
    Got receive(std::chrono::milliseconds wait, Line& out) {
        std::unique_lock lock(lock_);
        ready_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; });
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Received;
        }
        return senders_ == 0 ? Disconnected : Timeout;
    }

  private:
    std::mutex lock_; // guards queue_ and senders_
    std::condition_variable ready_;
    std::deque<Line> queue_;
    int senders_;
};

// Body of a reader thread. sender_done() follows however the reading ended, because the run loop
// counts on it to see that the output is over.
void read_pipe_lines(int fd, int stop_fd, bool from_stderr, LineChannel& channel) {
    process::read_lines(fd, stop_fd, [&](std::string_view bytes) {
        channel.send({from_stderr, clean_line(bytes)});
        return true;
    });
    channel.sender_done();
}

// Accepts only digits with at most one dot, so the signs, exponents, "inf" and "nan" that
// from_chars could take are refused: "12.5" gives 12.5, while "-1", "1e3" and "1.2.3" give none.
std::optional<double> decimal(std::string_view field) {
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string_view::npos ||
        std::ranges::count(field, '.') > 1 || field == ".")
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return v;
}

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The loop's view of the running child: its state and the escalation of a cancel.
struct RunLoop {
    RunLoop(const RecognizerRun& run, TranscribeJob& job, ProgressReporter& reporter)
        : run(run), job(job), reporter(reporter) {}

    const RecognizerRun& run;
    TranscribeJob& job;
    ProgressReporter& reporter;
    float progress = 0;
    std::optional<std::string> language;
    std::deque<std::string> tail;
    // The limit starts when the loop is built, after the spawn and the start of the readers.
    Clock::time_point deadline = Clock::now() + run.time_limit;
    bool timed_out = false;
    std::optional<Clock::time_point> stop_sent;
    bool killed = false;

    // The first parser that matches wins: percentage, then cue, then language. A stderr line goes
    // into the tail even when it matched, since the tail is what a failure logs.
    void handle(const Line& line) {
        if (auto x = progress_of_line(line.text)) {
            advance(*x);
        } else if (auto c = cue_progress(line.text, run.duration)) {
            advance(*c);
        } else if (auto found = detected_language(line.text)) {
            language = std::move(found);
        }
        if (line.from_stderr) {
            tail.push_back(line.text);
            if (tail.size() > kTailLines)
                tail.pop_front();
        }
    }
    // Progress never moves back: with 0.40 stored, a cue worth 0.35 reports 0.40 again. NaN leaves
    // the stored value as it is.
    void advance(float x) {
        if (!std::isnan(x))
            progress = std::max(progress, x);
        report_transcribe_progress(reporter, progress);
    }
    // SIGTERM at the time limit, and SIGKILL for a recognizer that outlives its SIGTERM (from
    // the limit or a cancel) by two seconds.
    void escalate() {
        const auto now = Clock::now();
        // A job already cancelled is not marked as timed out, and the flag makes this SIGTERM go
        // out once.
        if (!timed_out && !job.cancel.load() && now >= deadline) {
            timed_out = true;
            qlog::warn(kLogTarget, "whisper-cli still running after {} s; stopping it",
                       std::chrono::duration_cast<std::chrono::seconds>(run.time_limit).count());
            std::lock_guard lock(job.child_lock);
            if (job.child)
                job.child->signal(SIGTERM);
        }
        if (killed || !(job.cancel.load() || timed_out))
            return;
        // The first pass after a stop only starts the clock; later passes compare against it.
        if (!stop_sent)
            stop_sent = now;
        if (now - *stop_sent < kKillAfter)
            return;
        std::lock_guard lock(job.child_lock);
        if (job.child)
            job.child->signal(SIGKILL);
        killed = true;
    }
    // The exit status when the child has ended; none while it runs or when the test fails.
    std::optional<process::ExitStatus> exit_test() {
        std::lock_guard lock(job.child_lock);
        if (!job.child)
            return std::nullopt;
        auto status = job.child->exited();
        return status ? *status : std::nullopt;
    }
    // Both readers ended: waits for the exit without holding the slot's lock.
    std::expected<process::ExitStatus, std::string> wait_exit() {
        // Closed pipes don't prove that the process has ended, so cancel and the time limit must
        // keep working here too; hence escalate() on each round. The lock is released before the
        // poll so that a cancel can take it meanwhile. The pidfd turns readable on exit, which
        // ends the poll early; otherwise it lasts at most 100 ms.
        int pidfd = -1;
        {
            std::lock_guard lock(job.child_lock);
            if (!job.child)
                return std::unexpected(os_text(ECHILD));
            pidfd = job.child->pidfd();
        }
        for (;;) {
            escalate();
            {
                std::lock_guard lock(job.child_lock);
                auto status = job.child->exited();
                if (!status)
                    return std::unexpected(os_text(status.error()));
                if (*status)
                    return **status;
            }
            // The pidfd stays open until this run takes the child out of the slot.
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }
};

// Whether either pipe still holds bytes no reader has taken.
bool unread_output(int out, int err) {
    // A zero time-out makes this a look without waiting. Only POLLIN counts, so a pipe that is
    // closed and empty doesn't prolong the drain.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (::poll(fds, 2, 0) <= 0)
        return false;
    return (fds[0].revents & POLLIN) || (fds[1].revents & POLLIN);
}

std::string join_tail(const std::deque<std::string>& tail) {
    std::string out;
    for (const auto& line : tail) {
        if (!out.empty())
            out += " | ";
        out += line;
    }
    return out;
}

} // namespace

std::chrono::milliseconds recognizer_time_limit(double duration) {
    // A negative, zero, NaN or infinite duration counts as 0 and leaves the five minutes. For 60 s
    // the result is 600,000 + 300,000 ms, or 15 minutes. The cap at 1e8 s keeps the product within
    // 64 bits.
    const double seconds = std::isfinite(duration) && duration > 0 ? duration : 0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e8) * 10'000)) +
           std::chrono::minutes(5);
}

unsigned thread_count(unsigned processors) {
    // Tested before the clamp, which would turn 0 into 2. Otherwise 1 gives 2 and 16 gives 8.
    if (processors == 0)
        return 4;
    return std::clamp(processors, 2u, 8u);
}

std::vector<std::string> recognizer_arguments(const RecognizerRun& run, unsigned threads) {
    // The model path is relative to the working directory that run_recognizer sets, and so is a
    // relative work_dir. "-of" takes the path without an extension, and "-pp" asks for the
    // percentage lines that progress_of_line reads.
    std::vector<std::string> args{"-m",
                                  (fs::path("models") / run.model_file).string(),
                                  "-f",
                                  (run.work_dir / (run.stem + ".wav")).string(),
                                  "-l",
                                  run.lang,
                                  "-t",
                                  std::to_string(threads),
                                  "-osrt",
                                  "-of",
                                  (run.work_dir / run.stem).string(),
                                  "-pp"};
    if (run.translate)
        args.emplace_back("-tr");
    return args;
}

std::optional<float> progress_of_line(std::string_view line) {
    constexpr std::string_view kMarker = "progress =";
    const auto at = line.find(kMarker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text::trim_ascii(line.substr(at + kMarker.size()), " \t");
    std::size_t n = 0;
    // Whole percentages only: "progress =  45%" gives 0.45 and "150%" is clamped to 1, but "45.5%"
    // gives none because a dot, not "%", follows the digits.
    while (n < rest.size() && text::is_ascii_digit(static_cast<unsigned char>(rest[n])))
        ++n;
    if (n == 0)
        return std::nullopt;
    const auto v = decimal(rest.substr(0, n));
    rest = text::trim_ascii(rest.substr(n), " \t");
    if (!v || rest.empty() || rest.front() != '%')
        return std::nullopt;
    return static_cast<float>(std::clamp(*v / 100.0, 0.0, 1.0));
}

// For "[00:00:10.000 --> 00:01:00.000] text" and a duration of 120, the end is 60 s and the result
// 60 / 120 × 0.99 = 0.495. The factor keeps a cue that ends with the audio just below 1.
std::optional<float> cue_progress(std::string_view line, double duration) {
    const std::string_view text = text::trim_ascii(line);
    if (text.empty() || text.front() != '[')
        return std::nullopt;
    const auto close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view inside = text.substr(1, close - 1);
    const auto arrow = inside.find("-->");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    const std::string_view end = text::trim_ascii(inside.substr(arrow + 3));
    std::array<std::optional<double>, 3> fields;
    std::size_t start = 0, count = 0;
    for (;;) {
        const auto colon = end.find(':', start);
        const auto field =
            end.substr(start, colon == std::string_view::npos ? end.npos : colon - start);
        // A fourth field is refused before it could be written past the array; fewer than three,
        // as in "01:00", fail the count test below.
        if (count == 3)
            return std::nullopt;
        fields[count++] = decimal(field);
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Written as !(duration > 0) so that NaN is refused along with zero and negative values.
    if (count != 3 || !fields[0] || !fields[1] || !fields[2] || !(duration > 0))
        return std::nullopt;
    const double t = *fields[0] * 3600 + *fields[1] * 60 + *fields[2];
    const float x = static_cast<float>(t / duration) * 0.99f;
    return std::min(x, 1.0f);
}

std::string clean_line(std::string_view bytes) {
    std::string out = mpv::valid_utf8(bytes);
    // Leading white space stays. strchr also matches the terminator of its string, so trailing NUL
    // bytes are removed as well.
    while (!out.empty() && std::strchr(" \t\r\n\v\f", out.back()) != nullptr)
        out.pop_back();
    return out;
}

std::expected<std::optional<std::string>, std::string>
run_recognizer(const RecognizerRun& run, TranscribeJob& job, ProgressReporter& reporter) {
    process::SpawnSpec spec;
    spec.program = run.recognizer.program;
    spec.args = recognizer_arguments(run, thread_count(process::available_processors()));
    spec.cwd = run.data_dir / "whisper";
    if (run.recognizer.package) {
        std::string path = (run.data_dir / "whisper" / "bin").string();
        // The inherited path goes after the package's directory, so the package's own libraries
        // are found first. An empty value is left out because an empty entry would mean the
        // current directory.
        if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited && *inherited)
            path += std::string(":") + inherited;
        spec.env_set.emplace_back("LD_LIBRARY_PATH", std::move(path));
    }
    auto child = process::Child::spawn(spec);
    if (!child) {
        qlog::warn(kLogTarget, "whisper-cli spawn: {}", child.error());
        return std::unexpected(i18n::localize(i18n::msg::transcribe::cannot_run));
    }
    // Taken out before the child moves into the job, so the pipes stay open here until the readers
    // have been joined.
    fd::Unique out = child->take_stdout(), err = child->take_stderr();
    fd::Unique stop(::eventfd(0, EFD_CLOEXEC));
    LineChannel channel(2);
    std::thread out_reader, err_reader;
    // Creating a thread can throw. The child is then killed, and a first reader that did start is
    // told to stop and joined, since destroying a joinable thread would terminate the process.
    try {
        out_reader = std::thread(read_pipe_lines, out.get(), stop.get(), false, std::ref(channel));
        err_reader = std::thread(read_pipe_lines, err.get(), stop.get(), true, std::ref(channel));
    } catch (const std::system_error& e) {
        qlog::warn(kLogTarget, "whisper-cli spawn: {}", e.what());
        child->signal(SIGKILL);
        if (stop.valid())
            (void)::eventfd_write(stop.get(), 1);
        if (out_reader.joinable())
            out_reader.join();
        return std::unexpected(i18n::localize(i18n::msg::transcribe::cannot_run));
    }
    {
        std::lock_guard lock(job.child_lock);
        job.child = std::move(*child);
    }
    // A cancel that came before the slot was filled found no child to stop, so it is repeated now
    // that there is one.
    if (job.cancel.load())
        cancel_job(job);

    RunLoop loop(run, job, reporter);
    std::optional<process::ExitStatus> status;
    std::string wait_failure;
    // Two ways out: both readers have ended, or the child has exited while a pipe is still open,
    // for example because a process it started holds the other end. The 100 ms wait lets
    // escalate() run even when no output comes.
    for (;;) {
        Line line;
        const auto got = channel.receive(100ms, line);
        if (got == LineChannel::Received)
            loop.handle(line);
        loop.escalate();
        if (got == LineChannel::Disconnected) {
            auto ended = loop.wait_exit();
            if (ended)
                status = *ended;
            else
                wait_failure = ended.error();
            break;
        }
        if ((status = loop.exit_test())) {
            // The drain: a language line may still be on its way. A quiet 500 ms ends it,
            // unless output is still waiting in a pipe for a reader the machine is slow to run.
            for (;;) {
                const auto more = channel.receive(500ms, line);
                if (more == LineChannel::Disconnected ||
                    (more == LineChannel::Timeout && !unread_output(out.get(), err.get())))
                    break;
                if (more != LineChannel::Received)
                    continue;
                // Only the language still matters here; progress and the tail are no longer
                // updated.
                if (auto found = detected_language(line.text))
                    loop.language = std::move(found);
            }
            break;
        }
    }

    std::optional<process::Child> taken;
    {
        std::lock_guard lock(job.child_lock);
        taken = std::move(job.child);
        // A moved-from optional still holds a value, so it is the reset that makes the slot read
        // as empty to a later cancel.
        job.child.reset();
    }
    if (taken)
        taken->reap();
    taken.reset();
    (void)::eventfd_write(stop.get(), 1);
    // The readers use the channel and the descriptors by reference or number, so both must end
    // before this function returns.
    out_reader.join();
    err_reader.join();

    // The order decides the message: a cancelled run says so even if it also failed or finished.
    // An exit status of success after the time limit still counts as a failure.
    if (job.cancel.load())
        return std::unexpected(i18n::localize(i18n::msg::transcribe::cancelled));
    if (!wait_failure.empty())
        return std::unexpected(wait_failure);
    if (status && status->success() && !loop.timed_out)
        return loop.language;
    // The exit status and the last stderr lines go to the log only; the caller gets the localized
    // text.
    qlog::warn(kLogTarget, "whisper-cli failed ({}): {}",
               status ? status->text() : std::string("no exit status"), join_tail(loop.tail));
    return std::unexpected(i18n::localize(i18n::msg::transcribe::no_output));
}

} // namespace transcribe
