#pragma once
// A real etcd for tests: one member, or three forming one cluster, each on
// free loopback ports with its data in a temporary directory that goes
// away with the Server.
//
//   auto server = testsupport::etcd::Server::Start(ctx);   // or {.members = 3}
//   store endpoints: (*server)->EndpointList()  ("http://127.0.0.1:port,...")
//   (*server)->Kill();                           // SIGKILL every member

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vvz::testsupport::etcd {

struct Options {
  int members = 1;
  // Serve clients over https with certificates made for the run (openssl),
  // and require client certificates signed by the same authority.
  bool tls = false;
};

// The files of a TLS run, all in the server's directory.
struct TLSFiles {
  std::string CAFile, CertFile, KeyFile;  // client side: trust root, client certificate and key
};

class Server {
 public:
  // Starts the members and waits until the cluster answers its health
  // check (a leader is elected), within the context or 30 s.
  static core::Result<std::unique_ptr<Server>> Start(const core::Context& ctx, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Client endpoints, "http://127.0.0.1:port", one per member.
  std::vector<std::string> Endpoints() const;
  // The same joined with commas, as the store settings take them.
  std::string EndpointList() const;
  size_t Members() const { return members_.size(); }
  const std::string& Dir() const { return dir_; }
  const TLSFiles& TLS() const { return tls_files_; }

  // Stops every member (SIGTERM, then SIGKILL after 5 s) and waits.
  void Stop();
  // Kills every member at once (SIGKILL) and waits.
  void Kill();
  // The same for one member.
  void StopMember(size_t i);
  void KillMember(size_t i);
  // Freezes a member (SIGSTOP): it keeps its connections but answers
  // nothing, as a hung host does; Thaw (SIGCONT) lets it go on.
  void FreezeMember(size_t i);
  void ThawMember(size_t i);
  // The member's metrics page (Prometheus text), empty when unreachable.
  std::string Metrics(size_t i) const;
  // Starts a stopped member again on its ports and data and waits until
  // it answers.
  core::Error RestartMember(const core::Context& ctx, size_t i);
  bool Running(size_t i) const { return members_[i].pid > 0; }

 private:
  struct Member {
    std::string name, data_dir, log_file;
    int client_port = 0, peer_port = 0, metrics_port = 0;
    pid_t pid = -1;
  };
  Server() = default;
  core::Error Launch(size_t i, bool fresh);
  core::Error WaitHealthy(const core::Context& ctx, size_t i);
  void Signal(size_t i, int sig, int graceMs);
  std::string LogTail(size_t i) const;

  core::Error MakeCertificates();

  std::string dir_;
  std::string initial_cluster_;
  bool tls_ = false;
  TLSFiles tls_files_;
  std::string server_cert_, server_key_;
  std::vector<Member> members_;
};

}  // namespace vvz::testsupport::etcd
