#pragma once
// The per-user registry: the few keys the program reads, kept in a JSON file under the
// user's config folder with the key layout of the original
// ({"HKEY_CURRENT_USER": {"Software\\tarnwick\\Quen Player": {"InstallLanguage": "ko"}}}).
// A value is a JSON string (a text), {"expand": text} (an expandable text) or a number.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

struct RegText {
    std::string text;
    bool expandable = false;
};
using RegValue = std::variant<RegText, std::uint32_t>;

class Registry {
  public:
    explicit Registry(std::filesystem::path file) : file_(std::move(file)) {}
    // $XDG_CONFIG_HOME/net.tarnwick.quen/registry.json (else ~/.config/…).
    static Registry user();

    const std::filesystem::path& file() const { return file_; }

    // A value under HKEY_CURRENT_USER; none when the file, key or value is missing or
    // the file does not read.
    std::optional<RegValue> read_value(std::string_view key, std::string_view name) const;
    // A text value (plain or expandable, not expanded); none for other types.
    std::optional<std::string> read_string(std::string_view key, std::string_view name) const;

  private:
    std::filesystem::path file_;
};

} // namespace platform
