// Build step: writes the package's desktop entry from the tables the user's entry comes from.
#include <cstdio>
#include <fstream>

#include "desktop/assoc.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << assoc::installed_entry();
    out.close();
    return out ? 0 : 1;
}
