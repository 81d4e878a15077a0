// Spawns its arguments as a child, prints the child's process id and waits to be killed.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    auto child = process::Child::spawn(
        process::SpawnSpec{argv[1], std::vector<std::string>(argv + 2, argv + argc), {}, {}});
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
