#pragma once
// The loader engine: takes finished batches from a data reader and hands
// them to a pool of workers through a queue per replication group, each
// worker serving its own group's queue first, sending one batch at a time
// as a COPY in a transaction of its own to the group's primary. A
// batch the server refuses goes to the reject file; one whose connection
// failed is sent again, to the same group, every two seconds until it
// succeeds or the load is cancelled. Each batch's transaction also records
// the batch's mark (marks.h), so a batch whose commit reply was lost is
// not loaded a second time.
//
//   auto l = Loader::New(store, pool);
//   (*l)->WithLogger(log);
//   auto err = (*l)->Load(ctx, reader, "public.t", {WithFormat("csv")});

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/loader/batch.h"
#include "internal/loader/store.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::loader {

inline const core::Error ErrNotAllBatches = core::Sentinel("the process ended, but not all batches were uploaded");

struct loadOptions {
  std::string format = "text";
  std::string table;
  std::string delimiter;
  std::string nullMarker;
  std::string quote;
  std::string escape;
  int batchSize = 1000;
  int workerPoolSize = 256;
  std::set<int> coordinators;
  std::string rejectFile;
  std::vector<std::string> destinationFields;
};

using Option = std::function<core::Error(loadOptions&)>;
Option WithFormat(std::string format);
Option WithDelimiter(std::string delimiter);
Option WithNullMarker(std::string marker);
Option WithQuote(std::string quote);
Option WithEscape(std::string escape);
Option WithBatchSize(int size);
Option WithWorkerPoolSize(int size);
Option WithCoordinators(std::vector<int> ids);
Option WithRejectFile(std::string path);
Option WithDestinationFields(std::vector<std::string> fields);

// The COPY ... FROM STDIN statement of a load into the resolved (quoted)
// table name, the fields quoted as identifiers.
std::string MakeQuery(const std::string& resolvedTable, const loadOptions& o);

// The counters of one load, changed by atomic additions only.
class processStat {
 public:
  processStat(int batchSize, std::string table);
  // The progress line.
  std::string Status();

  core::SteadyTime begin;
  std::atomic<int64_t> totalLoaded{0}, totalBatch{0}, failedBatch{0}, activeFetchers{0};
  std::atomic<int64_t> failedRows{0}, loadedBytes{0};
  int batchSize;
  std::string table;
  core::Duration prevTime{};
  int64_t prevLoaded = 0;
};

// What a finished load did.
struct Summary {
  int64_t rowsLoaded = 0;
  int64_t rowsRejected = 0;
  int64_t batchesLoaded = 0;
  int64_t batchesRejected = 0;
  int64_t bytesLoaded = 0;
  core::Duration elapsed{};
};

class Loader {
 public:
  static core::Result<std::unique_ptr<Loader>> New(ClusterStorePtr cluster, pg::connect::ConnectorPtr connector);

  Loader& WithLogger(logger::LoggerPtr log);
  Loader& FromSchema();
  // Where the progress line goes (standard output by default; it is drawn
  // only on a terminal).
  Loader& WithProgressOutput(int fd);
  // The pause before a batch whose connection failed is sent again.
  Loader& WithRetryInterval(core::Duration d);

  core::Error Load(const core::Context& ctx, DataReader* reader, const std::string& table,
                   const std::vector<Option>& options = {});
  // The numbers of the last Load.
  const Summary& LastSummary() const { return summary_; }

  // True when the extension knows the table as neither global nor sharded.
  static core::Result<bool> CheckTableIsLocal(const core::Context& ctx, pg::connect::Connect& conn,
                                              logger::Logger& log, const std::string& table);

 private:
  Loader() = default;
  core::Result<std::string> checkTable(const core::Context& ctx, const RepGroup& rg, const ClusterData& data,
                                       const std::string& table);
  // Not a local table there, and the group ready for the batch marks.
  core::Error checkLocal(const core::Context& ctx, const RepGroup& rg, const ClusterData& data,
                         const std::string& table, std::string& line);
  core::Error checkGroups(const core::Context& ctx, const std::vector<std::pair<int, RepGroup>>& groups,
                          const ClusterData& data, const std::string& table);
  void clearMarks(const core::Context& ctx, const std::map<int, std::string>& groups, const std::string& load);

  logger::LoggerPtr log_;
  ClusterStorePtr cluster_;
  pg::connect::ConnectorPtr connector_;
  bool fromSchema_ = false;
  int progressFd_ = 1;
  core::Duration retry_ = core::Second * 2;
  Summary summary_;
};

}  // namespace vvz::loader
