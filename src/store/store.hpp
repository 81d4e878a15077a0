#pragma once
#include <cstdint>
// The data directory, the document loader with its quarantine of corrupt files, and the
// atomic write that every document goes through.
#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace shell {
class App;
}

namespace store {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

inline constexpr std::string_view kTarget = "store";

// What the data directory is resolved from; the real process fills it from its environment.
struct DataDirInputs {
    std::optional<std::string> quen_data_dir; // QUEN_DATA_DIR, when present
    std::optional<fs::path> executable;       // the running program's path
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path temp_dir = "/tmp";
    uid_t uid = 0;
    std::string identifier;
};
DataDirInputs process_inputs();

// QUEN_DATA_DIR when it holds more than white space (used untrimmed), else the portable
// `data` folder, else $XDG_DATA_HOME/<identifier>, else a private "Quen-<uid>" folder in the
// temporary folder. The folder is created (0700) before it is returned; never fails.
fs::path data_dir(const DataDirInputs& inputs);
fs::path data_dir(shell::App& app);

// The `data` folder beside the executable when it is a folder (links followed).
std::optional<fs::path> portable_data_dir(const fs::path& executable);
std::optional<fs::path> portable_data_dir();

// Creates `dir` and its missing parents with mode 0700; an existing folder is success.
Status create_private_dirs(const fs::path& dir);

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error);
// "저장 실패" (in the UI language), ": " and the system's text for `error`.
std::string save_failed(int error);

// How loading a document ended.
enum class LoadOutcome {
    Loaded,
    Missing,    // no such file: defaults
    Corrupt,    // not a document of its shape: warned, ".bak" copy, defaults
    Unreadable, // there but not readable: warned, defaults, never written this run
};

template <class T> struct Loaded {
    T document;
    LoadOutcome outcome = LoadOutcome::Missing;
    bool writable() const { return outcome != LoadOutcome::Unreadable; }
};

// The largest document or settings backup read whole.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{64} << 20;

// Reads a whole regular file of at most kMaxDocumentBytes; the failure is the errno value
// (EFBIG past the limit, EINVAL for a FIFO or device, EISDIR for a folder).
std::expected<std::string, int> read_file(const fs::path& path);
// The same read held to `limit` bytes, for a document that grows with the user's library.
std::expected<std::string, int> read_file(const fs::path& path, std::uint64_t limit);

// The loader's side effects, shared by every document type.
void warn_corrupt(const fs::path& path, std::string_view error, std::string_view bytes);
void warn_unreadable(const fs::path& path, int error);

// How a loader gets a file's bytes; tests pass one that fails.
using ByteReader = std::function<std::expected<std::string, int>(const fs::path&)>;

// Loads a document: its reader on the whole text, else its defaults.
template <class T>
Loaded<T> load_document(const fs::path& path,
                        const std::function<std::expected<T, std::string>(std::string_view)>& read,
                        const std::function<T()>& defaults, const ByteReader& read_bytes = {}) {
    auto bytes = read_bytes ? read_bytes(path) : read_file(path);
    if (!bytes) {
        if (bytes.error() == ENOENT || bytes.error() == ENOTDIR)
            return {defaults(), LoadOutcome::Missing};
        warn_unreadable(path, bytes.error());
        return {defaults(), LoadOutcome::Unreadable};
    }
    auto record = read(*bytes);
    if (!record) {
        warn_corrupt(path, record.error(), *bytes);
        return {defaults(), LoadOutcome::Corrupt};
    }
    return {std::move(*record), LoadOutcome::Loaded};
}

template <class T>
T load_or_default(const fs::path& path,
                  const std::function<std::expected<T, std::string>(std::string_view)>& read,
                  const std::function<T()>& defaults) {
    return load_document<T>(path, read, defaults).document;
}

// Writes `bytes` to `path` + ".tmp" (0600, not following links), flushes it to disk and
// renames it over `path`. Writers of one path are serialised. Fails with "Can't create the
// save folder" or "Save failed", joined "{}: {}" with the system's error text.
Status write_atomic(const fs::path& path, std::string_view bytes);
// The same write, failing with the system's error text alone.
Status write_atomic_plain(const fs::path& path, std::string_view bytes);

// Files the user keeps (exports, saved and converted subtitles, transcriptions): the same
// temporary-and-rename write, but a new file and its missing folders take the user's umask,
// an existing file keeps its mode, and a link of the user's own is written through to its
// target instead of being replaced.
struct UserFileOptions {
    std::string_view temp_suffix = ".tmp"; // appended to the target's full name
    bool create_folders = true;            // the missing folders above the target
};
// Fails with "Can't create the save folder" or "Save failed" like write_atomic.
Status write_user_file(const fs::path& path, std::string_view bytes);
// The same write, failing with the system's error text alone.
Status write_user_file_plain(const fs::path& path, std::string_view bytes,
                             const UserFileOptions& options = {});

// `path` with `suffix` appended to its full name ("settings.json" + ".tmp").
fs::path with_suffix(const fs::path& path, std::string_view suffix);

} // namespace store
