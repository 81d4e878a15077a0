/*
 * Loads libmpv with the dynamic loader, fills a table of its entry points and turns its C strings
 * and status codes into valid UTF-8 and std::expected. find_mpv_library tries each folder and then
 * the bare name through load_mpv_library, which opens the file, requires the client entry points
 * and accepts a library without the render ones. Failures travel upward as text built from
 * dlerror(), which has to be read before another loader call replaces it. The text helpers at the
 * end serve both these messages and the strings libmpv hands out.
 */
#include "base/text.hpp"
#include "mpv/ffi.hpp"

#include <dlfcn.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace mpv {

namespace {

// dlerror() is per thread; an empty text means the loader gave no reason.
std::string loader_error(std::string_view what) {
    // Reading dlerror() also clears it, so the text is fetched once and kept.
    const char* reason = dlerror();
    if (reason == nullptr || *reason == '\0')
        return fmt::format("{} failed, but system did not report the error", what);
    return from_c(reason);
}

template <class Fn> bool resolve(void* module, const char* name, Fn& slot) {
    // Drops any stale error, so that a later loader_error describes this lookup. On failure the
    // slot keeps its old value.
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr)
        return false;
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

// Resolves the table's entry points in order; the first missing one ends the load.
std::expected<void, std::string> resolve_client_api(void* module, MpvApi& api) {
    bool ok = true;
    std::string missing;
    // After the first failure the remaining calls do nothing, which keeps both the name and the
    // loader's reason of the first missing symbol.
    auto one = [&](const char* name, auto& slot) {
        if (!ok)
            return;
        if (!resolve(module, name, slot)) {
            ok = false;
            missing = fmt::format("missing symbol {}: {}", name, loader_error("dlsym"));
        }
    };
    one("mpv_create", api.create);
    one("mpv_initialize", api.initialize);
    one("mpv_terminate_destroy", api.terminate_destroy);
    one("mpv_set_option_string", api.set_option_string);
    one("mpv_set_property", api.set_property);
    one("mpv_get_property", api.get_property);
    one("mpv_command", api.command);
    one("mpv_command_async", api.command_async);
    one("mpv_observe_property", api.observe_property);
    one("mpv_wait_event", api.wait_event);
    one("mpv_wakeup", api.wakeup);
    one("mpv_free_node_contents", api.free_node_contents);
    one("mpv_error_string", api.error_string);
    one("mpv_request_log_messages", api.request_log_messages);
    one("mpv_client_api_version", api.client_api_version);
    if (!ok)
        return std::unexpected(missing);
    // Optional, unlike the entries above: without it the load still succeeds, and command_ret must
    // test the pointer for null before calling.
    if (!resolve(module, "mpv_command_ret", api.command_ret))
        api.command_ret = nullptr;
    return {};
}

std::optional<RenderApi> resolve_render_api(void* module) {
    RenderApi r;
    // All or nothing: the chain stops at the first missing symbol and the partly filled table is
    // discarded, so a RenderApi that exists has no null entry.
    bool ok = resolve(module, "mpv_render_context_create", r.render_context_create) &&
              resolve(module, "mpv_render_context_set_update_callback",
                      r.render_context_set_update_callback) &&
              resolve(module, "mpv_render_context_update", r.render_context_update) &&
              resolve(module, "mpv_render_context_render", r.render_context_render) &&
              resolve(module, "mpv_render_context_report_swap", r.render_context_report_swap) &&
              resolve(module, "mpv_render_context_free", r.render_context_free);
    if (!ok)
        return std::nullopt;
    return r;
}

} // namespace

void append_utf8(std::string& out, char32_t c) { text::append_utf8(out, c); }

void ModuleCloser::operator()(void* module) const {
    if (module != nullptr)
        dlclose(module);
}

// Needs pos < s.size(). Each call moves at least one byte, so decoding loops end. A malformed
// sequence costs only its first byte and the rest is read again: E2 82 41 gives U+FFFD, U+FFFD,
// "A".
char32_t next_char(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    std::size_t len = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xE  ? 3
                      : (lead >> 3) == 0x1E ? 4
                                            : 0;
    if (len == 1) {
        ++pos;
        return lead;
    }
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return U'\uFFFD';
    }
    // The mask strips the length bits from the lead byte. For E2 82 AC, len is 3 and the mask
    // 0x0F, leaving 2; the loop then makes 0x82 and finally 0x20AC.
    char32_t c = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return U'\uFFFD';
        }
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    // Smallest value that needs each length, indexed by len. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return U'\uFFFD';
    }
    pos += len;
    return c;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();)
        append_utf8(out, next_char(s, pos));
    return out;
}

std::string from_c(const char* text) {
    return text == nullptr ? std::string() : valid_utf8(text);
}

std::expected<ApiRef, std::string> load_mpv_library(const std::string& path) {
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, RTLD_LOCAL keeps the
    // library's symbols out of global lookup, and RTLD_NODELETE leaves the code mapped even after
    // ModuleCloser runs dlclose.
    void* raw = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (raw == nullptr) {
        // dlerror() names the file itself; keep one "{path}: {reason}".
        std::string reason = loader_error("dlopen");
        if (reason.starts_with(path + ": "))
            reason.erase(0, path.size() + 2);
        return std::unexpected(fmt::format("{}: {}", path, reason));
    }
    auto api = std::make_shared<MpvApi>();
    // The table owns the module before any symbol is looked up, so the early return below also
    // closes it.
    api->module.reset(raw);
    if (auto ok = resolve_client_api(raw, *api); !ok)
        return std::unexpected(ok.error());
    api->render = resolve_render_api(raw);
    return api;
}

std::expected<ApiRef, std::string>
find_mpv_library(std::span<const std::filesystem::path> folders) {
    std::optional<std::string> remembered;
    for (const auto& folder : folders) {
        const auto candidate = folder / kLibraryName;
        std::error_code ec;
        // The error_code overload does not throw; a folder that cannot be examined is passed over
        // like one without the file.
        if (!std::filesystem::is_regular_file(candidate, ec))
            continue;
        auto api = load_mpv_library(candidate.string());
        if (api)
            return api;
        // Only the last folder's failure is kept, to be joined with the bare name's failure if
        // that fails too.
        remembered = api.error();
    }
    auto bare = load_mpv_library(std::string(kLibraryName));
    if (bare)
        return bare;
    if (remembered)
        return std::unexpected(fmt::format("{}; {}", *remembered, bare.error()));
    return std::unexpected(bare.error());
}

std::expected<std::string, std::string> to_cstring(std::string_view text) {
    // A C reader would stop at the NUL and silently use a shortened text, so it is refused. The
    // message quotes just the part before it.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("text holds a NUL character: {:?}",
                                           valid_utf8(text.substr(0, text.find('\0')))));
    return std::string(text);
}

std::expected<void, std::string> error_text(const MpvApi& api, int status,
                                            std::string_view context) {
    if (status >= 0)
        return {};
    return std::unexpected(fmt::format("{}: {}", context, from_c(api.error_string(status))));
}

} // namespace mpv
