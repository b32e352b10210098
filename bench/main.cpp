// yoxbench: prints the project's performance figures. --csv FILE writes them as CSV too.
#include <cstdio>
#include <cstring>

#include "bench.hpp"

int main(int argc, char** argv) {
    int first = 1;
    if (argc >= 3 && std::strcmp(argv[1], "--csv") == 0) {
        if (!yox::bench::OpenCsv(argv[2])) {
            std::fprintf(stderr, "yoxbench: cannot write %s\n", argv[2]);
            return 2;
        }
        first = 3;
    }
    for (const auto& b : yox::bench::Registry()) {
        bool wanted = argc == first;
        for (int i = first; i < argc; ++i) {
            wanted = wanted || b.name.find(argv[i]) != std::string::npos;
        }
        if (wanted) {
            std::printf("%s\n", b.name.c_str());
            yox::bench::Csv().benchmark = b.name;
            b.run();
        }
    }
    return 0;
}
