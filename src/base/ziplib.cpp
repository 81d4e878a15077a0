/*
 * Resolves libzip's functions into one table and wraps the handles opened through it in owners
 * that close them. A caller takes the table from load() and passes it to the open functions; each
 * owner keeps a pointer to that table, so the table has to outlive every handle. Failures come
 * back as libzip's own text, not as codes.
 */
#include "base/ziplib.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/dynlib.hpp"

namespace ziplib {
namespace {

std::expected<Api, std::string> open_library() {
    const auto opened = dynlib::open(kLibrary);
    if (!opened)
        return std::unexpected(opened.error());
    void* module = *opened;
    const std::string_view library = kLibrary;
    Api api;
    QUEN_ZIP_FUNCTIONS(QUEN_DYNLIB_RESOLVE)
    return api;
}

// The text of `error`, which is finished with.
std::string error_text(const Api& api, zip_error_t& error) {
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string text = api.zip_error_strerror(&error);
    api.zip_error_fini(&error);
    return text;
}

} // namespace

std::expected<const Api*, std::string> load() {
    // A failed opening is kept like a good one: later calls get the same reason and the library is
    // not tried again.
    static const std::expected<Api, std::string> once = open_library();
    if (!once)
        return std::unexpected(once.error());
    return &*once;
}

std::expected<Zip, std::string> open_buffer(const Api& api, std::string_view bytes) {
    zip_error_t error;
    api.zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip neither copies nor frees it.
    zip_source_t* source = api.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source)
        return std::unexpected(error_text(api, error));
    zip_t* archive = api.zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // libzip takes over the source only when the opening succeeds, so here it is still ours to
        // free.
        api.zip_source_free(source);
        return std::unexpected(error_text(api, error));
    }
    api.zip_error_fini(&error);
    return Zip(archive, ZipClose{&api});
}

std::expected<Zip, std::string> open_file(const Api& api, const char* path) {
    int code = 0;
    zip_t* archive = api.zip_open(path, ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t error;
        api.zip_error_init_with_code(&error, code);
        return std::unexpected(error_text(api, error));
    }
    return Zip(archive, ZipClose{&api});
}

std::expected<ZipFile, std::string> open_entry(const Api& api, zip_t* archive, zip_uint64_t index) {
    zip_file_t* file = api.zip_fopen_index(archive, index, 0);
    if (!file)
        return std::unexpected(std::string(api.zip_strerror(archive)));
    return ZipFile(file, FileClose{&api});
}

EntryKind entry_kind(const Api& api, zip_t* archive, zip_uint64_t index, std::string_view name) {
    EntryKind kind;
    kind.folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (api.zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
        // The upper 16 bits hold the Unix mode: 0x81ED0000 gives 0x81ED, octal 100755, a regular
        // file.
        const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
        kind.folder = kind.folder || S_ISDIR(unix_mode);
        kind.link = S_ISLNK(unix_mode);
        // One execute bit is enough for 0755, so 0700 becomes 0755 and 0600 becomes 0644; set-id
        // bits are dropped.
        kind.mode = (unix_mode & 0111) != 0 ? 0755 : 0644;
    }
    return kind;
}

} // namespace ziplib
