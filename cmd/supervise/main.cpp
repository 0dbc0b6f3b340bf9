// supervise: keeps a program running on a host without a service manager,
// as the node daemon's systemd unit does on a real host.
//
//   supervise [--] PROGRAM [ARG...]
//
// The supervisor's own lines go to standard error, beside the program's.

#include <fmt/format.h>

#include <string_view>

#include "cmd/supervise/supervisor.h"
#include "internal/logger/structured/structured.h"

int main(int argc, char** argv) {
  int first = 1;
  const bool marked = first < argc && std::string_view(argv[first]) == "--";
  if (marked) ++first;
  if (first >= argc || (!marked && argv[first][0] == '-')) {
    fmt::print(stderr, "usage: supervise [--] PROGRAM [ARG...]\n");
    return 2;
  }
  vvz::supervise::Options options;
  options.argv.assign(argv + first, argv + argc);
  auto log = vvz::logger::structured::NewLogger();
  log->SetLevel("info");
  return vvz::supervise::Run(options, *log);
}
