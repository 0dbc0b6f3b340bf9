// The node daemon with fake keepers, for tests on simulated hosts: every
// keeper event is appended as one line "<kind> <unit> <pg port>" to the
// file named by the first argument.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "cmd/rezaradi/daemon.h"
#include "internal/rezaradi/testkeeper/fake_keeper.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} EVENTS-FILE\n", argv[0]);
    return 2;
  }
  const std::string events = argv[1];
  auto keepers = std::make_shared<vvz::rezaradi::testkeeper::FakeKeepers>();
  keepers->OnEvent = [events](const vvz::rezaradi::testkeeper::Event& e) {
    int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = fmt::format("{} {} {}\n", e.kind, e.unit, e.config.PgPort);
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  };
  vvz::cmd::rezaradi::DaemonOptions options;
  options.Keepers = keepers->Factory();
  return vvz::cmd::rezaradi::Execute(argc - 1, argv + 1, std::move(options));
}
