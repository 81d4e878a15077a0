#pragma once
// The version records of the online-video tools (yt-dlp.json and deno.json in the tool
// folder): the version last seen and when it was checked.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json/json.hpp"

namespace store {

struct Meta {
    std::string version;
    std::int64_t checkedAt = 0; // Unix milliseconds

    static const json::Record<Meta>& json_record();
};

// yt-dlp.json / deno.json in `tool_dir`; the defaults when missing, unreadable or corrupt.
Meta load_ytdlp_meta(const std::filesystem::path& tool_dir);
Meta load_deno_meta(const std::filesystem::path& tool_dir);

// The record in the document text form, ready for write_atomic.
std::string meta_text(const Meta& meta);

} // namespace store
