#pragma once
// A real OpenSSH server for tests: started on a free loopback port with a
// throw-away host key, accepting throw-away user keys for one account: the
// account running the tests, or the unprivileged "postgres" account when
// that is root (the server then runs as that account). Everything lives in a temporary directory that is
// removed when the server is stopped.

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/core/error.h"

namespace vvz::testsupport::sshd {

class Server {
 public:
  // Starts the server and waits until it answers.
  static core::Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  // The login name the user key is accepted for.
  const std::string& User() const { return user_; }
  // An unencrypted private key (OpenSSH form) the server accepts.
  std::string PrivateKeyPath() const { return dir_ + "/id_ed25519"; }
  // The same key's twin in PEM form (RSA).
  std::string PemPrivateKeyPath() const { return dir_ + "/id_rsa"; }
  // A key the server does not accept.
  std::string StrangerKeyPath() const { return dir_ + "/stranger"; }
  // A known-hosts file holding the server's true host key.
  std::string KnownHostsPath() const { return dir_ + "/known_hosts"; }
  // A known-hosts file listing a different key for the server.
  std::string WrongKnownHostsPath() const { return dir_ + "/known_hosts_wrong"; }
  // A known-hosts file without the server.
  std::string EmptyKnownHostsPath() const { return dir_ + "/known_hosts_empty"; }
  const std::string& Dir() const { return dir_; }

 private:
  Server() = default;
  core::Error Prepare();
  core::Error Launch();
  core::Error GiveToAccount();

  std::string dir_;
  std::string user_;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace vvz::testsupport::sshd
