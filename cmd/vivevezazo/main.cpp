// vivevezazo: the control tool of a korvane cluster.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "internal/global/global.h"

int main(int argc, char** argv) {
  CLI::App app{"vivevezazo controls a korvane cluster: one PostgreSQL database sharded over many hosts.\n"
               "At most one instance may run at a time.",
               "vivevezazo"};
  app.set_version_flag("--version", fmt::format("vivevezazo version {}", vvz::global::Version()));
  app.require_subcommand(0);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  fmt::print("{}", app.help());
  return 0;
}
