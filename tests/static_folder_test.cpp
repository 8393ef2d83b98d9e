// Where the interface is served from: the working directory's `static` first, then the folder
// installed with the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/startup.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

// What a case puts at work/static before the search.
enum class entry { none, folder, file };

TEST(static_folder_test, prefers_the_working_directory_then_the_installed_folder) {
    // The clock count gives each run its own folder, so runs do not delete each other's files.
    const fs::path root =
        fs::temp_directory_path() /
        ("qel-static-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const fs::path work = root / "work";
#ifdef _WIN32
    const fs::path program = root / "QEL Sensors" / "qel-sensors.exe";
    const fs::path installed = root / "QEL Sensors" / "static";
#else
    const fs::path program = root / "usr" / "bin" / "qel-sensors";
    const fs::path installed = root / "usr" / "share" / "qel-sensors" / "static";
#endif
    // The program file is never created, so the installed folder must be found from its path
    // alone. With no folder in either place the answer is still work/static, and an empty program
    // path gives the same even though the installed folder exists.
    struct {
        const char* name;
        entry in_work;
        bool beside_program;
        fs::path executable;
        fs::path expected;
    } cases[] = {
        {"both there", entry::folder, true, program, work / "static"},
        {"only the installed one", entry::none, true, program, installed},
        {"a file named static", entry::file, true, program, installed},
        {"neither", entry::none, false, program, work / "static"},
        {"program unknown", entry::none, true, fs::path(), work / "static"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty tree, or a folder left by the case before it would be
        // found.
        fs::remove_all(root);
        fs::create_directories(work);
        if (c.in_work == entry::folder) fs::create_directories(work / "static");
        if (c.in_work == entry::file) std::ofstream(work / "static") << "not a folder";
        if (c.beside_program) fs::create_directories(installed);
        EXPECT_EQ(find_static_folder(work, c.executable), c.expected);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace qel
