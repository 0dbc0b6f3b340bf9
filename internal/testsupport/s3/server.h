#pragma once
// A real S3 server for tests and benchmarks: the registry package that
// scripts/install-deps.sh installs, started on a free loopback port with
// one bucket and a key pair made for the run, over plain HTTP or HTTPS
// (a certificate for 127.0.0.1 signed by an authority made for the run).
// It checks every request's Signature Version 4. Its data lives in a
// temporary directory that goes away with the Server. Run as root, the
// server runs as the unprivileged account "postgres".
//
//   auto server = testsupport::s3::Server::Start(ctx);      // or {.tls = true}
//   auto client = s3::Client::New(log, (*server)->Config(), {.CAFile = (*server)->CAFile()});
//   (*server)->Kill();

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/s3_config.h"

namespace vvz::testsupport::s3 {

struct Options {
  bool tls = false;
  std::string bucket = "vvz-test";
};

class Server {
 public:
  // Starts the server and waits until it listens, within the context or
  // 60 s.
  static core::Result<std::unique_ptr<Server>> Start(const core::Context& ctx, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  const std::string& Bucket() const { return bucket_; }
  const std::string& AccessKey() const { return accessKey_; }
  const std::string& SecretKey() const { return secretKey_; }
  bool TLS() const { return tls_; }
  // The authority that signed the server's certificate (TLS runs only).
  std::string CAFile() const { return tls_ ? dir_ + "/ca.crt" : std::string(); }
  // The settings a client of this server reads from an S3 settings file.
  entities::backup::S3Config Config() const;
  const std::string& Dir() const { return dir_; }

  // Stops the server (SIGTERM, then SIGKILL after 5 s) and waits.
  void Stop();
  // Kills it at once (SIGKILL) and waits.
  void Kill();
  // Freezes it (SIGSTOP): connections stay open but nothing is answered,
  // as on a hung host; Thaw (SIGCONT) lets it go on.
  void Freeze();
  void Thaw();
  bool Running() const { return pid_ > 0; }

 private:
  Server() = default;
  core::Error Prepare(const Options& options);
  core::Error MakeCertificates();
  core::Error Launch(const core::Context& ctx);
  void Signal(int sig, int graceMs);
  std::string LogTail() const;

  std::string dir_;
  std::string bucket_;
  std::string accessKey_, secretKey_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Where the server is installed (the build's setting).
std::string InstallDir();

}  // namespace vvz::testsupport::s3
