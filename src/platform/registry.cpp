/*
 * Looks up single values of a registry kept as a JSON file. The file is opened and parsed anew on
 * each read, so nothing is cached and an edit shows up at the next call. Reading text goes through
 * the general lookup, then narrows the result to strings. A missing file, malformed JSON or an
 * unexpected type all give none, so callers cannot tell these cases apart.
 */
#include "platform/registry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/identity.hpp"
#include "base/json/json.hpp"

namespace platform {
namespace fs = std::filesystem;

Registry Registry::user() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored. With HOME unset or empty too, the base
    // becomes "/.config".
    fs::path base = config && *config == '/' ? fs::path(config)
                                             : fs::path(home && *home ? home : "/") / ".config";
    return Registry(base / identity::kIdentifier / "registry.json");
}

std::optional<RegValue> Registry::read_value(std::string_view key, std::string_view name) const {
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto root = json::parse(bytes.str());
    if (!root || !root->is_object())
        return std::nullopt;
    auto hive = root->find("HKEY_CURRENT_USER");
    if (hive == root->end() || !hive->is_object())
        return std::nullopt;
    // The whole backslash path is one member name; it is not walked segment by segment.
    auto k = hive->find(std::string(key));
    if (k == hive->end() || !k->is_object())
        return std::nullopt;
    auto v = k->find(std::string(name));
    if (v == k->end())
        return std::nullopt;
    if (v->is_string())
        return RegText{v->get<std::string>(), false};
    if (v->is_object() && v->size() == 1 && v->contains("expand") && (*v)["expand"].is_string())
        return RegText{(*v)["expand"].get<std::string>(), true};
    // Negative, fractional and over 32-bit numbers give none instead of being cut down.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

std::optional<std::string> Registry::read_string(std::string_view key,
                                                 std::string_view name) const {
    auto value = read_value(key, name);
    if (!value)
        return std::nullopt;
    const auto* text = std::get_if<RegText>(&*value);
    if (!text)
        return std::nullopt;
    return text->text;
}

} // namespace platform
