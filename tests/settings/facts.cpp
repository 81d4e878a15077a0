// Prints what the page's copy of the settings must agree with, as JSON, into the file named by
// the one argument (tests/facts/settings.test.ts in ui/ compares it).
#include <cstdio>
#include <fstream>

#include "settings/settings.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_facts OUT.json\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << json::pretty(settings::settings_facts()) << '\n';
    out.close();
    return out ? 0 : 1;
}
