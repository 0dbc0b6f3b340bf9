#pragma once
// The SQL session of a backup: the server's facts, start and stop of the
// backup, and its changed-page map.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "platform/tools/tidekeep/options.h"
#include "platform/tools/tidekeep/wal.h"

namespace vvz::pg::connect {
class Conn;
}

namespace vvz::tidekeep {

struct ServerFacts {
  int version_num = 0;
  std::string version;
  bool in_recovery = false;
  int block_size = 8192, wal_block_size = 8192;
  bool checksums = false;
  uint64_t wal_segment_size = 0;
  std::string data_directory;
};

struct StopResult {
  Lsn lsn = 0;
  std::string label, tablespace_map;
  int64_t time = 0;
  int64_t xid = 0;
};

class Server {
 public:
  // Connects with the options' host, port, user and database; the PG*
  // environment fills what they leave out.
  static core::Result<std::unique_ptr<Server>> Connect(const core::Context& ctx, const Options& o);
  ~Server();

  core::Result<ServerFacts> Facts(const core::Context& ctx);
  // Starts a backup with a fast checkpoint; a temporary replication slot of
  // this session keeps the WAL from then on in pg_wal.
  core::Result<std::pair<Lsn, uint32_t>> StartBackup(const core::Context& ctx, const std::string& label);
  core::Result<StopResult> StopBackup(const core::Context& ctx);
  // The pages changed since from, from the page-tracking extension; none
  // when the extension's map does not reach back that far.
  core::Result<std::optional<BlockMap>> ChangedBlocks(const core::Context& ctx, Lsn from, Lsn upto);
  core::Result<std::vector<std::vector<std::string>>> Query(const core::Context& ctx, const std::string& sql,
                                                            const std::vector<std::string>& args = {});

 private:
  std::shared_ptr<pg::connect::Conn> conn_;
};

// key=value connection text for the options (no secret: the password comes
// from the environment or the password file).
std::string ConnInfo(const Options& o);

}  // namespace vvz::tidekeep
