// The folders of src/ are layers: a file includes only its own folder's headers and those of
// the layers below it, so nothing low knows what is built on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace fs = std::filesystem;

TEST(layers_test, no_include_climbs_to_a_higher_layer) {
    // Bottom first; folders of one rank (storage, telemetry) know nothing of each other either.
    const std::map<std::string, int> rank = {
        {"base", 0},      {"serial", 1}, {"store", 2}, {"driver", 3},  {"storage", 4},
        {"telemetry", 4}, {"access", 5}, {"api", 6},   {"service", 7},
    };
    const std::regex own_include(R"re(^\s*#\s*include\s+"([a-z_]+)/[^"]+")re");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator("src")) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), "src");
        if (relative.parent_path().empty()) continue;  // main.cpp wires everything
        const std::string folder = relative.begin()->string();
        ASSERT_TRUE(rank.contains(folder)) << "a folder of no layer: " << folder;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, own_include)) continue;
            const std::string to = m[1];
            if (to == folder) continue;
            ASSERT_TRUE(rank.contains(to)) << relative << ": " << line;
            EXPECT_LT(rank.at(to), rank.at(folder)) << relative << " climbs: " << line;
        }
    }
    EXPECT_GT(files, 50u);
}
