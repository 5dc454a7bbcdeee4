// Where the build put what the tests run.
#pragma once

#include <string>

namespace qvt::test {

inline std::string BinDir() { return QVT_BIN_DIR; }
inline std::string LibDir() { return QVT_LIB_DIR; }
inline std::string SourceDir() { return QVT_SOURCE_DIR; }
inline std::string ReginaProgram() { return QVT_REGINA; }
// The static interpreter `rexx`; empty when the machine has none.
inline std::string StaticRexxProgram() { return QVT_STATIC_REXX; }
// Regina's own add-on directory, where an installed package lies.
inline std::string ReginaAddonDir() { return QVT_REGINA_ADDON_DIR; }
// The project's version, as the tools print it.
inline std::string Version() { return QVT_VERSION; }
// Sanitizer runtimes an uninstrumented program must preload; empty otherwise.
inline std::string SanitizerPreload() { return QVT_TEST_PRELOAD; }

} // namespace qvt::test
