// Shared start of the installation's small tools: version and help
// handling, and a clear refusal of what a tool does not do yet.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace tool {

struct Info {
  const char* name;
  const char* version_line;  // printed by --version
  const char* usage;         // printed by --help
};

// Handles --version and --help; returns -1 when the arguments ask for
// something else.
inline int HandleCommon(const Info& info, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "%s", info.usage);
    return 2;
  }
  std::string first = argv[1];
  if (first == "--version" || first == "-V" || first == "version") {
    std::printf("%s\n", info.version_line);
    return 0;
  }
  if (first == "--help" || first == "-h" || first == "-?" || first == "help") {
    std::printf("%s", info.usage);
    return 0;
  }
  return -1;
}

inline int Unsupported(const Info& info, const char* what) {
  std::fprintf(stderr, "%s: %s is not supported by this version\n", info.name, what);
  return 1;
}

}  // namespace tool
