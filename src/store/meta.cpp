/*
 * Reads the small JSON version records of two tools from a given folder and turns a record back
 * into text. Both loaders share one helper, and the field table drives reading and writing alike.
 */
#include "store/meta.hpp"

#include "store/store.hpp"

namespace store {
namespace {

Meta load_meta(const fs::path& file) {
    return load_or_default<Meta>(
        file, [](std::string_view text) { return json::from_text<Meta>(text); },
        [] { return Meta{}; });
}

} // namespace

const json::Record<Meta>& Meta::json_record() {
    // Built on first use and shared afterwards; the quoted names are the keys in the file, so
    // renaming one orphans values already saved.
    static const json::Record<Meta> record{
        "Meta",
        {json::field("version", &Meta::version), json::field("checkedAt", &Meta::checkedAt)}};
    return record;
}

Meta load_ytdlp_meta(const fs::path& tool_dir) {
    return load_meta(tool_dir / "yt-dlp.json");
}
Meta load_deno_meta(const fs::path& tool_dir) {
    return load_meta(tool_dir / "deno.json");
}

std::string meta_text(const Meta& meta) {
    return json::pretty(json::to_ordered(meta));
}

} // namespace store
