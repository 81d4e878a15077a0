#pragma once
// libzip, opened at its first use. Linked, it loaded itself and libcrypto at every start for
// the few downloads that are unpacked; <zip.h> gives the types, the table below the functions.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <zip.h>

namespace ziplib {

inline constexpr std::string_view kLibrary = "libzip.so.4";

// Every libzip function the program calls.
#define QUEN_ZIP_FUNCTIONS(X)                                                                      \
    X(zip_open)                                                                                    \
    X(zip_open_from_source)                                                                        \
    X(zip_discard)                                                                                 \
    X(zip_source_buffer_create)                                                                    \
    X(zip_source_free)                                                                             \
    X(zip_strerror)                                                                                \
    X(zip_error_init)                                                                              \
    X(zip_error_init_with_code)                                                                    \
    X(zip_error_fini)                                                                              \
    X(zip_error_strerror)                                                                          \
    X(zip_get_num_entries)                                                                         \
    X(zip_get_name)                                                                                \
    X(zip_name_locate)                                                                             \
    X(zip_stat_init)                                                                               \
    X(zip_stat_index)                                                                              \
    X(zip_file_get_external_attributes)                                                            \
    X(zip_fopen_index)                                                                             \
    X(zip_fread)                                                                                   \
    X(zip_fclose)                                                                                  \
    X(zip_file_get_error)                                                                          \
    X(zip_file_strerror)

struct Api {
#define QUEN_ZIP_SLOT(name) decltype(&::name) name = nullptr;
    QUEN_ZIP_FUNCTIONS(QUEN_ZIP_SLOT)
#undef QUEN_ZIP_SLOT
};

// The opened library's functions, or why it could not be opened; opened once.
std::expected<const Api*, std::string> load();

struct ZipClose {
    const Api* api;
    void operator()(zip_t* archive) const { api->zip_discard(archive); }
};
struct FileClose {
    const Api* api;
    void operator()(zip_file_t* file) const { api->zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;
using ZipFile = std::unique_ptr<zip_file_t, FileClose>;

// An archive read from `bytes`, which must outlive it; or libzip's reason.
std::expected<Zip, std::string> open_buffer(const Api& api, std::string_view bytes);
// An archive file, read only; or libzip's reason.
std::expected<Zip, std::string> open_file(const Api& api, const char* path);
// The entry at `index`; or libzip's reason.
std::expected<ZipFile, std::string> open_entry(const Api& api, zip_t* archive, zip_uint64_t index);

// What an entry is by its name and the Unix mode its archiver stored: a folder, a symbolic link
// (its data is the link's target), or a file with the mode to give it.
struct EntryKind {
    bool folder = false;
    bool link = false;
    mode_t mode = 0644;
};
EntryKind entry_kind(const Api& api, zip_t* archive, zip_uint64_t index, std::string_view name);

} // namespace ziplib
