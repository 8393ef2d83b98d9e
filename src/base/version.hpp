#pragma once
// The program's version, written into the build from the project's version in CMake, the one
// place it is set.
#include <string>

namespace qel {

// "1.1.0"
std::string program_version();
// With the build's git description: "1.1.0 (50ee61f)", or "1.1.0" for a build made outside git.
std::string version_text();

}  // namespace qel
