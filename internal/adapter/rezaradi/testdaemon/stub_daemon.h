#pragma once
// A stand-in node daemon for the client's tests: the wire of the API
// routes the client uses, served on loopback over plain HTTP or TLS, with
// knobs for the failures a test needs.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/duration.h"
#include "internal/token/keys.h"
#include "pkg/dto/rezaradi/rezaradi.h"

namespace httplib {
class Server;
}

namespace vvz::adapter::rezaradi::testdaemon {

struct StubOptions {
  std::string cluster = "c1";
  std::vector<std::string> net_interfaces = {"daemon-host", "127.0.0.1"};
  // Both set: served over TLS.
  std::string cert_file;
  std::string key_file;
  std::shared_ptr<const token::KeyRing> keys;
  // Where to listen: any free port of host when port is 0.
  std::string host = "127.0.0.1";
  int port = 0;
};

class StubDaemon {
 public:
  explicit StubDaemon(StubOptions options);
  ~StubDaemon();
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  int Port() const { return port_; }
  bool Running() const { return port_ > 0; }

  // Every answer gets this status code and an error body (0: normal).
  void SetForcedStatus(int code) { forced_status_ = code; }
  // The raw body of "/status" (empty: the normal report).
  void SetStatusBody(std::string body);
  void SetClusterUUID(std::string id);
  // Handlers sleep this long before answering.
  void SetDelay(core::Duration d);
  // Results of remote commands appear after this many polls that got 404.
  void SetPendingPolls(int n) { pending_polls_ = n; }
  void SetQueueFull(bool full) { queue_full_ = full; }

  int Hits(const std::string& route) const;
  std::string LastHeader(const std::string& name) const;
  std::string LastQuery() const;
  std::vector<dto::rezaradi::RequestRPC> Commands() const;

 private:
  void Record(const std::string& route, const std::map<std::string, std::string>& headers, std::string query);
  bool Authorized(const std::string& header) const;

  StubOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> forced_status_{0};
  std::atomic<int> pending_polls_{0};
  std::atomic<bool> queue_full_{false};
  mutable std::mutex mu_;
  std::string status_body_;
  std::string cluster_uuid_;
  core::Duration delay_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> last_headers_;
  std::string last_query_;
  std::vector<dto::rezaradi::RequestRPC> commands_;
  std::map<std::string, int> polls_;
};

}  // namespace vvz::adapter::rezaradi::testdaemon
