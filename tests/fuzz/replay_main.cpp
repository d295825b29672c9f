// A plain main for a fuzz target: feeds it every file of the folders named on the command line, as the
// ordinary test that replays its corpus.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[])
{
    size_t runs = 0;
    for (int a = 1; a < argc; a++) {
        DIR *dir = opendir(argv[a]);
        if (!dir) {
            perror(argv[a]);
            return 1;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string data = read_file(std::string(argv[a]) + "/" + name);
            LLVMFuzzerTestOneInput((const uint8_t *)data.data(), data.size());
            runs++;
        }
    }
    printf("%zu inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
