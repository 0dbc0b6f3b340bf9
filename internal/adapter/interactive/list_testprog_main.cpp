// Runs the interactive chooser on its terminal, for the tests that drive
// it through tmux:
//
//   interactive_list_testprog RESULT_FILE [--timeout DURATION] ELEMENT...
//
// When the chooser returns, RESULT_FILE holds "choice=<element>" and
// "error=<error text>" lines (written whole, through a rename).

#include <cstdio>
#include <string>
#include <vector>

#include "internal/adapter/interactive/list.h"
#include "internal/core/duration.h"

using namespace vvz;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RESULT_FILE [--timeout DURATION] ELEMENT...\n", argv[0]);
    return 2;
  }
  std::string resultFile = argv[1];
  std::vector<std::string> list;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel = [] {};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--timeout" && i + 1 < argc) {
      auto d = core::Duration::Parse(argv[++i]);
      if (!d) {
        std::fprintf(stderr, "%s\n", d.error().Text().c_str());
        return 2;
      }
      std::tie(ctx, cancel) = core::WithTimeout(ctx, *d);
      continue;
    }
    list.push_back(arg);
  }
  auto chosen = adapter::interactive::RunInteractiveList(ctx, "Choose the config revision:\n\n", list);
  cancel();
  std::string text = "choice=" + (chosen ? *chosen : std::string()) + "\n";
  text += "error=" + (chosen ? std::string() : chosen.error().Text()) + "\n";
  std::string tmp = resultFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), resultFile.c_str()) == 0 ? 0 : 1;
}
