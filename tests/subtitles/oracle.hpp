#pragma once
// Node's TextDecoder implements the WHATWG Encoding Standard; tests compare with it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace oracle {

bool have_node();
// The UTF-8 text that TextDecoder(label, {ignoreBOM: true}) gives for `bytes`.
std::optional<std::string> node_decode(std::string_view label, std::string_view bytes);
// The bytes of `text` in `encoding` as glibc's iconv writes them.
std::string iconv_encode(std::string_view text, const char* encoding);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

} // namespace oracle
