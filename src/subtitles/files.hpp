#pragma once
// Reading subtitle files under a size limit, and writing derived ones.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace subfiles {

inline constexpr std::uintmax_t kMaxSubtitleBytes = 67'108'864;

enum class ReadFailure { Metadata, TooLarge, Read };
struct ReadError {
    ReadFailure kind;
    std::string system_text; // "No such file or directory (os error 2)"
};

// The whole file when it is a regular file of at most `limit` bytes. Never reads more than
// `limit` + 1 bytes, so a file that grows while it is read cannot get past the limit.
std::expected<std::string, ReadError> read_bounded(const std::filesystem::path& path,
                                                   std::uintmax_t limit = kMaxSubtitleBytes);

// The derived-file write: the atomic write of files the user keeps (the umask's modes).
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// Creates the folder and its missing parents; the failure is the system's error text.
std::expected<void, std::string> create_folder(const std::filesystem::path& dir);

std::string os_error_text(int error);

// The text after the last '.' of the last component ('/' or '\' separate), when that '.'
// is not the component's first character; none for "..".
std::optional<std::string> extension(std::string_view path);
// The last component ('/' or '\' separate), possibly empty.
std::string_view file_name(std::string_view path);
// The file name cut before its last '.', unless that '.' is its first character.
std::string_view stem(std::string_view path);

} // namespace subfiles
