// Build step: writes the package's desktop entry and AppStream record from the tables the
// user's entry comes from.
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/assoc.hpp"

namespace {

bool write(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <desktop entry> <metainfo>\n", argv[0]);
        return 2;
    }
    return write(argv[1], assoc::installed_entry()) && write(argv[2], assoc::installed_metainfo())
               ? 0
               : 1;
}
