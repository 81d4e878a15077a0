#pragma once
// libmpv loaded at run time: the entry-point table of one loaded copy of the library.
// The program is never linked against libmpv; the headers give the types only.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <mpv/client.h>
#include <mpv/render.h>

namespace mpv {

inline constexpr std::string_view kLibraryName = "libmpv.so.2";

// The render API, used only by the window's video surface; absent when the library lacks it.
struct RenderApi {
    decltype(&::mpv_render_context_create) render_context_create = nullptr;
    decltype(&::mpv_render_context_set_update_callback) render_context_set_update_callback =
        nullptr;
    decltype(&::mpv_render_context_update) render_context_update = nullptr;
    decltype(&::mpv_render_context_render) render_context_render = nullptr;
    decltype(&::mpv_render_context_report_swap) render_context_report_swap = nullptr;
    decltype(&::mpv_render_context_free) render_context_free = nullptr;
};

struct ModuleCloser {
    void operator()(void* module) const;
};

struct MpvApi {
    decltype(&::mpv_create) create = nullptr;
    decltype(&::mpv_initialize) initialize = nullptr;
    decltype(&::mpv_terminate_destroy) terminate_destroy = nullptr;
    decltype(&::mpv_set_option_string) set_option_string = nullptr;
    decltype(&::mpv_set_property) set_property = nullptr;
    decltype(&::mpv_get_property) get_property = nullptr;
    decltype(&::mpv_command) command = nullptr;
    decltype(&::mpv_command_async) command_async = nullptr;
    decltype(&::mpv_observe_property) observe_property = nullptr;
    decltype(&::mpv_wait_event) wait_event = nullptr;
    decltype(&::mpv_wakeup) wakeup = nullptr;
    decltype(&::mpv_free_node_contents) free_node_contents = nullptr;
    decltype(&::mpv_error_string) error_string = nullptr;
    decltype(&::mpv_request_log_messages) request_log_messages = nullptr;
    decltype(&::mpv_client_api_version) client_api_version = nullptr;
    // Commands that answer a node (screenshot-raw); null when the library lacks it.
    decltype(&::mpv_command_ret) command_ret = nullptr;
    std::optional<RenderApi> render;
    std::unique_ptr<void, ModuleCloser> module;
};

using ApiRef = std::shared_ptr<const MpvApi>;

// Loads one file: a full path, or a bare name searched for by the dynamic loader.
std::expected<ApiRef, std::string> load_mpv_library(const std::string& path);

// Tries kLibraryName in each folder (existing regular files only), then the bare name.
std::expected<ApiRef, std::string> find_mpv_library(std::span<const std::filesystem::path> folders);

// A NUL-terminated copy, or an error when the text holds a NUL character.
std::expected<std::string, std::string> to_cstring(std::string_view text);

// Success for status >= 0, else "{context}: {libmpv's text}".
std::expected<void, std::string> error_text(const MpvApi& api, int status,
                                            std::string_view context);

// A C string from libmpv as valid UTF-8 (invalid bytes become U+FFFD; null is empty).
std::string from_c(const char* text);
std::string valid_utf8(std::string_view s);
// Decodes the scalar value at `pos` and moves past it; a malformed byte reads as U+FFFD.
char32_t next_char(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

} // namespace mpv
