#pragma once
// The program's version, written into the build: "1.0.0 (50ee61f)", or "1.0.0" for a build made
// outside git.
#include <string>

namespace qel {

std::string version_text();

}  // namespace qel
