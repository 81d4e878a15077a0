#pragma once
// The document half of the setup hook and of the exit handler: the crash-log folder, the
// data directory, every document loaded into its managed state with its saver, and at exit
// every document with unsaved changes written.
#include <filesystem>
#include <span>
#include <string_view>

#include "shell/app.hpp"

namespace lib {

// One document of setup: loads its file from the data directory, starts its saver and
// manages its state. Steps run in table order, each finished before the next.
struct DocumentStep {
    std::string_view name;
    void (*load)(shell::App& app, const std::filesystem::path& data_dir);
};
std::span<const DocumentStep> document_steps();

// Records the crash-log folder, resolves and logs the data directory ("data dir: {}") and
// runs the document steps. Writes no document.
shell::Status setup_documents(shell::App& app);

// One document of the exit handler: writes it when its state is managed and dirty.
struct FlushStep {
    std::string_view name;
    void (*flush)(shell::App& app);
};
std::span<const FlushStep> flush_steps();

// On the exit event: history, marks, podcasts, window, playlists, settings, in that order;
// a failed write is logged by its store and the others still run.
void flush_documents(shell::App& app);

} // namespace lib
