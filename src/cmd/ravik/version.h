#pragma once
// The program's version (the CMake project version, also the package's) and
// the commit it was built from ("-dirty" when the tree had changes).

namespace build {
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace build
