#pragma once
// Sessions from the test process to the instances on the hosts, through
// loopback relays, as the superuser "postgres" or the replication user
// "repluser".

#include <string>

#include "internal/core/error.h"
#include "internal/logger/logger.h"
#include "internal/testsupport/hosts/hosts.h"

namespace vvz::testsupport::hosts {

class Sql {
 public:
  // The instances listen on pg_port of their hosts.
  Sql(Hosts& hosts, int pg_port, std::string su_password, std::string repl_password, logger::LoggerPtr log)
      : hosts_(hosts),
        pg_port_(pg_port),
        su_password_(std::move(su_password)),
        repl_password_(std::move(repl_password)),
        log_(std::move(log)) {}

  // A connection string of the host's instance from the test process.
  std::string ConnString(int host, const std::string& db = "postgres", bool repl = false);
  // One value of a query on the host's instance within ten seconds.
  core::Result<std::string> Value(int host, const std::string& sql, const std::string& db = "postgres",
                                  bool repl = false);
  // A statement on the host's instance, as the superuser.
  core::Error Exec(int host, const std::string& sql);
  // The host's instance is out of recovery and takes writes; why holds
  // its answer.
  bool Writable(int host, std::string& why);

  const logger::LoggerPtr& Log() const { return log_; }

 private:
  Hosts& hosts_;
  int pg_port_;
  std::string su_password_, repl_password_;
  logger::LoggerPtr log_;
};

// The value, or "error: " and the error's text.
std::string Text(const core::Result<std::string>& r);

}  // namespace vvz::testsupport::hosts
