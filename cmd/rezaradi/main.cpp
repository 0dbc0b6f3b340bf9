// rezaradi: the node daemon, one keeper per PostgreSQL instance on its host.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/global/global.h"

int main(int argc, char** argv) {
  CLI::App app{"rezaradi runs the keepers of the PostgreSQL instances placed on this host.", "rezaradi"};
  app.set_version_flag("--version", fmt::format("rezaradi version {}", vvz::global::Version()));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  fmt::print("{}", app.help());
  return 0;
}
