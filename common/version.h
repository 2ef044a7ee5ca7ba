#pragma once

// The product's version, which the build sets from the project's
// (CMakeLists.txt): what --version prints and the package carries.
#ifndef TANDREL_VERSION
#error "link tandrel_version, which defines TANDREL_VERSION"
#endif
inline constexpr const char* kTandrelVersion = TANDREL_VERSION;
