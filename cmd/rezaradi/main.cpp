// rezaradi: the node daemon, one keeper per PostgreSQL instance on its host.

#include "cmd/rezaradi/daemon.h"
#include "internal/rezaradi/keeperfactory/keeper_factory.h"

int main(int argc, char** argv) {
  vvz::cmd::rezaradi::DaemonOptions options;
  options.Keepers = vvz::rezaradi::keeperfactory::InstanceKeepers();
  return vvz::cmd::rezaradi::Execute(argc, argv, std::move(options));
}
