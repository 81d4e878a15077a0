/*
 * Resolves and creates the data directory, reads files, replaces them through a temporary and a
 * rename, and saves changed documents from a background thread. Documents go through write_atomic,
 * while files the user keeps go through write_user; both hold a lock chosen by path. mark_dirty
 * raises a flag and a counter under signal_mutex_, run_saver waits for the changes to settle, and
 * save clears the flag before it serializes. close ends the saver loop without writing, so changes
 * still pending then need a direct save().
 */
#include "store/store.hpp"
#include "base/fd.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diag.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "platform/install.hpp"
#include "store/document.hpp"

namespace store {
namespace {

// Copies the value, since a later change of the environment may invalidate the pointer. A variable
// that is set but empty gives an empty string, not nullopt, and the callers test for that.
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

// The temporary fallback: a folder of this user alone. A name taken by someone else (or a
// link) is not used; a fresh private folder takes its place.
fs::path private_temp_dir(const DataDirInputs& in) {
    fs::path dir = in.temp_dir / ("Quen-" + std::to_string(in.uid));
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    // The result of mkdir is not looked at, because this test decides alike for a folder just made
    // and for one left by an earlier run. lstat judges a link as a link, so S_ISDIR fails for it.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == in.uid) {
        if ((st.st_mode & 077) != 0)
            ::chmod(dir.c_str(), 0700);
        return dir;
    }
    // mkdtemp fills in the six X's in place, so afterwards the string holds the real name and is
    // what gets returned.
    std::string pattern = (in.temp_dir / ("Quen-" + std::to_string(in.uid) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) {
        qlog::warn(kTarget, "{} is not a private folder; using {}", dir.string(), pattern);
        return pattern;
    }
    return dir;
}

// The first source that serves wins. XDG_DATA_HOME and HOME count only as absolute paths, so
// HOME=/home/me gives /home/me/.local/share/<identifier>, while a relative value falls through to
// the next source. QUEN_DATA_DIR is taken even when relative.
fs::path resolve(const DataDirInputs& in) {
    if (in.quen_data_dir && !text::trim(*in.quen_data_dir).empty())
        return *in.quen_data_dir;
    if (in.executable) {
        if (auto portable = portable_data_dir(*in.executable))
            return *portable;
    }
    if (in.xdg_data_home && !in.xdg_data_home->empty() && in.xdg_data_home->front() == '/')
        return fs::path(*in.xdg_data_home) / in.identifier;
    if (in.home && !in.home->empty() && in.home->front() == '/')
        return fs::path(*in.home) / ".local" / "share" / in.identifier;
    return private_temp_dir(in);
}

// Writers of one path share one ".tmp": one lock per path, by stripes.
std::mutex& path_lock(const fs::path& path) {
    // Two paths may land on one stripe and then merely wait for each other. A thread that holds
    // one of these locks must not take a second, as it could be the same mutex.
    static std::array<std::mutex, 64> stripes;
    std::error_code ec;
    // Different spellings must give one key: "/d/x/../f.json" and "/d/f.json" both become
    // "/d/f.json". Links are not resolved here, so a caller that follows them has to pass the
    // final target.
    fs::path key = fs::absolute(path, ec).lexically_normal();
    return stripes[std::hash<std::string>{}(ec ? path.string() : key.string()) % stripes.size()];
}

// Creates `dir` and its missing parents with `mode` (less the umask).
Status create_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty())
        return {};
    struct stat st {};
    // stat follows links, so a link to a folder counts as the folder. Anything else under that
    // name is ENOTDIR.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(os_error_text(ENOTDIR));
    }
    fs::path parent = dir.parent_path();
    // The root is its own parent, and the comparison keeps the recursion from calling itself with
    // the same path for ever.
    if (!parent.empty() && parent != dir) {
        if (auto s = create_dirs(parent, mode); !s)
            return s;
    }
    // EEXIST is no failure: another process may have made the folder since the stat above, and for
    // "a/b/" the parent step has already made "a/b". The stat that follows confirms that a folder
    // is there.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(os_error_text(errno));
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(ENOTDIR));
    return {};
}

} // namespace

std::string save_failed(int error) {
    return i18n::localize_with(i18n::msg::store::save_failed, os_error_text(error));
}

DataDirInputs process_inputs() {
    DataDirInputs in;
    in.quen_data_dir = getenv_opt("QUEN_DATA_DIR");
    in.executable = install::executable_path();
    in.xdg_data_home = getenv_opt("XDG_DATA_HOME");
    in.home = getenv_opt("HOME");
    // A relative or empty TMPDIR is passed over and temp_dir keeps its default of /tmp.
    if (auto tmp = getenv_opt("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/')
        in.temp_dir = *tmp;
    in.uid = ::getuid();
    // Portable mode is decided at start, when the portable folder is there; by the time the
    // per-user folder is reached it is not, so the plain identifier names that folder.
    in.identifier = std::string(identity::kIdentifier);
    return in;
}

fs::path data_dir(const DataDirInputs& inputs) {
    // A failure is dropped and the path is returned all the same. write_atomic creates the missing
    // folders again, and its caller gets the error.
    fs::path dir = resolve(inputs);
    (void)create_private_dirs(dir);
    return dir;
}

fs::path data_dir(shell::App& app) {
    (void)app;
    // Nothing is cached: each call reads the environment and looks at the disk again.
    return data_dir(process_inputs());
}

std::optional<fs::path> portable_data_dir(const fs::path& executable) {
    fs::path parent = executable.parent_path();
    // A bare program name has no folder part, and going on would test a "data" folder in the
    // current directory.
    if (parent.empty())
        return std::nullopt;
    fs::path data = parent / "data";
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return data;
}

std::optional<fs::path> portable_data_dir() {
    auto exe = install::executable_path();
    if (!exe)
        return std::nullopt;
    return portable_data_dir(*exe);
}

// Folders that already exist keep the mode they have; 0700 applies to the ones made here.
Status create_private_dirs(const fs::path& dir) {
    return create_dirs(dir, 0700);
}

std::string os_error_text(int error) {
    return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    // += adds the text without a separator, so the new name stays in the same folder and thus
    // normally on the same file system, which rename requires.
    out += std::string(suffix);
    return out;
}

std::expected<std::string, int> read_file(const fs::path& path) {
    return read_file(path, kMaxDocumentBytes);
}

std::expected<std::string, int> read_file(const fs::path& path, std::uint64_t limit) {
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return std::unexpected(file.error());
    // Checked before any byte is read. A file of exactly `limit` bytes passes, and one byte more
    // gives EFBIG. The limit goes to read_all as well, since a file can grow after it was opened.
    if (file->size > limit)
        return std::unexpected(EFBIG);
    return fd::read_all(file->fd.get(), static_cast<std::size_t>(limit),
                        static_cast<std::size_t>(file->size));
}

void warn_corrupt(const fs::path& path, std::string_view error, std::string_view bytes) {
    qlog::warn(kTarget, "{} is corrupt ({}); keeping a .bak and using defaults", path.string(),
               error);
    // The copy is of the bytes just read; a failure to make it is ignored.
    fs::path bak = with_suffix(path, ".bak");
    // Each new corruption overwrites the previous .bak. The original stays in place until the next
    // save replaces it, and from then on this copy is the one that holds the old bytes.
    fd::Unique fd(::open(bak.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0)
        (void)fd::write_all(fd.get(), bytes);
}

void warn_unreadable(const fs::path& path, int error) {
    qlog::warn(kTarget, "{} can't be read ({}); using defaults and leaving the file untouched",
               path.string(), os_error_text(error));
}

namespace {

// The write of write_atomic once the folder exists; the failure is the errno value.
std::expected<void, int> write_replacing(const fs::path& path, std::string_view bytes) {
    // Held from the open to the rename. Otherwise a second writer could truncate the shared ".tmp"
    // while the first is still writing, and the rename would publish a mixture.
    std::lock_guard lock(path_lock(path));
    fs::path tmp = with_suffix(path, ".tmp");
    {
        fd::Unique fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return std::unexpected(errno);
        // A partly written ".tmp" stays; the next write truncates it.
        if (!fd::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0)
            return std::unexpected(errno);
        // Closed by hand because close can report a late write error, which the destructor would
        // swallow. release() gives up ownership first, so the descriptor is not closed twice.
        if (::close(fd.release()) != 0)
            return std::unexpected(errno);
    }
    // The fsync has to come before this: the name switches only once the bytes are on disk, so a
    // crash leaves either the old file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Kept before unlink, which may overwrite errno.
        int error = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(error);
    }
    return {};
}

} // namespace

Status write_atomic(const fs::path& path, std::string_view bytes) {
    // A bare file name has an empty parent and is written to the current directory, with no folder
    // to create.
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto s = create_private_dirs(parent); !s)
            return std::unexpected(
                i18n::localize_with(i18n::msg::store::cant_create_save_folder, s.error()));
    }
    if (auto written = write_replacing(path, bytes); !written)
        return std::unexpected(save_failed(written.error()));
    return {};
}

Status write_atomic_plain(const fs::path& path, std::string_view bytes) {
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto s = create_private_dirs(parent); !s)
            return s;
    }
    if (auto written = write_replacing(path, bytes); !written)
        return std::unexpected(os_error_text(written.error()));
    return {};
}

namespace {

// Where a write of `path` lands: through the user's own links to their end. Someone else's
// link is not followed; the rename then replaces it, or the folder refuses.
std::expected<fs::path, int> own_link_target(const fs::path& path) {
    fs::path at = path;
    // The bound ends a cycle such as a -> b -> a with ELOOP. A chain of up to 39 links is
    // resolved, because the last pass is needed to find that its end is no link.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // A name that does not exist ends the walk too, so a dangling link of the user's own has
        // its target created.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
            return at;
        std::error_code ec;
        fs::path target = fs::read_symlink(at, ec);
        if (ec)
            return std::unexpected(ec.value());
        // A relative target counts from the link's folder: "/a/l" pointing to "../b/f" gives
        // "/a/../b/f".
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return std::unexpected(ELOOP);
}

// The flag lets write_user_file choose between its two localized messages.
struct UserWriteFailure {
    bool folder = false; // creating the folders failed, not the write
    std::string text;    // the system's error text
};

std::expected<void, UserWriteFailure> write_user(const fs::path& path, std::string_view bytes,
                                                 const UserFileOptions& options) {
    auto failed = [](int error) {
        return std::unexpected(UserWriteFailure{false, os_error_text(error)});
    };
    if (fs::path parent = path.parent_path(); options.create_folders && !parent.empty()) {
        // 0777 is cut by the umask, so 022 gives 0755. The folders are those above the path as
        // given, before links are followed.
        if (auto made = create_dirs(parent, 0777); !made)
            return std::unexpected(UserWriteFailure{true, made.error()});
    }
    auto target = own_link_target(path);
    if (!target)
        return failed(target.error());
    // Locks the resolved target, so writers that reach one file through different links still
    // exclude each other.
    std::lock_guard lock(path_lock(*target));
    const fs::path tmp = with_suffix(*target, options.temp_suffix);
    struct stat existing {};
    // Only a regular file passes its mode on. Someone else's link, which own_link_target leaves in
    // place, is not regular and gives none.
    const bool keep_mode = ::lstat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    // Made afresh, so that the kernel applies the umask (or the folder's default ACL) to it;
    // a stale temporary would keep whatever mode it had.
    ::unlink(tmp.c_str());
    // O_EXCL fails if the name has reappeared since the unlink, so the file written is always a
    // new one. With a umask of 022 the mode becomes 0644.
    fd::Unique fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid())
        return failed(errno);
    // Takes the error by value, so errno is read before reset and unlink can change it.
    auto drop = [&](int error) {
        fd.reset();
        ::unlink(tmp.c_str());
        return failed(error);
    };
    // fchmod is not subject to the umask, so a file that was 0664 stays 0664. The mask drops the
    // special bits: 04755 becomes 0755.
    if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 0777) != 0)
        return drop(errno);
    if (auto written = fd::write_counted(fd.get(), bytes); written.error != 0)
        return drop(written.error);
    if (::fsync(fd.get()) != 0)
        return drop(errno);
    if (::close(fd.release()) != 0)
        return drop(errno);
    if (::rename(tmp.c_str(), target->c_str()) != 0)
        return drop(errno);
    return {};
}

} // namespace

Status write_user_file(const fs::path& path, std::string_view bytes) {
    auto written = write_user(path, bytes, {});
    if (written)
        return {};
    const auto& failure = written.error();
    return std::unexpected(i18n::localize_with(
        failure.folder ? i18n::msg::store::cant_create_save_folder : i18n::msg::store::save_failed,
        failure.text));
}

Status write_user_file_plain(const fs::path& path, std::string_view bytes,
                             const UserFileOptions& options) {
    auto written = write_user(path, bytes, options);
    if (!written)
        return std::unexpected(std::move(written.error().text));
    return {};
}

// ---- DocumentStore -------------------------------------------------------------------

void DocumentStoreBase::mark_dirty() {
    {
        std::lock_guard lock(signal_mutex_);
        dirty_ = true;
        // dirty_ may be true already, so the counter is what tells a waiting saver that yet
        // another change came in.
        ++generation_;
    }
    wake_.notify_all();
}

bool DocumentStoreBase::dirty() const {
    std::lock_guard lock(signal_mutex_);
    return dirty_;
}

std::uint64_t DocumentStoreBase::generation() const {
    std::lock_guard lock(signal_mutex_);
    return generation_;
}

bool DocumentStoreBase::debouncing() const {
    std::lock_guard lock(signal_mutex_);
    return debouncing_;
}

Status DocumentStoreBase::save() {
    // Taken before signal_mutex_, and that order must hold everywhere. A second caller waits for
    // the running write and then returns success if nothing changed meanwhile.
    std::lock_guard write(write_lock_);
    {
        std::lock_guard lock(signal_mutex_);
        if (!dirty_)
            return {};
        // Cleared before serialize(): a change made during the write sets the flag again and gets
        // its own save. Clearing it afterwards would lose that change.
        dirty_ = false;
    }
    if (!writable_) {
        // Not marked dirty again: retrying could never succeed and the file must survive.
        std::string error =
            i18n::localize_with(i18n::msg::store::save_failed,
                                "the file could not be read at start and is left as it is");
        qlog::error(kTarget, "save {} failed: {}", path_.string(), error);
        return std::unexpected(error);
    }
    // signal_mutex_ is free from here, so mark_dirty does not wait for the disk.
    std::string bytes = serialize();
    auto written = write_atomic(path_, bytes);
    if (!written) {
        qlog::error(kTarget, "save {} failed: {}", path_.string(), written.error());
        std::lock_guard lock(signal_mutex_);
        // A running saver finds the flag set when it comes round and tries again after another
        // debounce.
        dirty_ = true;
    }
    return written;
}

void DocumentStoreBase::close() {
    {
        std::lock_guard lock(signal_mutex_);
        shutdown_ = true;
    }
    wake_.notify_all();
}

void DocumentStoreBase::run_saver(std::chrono::milliseconds debounce) {
    for (;;) {
        {
            std::unique_lock lock(signal_mutex_);
            wake_.wait(lock, [&] { return dirty_ || shutdown_; });
            // Shutdown wins over a pending change, which is then left to a direct save.
            if (shutdown_)
                return;
            std::uint64_t seen = generation_;
            debouncing_ = true;
            // Caps the wait, so a steady stream of changes cannot put off the save for longer than
            // kLongestSaveWait.
            const auto latest = std::chrono::steady_clock::now() + kLongestSaveWait;
            for (;;) {
                // Each change restarts the wait. With a debounce of 500 ms and changes at 0 and
                // 300 ms, the wake at 300 sees a new generation and waits until 800; nothing more
                // comes, so the save runs then.
                wake_.wait_until(lock,
                                 std::min(std::chrono::steady_clock::now() + debounce, latest));
                // A shutdown during the wait still leads to one save below, and the loop returns
                // on its next round.
                if (generation_ == seen || shutdown_ || std::chrono::steady_clock::now() >= latest)
                    break;
                seen = generation_;
            }
            debouncing_ = false;
        }
        (void)save();
    }
}

void start_saver(std::shared_ptr<DocumentStoreBase> store, std::chrono::milliseconds debounce) {
    try {
        // The thread owns a share of the store, which therefore lives at least until close() has
        // made run_saver return.
        std::thread([store = std::move(store), debounce] {
            diag::set_thread_name("quen-store");
            store->run_saver(debounce);
        }).detach();
    } catch (const std::system_error&) {
        // The document is still written by the direct saves and at exit.
    }
}

} // namespace store
