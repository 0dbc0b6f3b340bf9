#include "internal/loader/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <map>
#include <optional>
#include <streambuf>
#include <vector>

#include "internal/core/channel.h"
#include "internal/core/task_group.h"
#include "internal/loader/marks.h"
#include "internal/loader/reject/reject.h"
#include "internal/loader/sqlnames.h"
#include "internal/logger/silent/silent.h"
#include "internal/spinner/spinner.h"
#include "internal/tracing/span.h"
#include "internal/util/uuid/uuid.h"

namespace vvz::loader {

namespace {

// A batch's data as a stream, without a copy.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The groups batches go to, and their connection strings.
class connstrGetter {
 public:
  std::map<int, std::string> rgMap;
  std::vector<int> rgList;
  std::map<int, size_t> rgIndex;  // a group's place in rgList

  // The group a batch goes to: its own when it has one of the selected
  // groups, else the next in turn.
  int Pick(int repGroupID) {
    if (rgMap.contains(repGroupID)) return repGroupID;
    uint64_t n = cnt_.fetch_add(1) + 1;
    return rgList[n % rgList.size()];
  }
  const std::string& GetConnstr(int group) const { return rgMap.at(group); }

 private:
  std::atomic<uint64_t> cnt_{0};
};

enum class Attempt { Done, Failed, Retry };

bool RetryableText(const std::string& text) {
  for (const char* code : {"SQLSTATE 08001", "SQLSTATE 25006", "SQLSTATE 08006", "SQLSTATE 57P03"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

struct workerData {
  connstrGetter* getter;
  processStat* stat;
  reject::Writer* rejectWriter;
  logger::LoggerPtr log;
  pg::connect::ConnectorPtr connector;
  // The batches of each group, in the order of getter->rgList.
  std::vector<core::Channel<BatchPtr>> queues;
  core::Duration retry;
  std::string load;  // the identity of the load in the batch marks
};

// What a batch's transaction gives when an earlier attempt committed it.
const core::Error ErrLoadedBefore = core::Sentinel("the batch was loaded by an earlier attempt");

// Sends the batch's rows in a transaction with its mark. The first
// attempt records the mark in the COPY's own query: no earlier attempt can
// hold it, and the batch costs the server one statement and the client
// one wait. A later one first claims the mark in a transaction of its own,
// which waits for an earlier attempt still running on the server.
core::Error sendBatch(const core::Context& ctx, workerData& w, pg::connect::Connect& conn, const Batch& b,
                      bool first) {
  ViewBuf buf(b.Data);
  std::istream in(&buf);
  if (first) return conn.CopyFrom(ctx, in, marks::Ahead(w.load, b.ID) + b.Query);
  return conn.BeginFunc(ctx, [&](const core::Context& c, pg::connect::DML& dml) -> core::Error {
    auto fresh = marks::Claim(c, dml, w.load, b.ID);
    if (!fresh) return fresh.error();
    if (!*fresh) return ErrLoadedBefore;
    return dml.CopyFrom(c, in, b.Query);
  });
}

// One attempt at the batch on the group's primary. Every attempt of a
// batch goes to the same group: only there can its mark tell whether an
// attempt whose commit reply was lost has committed.
Attempt attempt(const core::Context& ctx, workerData& w, const Batch& b, int group, bool first) {
  auto conn = w.connector->Connect(ctx, w.getter->GetConnstr(group));
  if (!conn) return Attempt::Retry;
  auto err = sendBatch(ctx, w, **conn, b, first);
  if (core::Is(err, ErrLoadedBefore)) {
    w.log->Infof("batch={} (batch_size={}) was committed by an earlier attempt", b.ID, b.Size);
    err = core::Error();
  }
  if (!err) {
    (*conn)->Release();
    w.stat->totalBatch.fetch_add(1);
    w.stat->totalLoaded.fetch_add(b.Size);
    w.stat->loadedBytes.fetch_add(static_cast<int64_t>(b.Data.size()));
    return Attempt::Done;
  }
  if (ctx.Done()) {
    // Cancelled: the transaction was rolled back; the batch is not loaded.
    (*conn)->Close(ctx);
    return Attempt::Retry;
  }
  if ((*conn)->IsClosed() || RetryableText(err.Text())) {
    (*conn)->Close(ctx);
    return Attempt::Retry;
  }
  (*conn)->Release();
  w.stat->failedBatch.fetch_add(1);
  w.stat->failedRows.fetch_add(b.Size);
  w.rejectWriter->Write(b.Data);
  w.log->Errorf("batch={} (batch_size={}) failed with error: {}", b.ID, b.Size, err);
  return Attempt::Failed;
}

// Loads the batch to its group, trying again until it is in or refused;
// false when the load was cancelled first.
bool load(const core::Context& ctx, workerData& w, const Batch& b, int group) {
  int attempts = 0;
  for (;;) {
    if (ctx.Done()) return false;
    if (attempts == 1) w.log->Error("connect broken");
    ++attempts;
    auto a = attempt(ctx, w, b, group, attempts == 1);
    if (a != Attempt::Retry) break;
    if (ctx.Sleep(w.retry)) return false;
  }
  if (attempts > 1) w.log->Info("connect established");
  return true;
}

// A worker serves the queue of its own group first, so that each group's
// server gets one stream of batches as long as they come evenly; when its
// own queue is empty it helps with the others.
void worker(const core::Context& ctx, workerData& w, size_t own) {
  const size_t n = w.queues.size();
  std::vector<bool> open(n, true);
  for (;;) {
    BatchPtr next;
    size_t from = 0;
    bool any = false;
    core::Select pick(ctx);
    for (size_t i = 0; i < n; ++i) {
      const size_t q = (own + i) % n;
      if (!open[q]) continue;
      any = true;
      pick.Recv(w.queues[q], [&next, &from, &open, q](std::optional<BatchPtr> b) {
        if (b) {
          next = std::move(*b);
          from = q;
        } else {
          open[q] = false;
        }
      });
    }
    if (!any || pick.Wait()) return;  // every queue closed and drained, or cancelled
    if (next && !load(ctx, w, *next, w.getter->rgList[from])) return;
  }
}

}  // namespace

Option WithFormat(std::string format) {
  return [format = std::move(format)](loadOptions& o) -> core::Error {
    if (format != "text" && format != "csv") return core::New("unsupported data format");
    o.format = format;
    return {};
  };
}
Option WithDelimiter(std::string v) {
  return [v = std::move(v)](loadOptions& o) -> core::Error { o.delimiter = v; return {}; };
}
Option WithNullMarker(std::string v) {
  return [v = std::move(v)](loadOptions& o) -> core::Error { o.nullMarker = v; return {}; };
}
Option WithQuote(std::string v) {
  return [v = std::move(v)](loadOptions& o) -> core::Error { o.quote = v; return {}; };
}
Option WithEscape(std::string v) {
  return [v = std::move(v)](loadOptions& o) -> core::Error { o.escape = v; return {}; };
}
Option WithBatchSize(int size) {
  return [size](loadOptions& o) -> core::Error {
    if (size < 1) return core::New("invalid batch size value");
    o.batchSize = size;
    return {};
  };
}
Option WithWorkerPoolSize(int size) {
  return [size](loadOptions& o) -> core::Error {
    if (static_cast<unsigned>(size) > 256) return core::New("invalid worker pool size");
    o.workerPoolSize = size;
    return {};
  };
}
Option WithCoordinators(std::vector<int> ids) {
  return [ids = std::move(ids)](loadOptions& o) -> core::Error {
    o.coordinators = std::set<int>(ids.begin(), ids.end());
    return {};
  };
}
Option WithRejectFile(std::string path) {
  return [path = std::move(path)](loadOptions& o) -> core::Error { o.rejectFile = path; return {}; };
}
Option WithDestinationFields(std::vector<std::string> fields) {
  return [fields = std::move(fields)](loadOptions& o) -> core::Error { o.destinationFields = fields; return {}; };
}

std::string MakeQuery(const std::string& resolvedTable, const loadOptions& o) {
  std::string sql = "COPY " + resolvedTable;
  if (!o.destinationFields.empty()) sql += "(" + QuoteFieldList(o.destinationFields) + ")";
  sql += " FROM STDIN WITH (format " + o.format + ", delimiter '" + LiteralBody(o.delimiter);
  if (!o.nullMarker.empty()) sql += "', NULL '" + LiteralBody(o.nullMarker);
  if (o.format == "csv") sql += "', quote '" + LiteralBody(o.quote) + "', escape '" + LiteralBody(o.escape);
  sql += "')";
  return sql;
}

processStat::processStat(int size, std::string t)
    : begin(std::chrono::steady_clock::now()), batchSize(size), table(std::move(t)) {}

std::string processStat::Status() {
  int64_t failed = failedBatch.load(), batches = totalBatch.load(), fetchers = activeFetchers.load();
  int64_t loaded = totalLoaded.load(), bytes = loadedBytes.load();
  core::Duration elapsed = core::Duration(std::chrono::steady_clock::now() - begin).Round(core::Millisecond);
  auto span = (elapsed - prevTime).Seconds();
  // No time since the last status: the last rate stands for the moment.
  int64_t speed = span > 0 ? static_cast<int64_t>(static_cast<double>(loaded - prevLoaded) / span) : 0;
  prevTime = elapsed;
  prevLoaded = loaded;
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  double mbps = elapsed.Seconds() > 0 ? mb / elapsed.Seconds() : 0;
  return fmt::format(
      "loading table {} batch_size={} workers={} errors={} batches={} time={} total_loaded={}rec speed={}rec/s "
      "loaded={:.1f}MB rate={:.1f}MB/s",
      table, batchSize, fetchers, failed, batches, elapsed.String(), loaded, speed, mb, mbps);
}

core::Result<std::unique_ptr<Loader>> Loader::New(ClusterStorePtr cluster, pg::connect::ConnectorPtr connector) {
  if (!cluster) return core::Fail(core::New("invalid cluster"));
  if (!connector) return core::Fail(core::New("invalid connector"));
  std::unique_ptr<Loader> l(new Loader());
  l->log_ = logger::silent::New();
  l->cluster_ = std::move(cluster);
  l->connector_ = std::move(connector);
  return l;
}

Loader& Loader::WithLogger(logger::LoggerPtr log) {
  if (log) log_ = std::move(log);
  return *this;
}
Loader& Loader::FromSchema() {
  fromSchema_ = true;
  return *this;
}
Loader& Loader::WithProgressOutput(int fd) {
  progressFd_ = fd;
  return *this;
}
Loader& Loader::WithRetryInterval(core::Duration d) {
  retry_ = d;
  return *this;
}

core::Result<bool> Loader::CheckTableIsLocal(const core::Context& ctx, pg::connect::Connect& conn,
                                             logger::Logger& log, const std::string& table) {
  if (table.empty()) {
    log.Error("empty table name");
    return core::Fail(core::New("invalid table name"));
  }
  int64_t count = 0;
  auto err = conn.Get(ctx, count,
                      "SELECT COUNT(DISTINCT c.oid) FROM pg_catalog.pg_class c WHERE c.oid = $1::regclass AND c.oid IN ("
                      "SELECT g.relid FROM korvane.global_tables g UNION SELECT s.rel FROM korvane.sharded_tables s)",
                      {table});
  if (err) {
    auto wrapped = core::Errorw(err, "check table is local error: {}", err);
    log.Errorf("{}", wrapped);
    return core::Fail(wrapped);
  }
  return count == 0;
}

// The table resolved by the server, as schema and name quoted for SQL.
core::Result<std::string> Loader::checkTable(const core::Context& ctx, const RepGroup& rg, const ClusterData& data,
                                             const std::string& table) {
  auto conn = cluster_->GetConnection(ctx, rg, data);
  if (!conn) {
    auto err = core::Errorw(conn.error(), "connect to {} error: {}", rg.MarloName, conn.error());
    log_->Errorf("{}", err);
    return core::Fail(err);
  }
  auto rows = (*conn)->Query(ctx,
                             "SELECT n.nspname::text, c.relname::text FROM pg_catalog.pg_class c JOIN "
                             "pg_catalog.pg_namespace n on n.oid = c.relnamespace WHERE c.oid = $1::regclass",
                             {table});
  if (!rows) {
    (*conn)->Close(ctx);
    auto err = core::Errorw(rows.error(), "check destination table error: {}", rows.error());
    log_->Errorf("{}", err);
    return core::Fail(err);
  }
  std::string schema, name;
  int n = 0;
  core::Error scanErr;
  while ((*rows)->Next()) {
    if (n++ == 0) scanErr = (*rows)->Scan(schema, name);
  }
  auto rowsErr = (*rows)->Err();
  (*rows)->Close();
  (*conn)->Close(ctx);
  if (!scanErr) scanErr = rowsErr;
  if (scanErr) {
    auto err = core::Errorw(scanErr, "check destination table error: {}", scanErr);
    log_->Errorf("{}", err);
    return core::Fail(err);
  }
  if (n != 1) {
    log_->Errorf("sharded table {} not found", table);
    return core::Fail(core::New("invalid table name"));
  }
  return QuoteIdentifier(schema) + "." + QuoteIdentifier(name);
}

// The check of one group; what is to be logged of a failure goes to line
// (the caller logs the first failure only).
core::Error Loader::checkLocal(const core::Context& ctx, const RepGroup& rg, const ClusterData& data,
                               const std::string& table, std::string& line) {
  auto conn = cluster_->GetConnection(ctx, rg, data);
  if (!conn) {
    auto err = core::Errorw(conn.error(), "connect to {} error: {}", rg.MarloName, conn.error());
    line = err.Text();
    return err;
  }
  auto local = CheckTableIsLocal(ctx, **conn, *log_, table);
  if (!local) {
    (*conn)->Close(ctx);
    line = fmt::format("check table is local error: {}", local.error());
    return local.error();
  }
  if (*local) {
    (*conn)->Close(ctx);
    auto err = core::Errorf("loading data to local table {}", table);
    line = err.Text();
    return err;
  }
  auto err = marks::Prepare(ctx, **conn);
  (*conn)->Close(ctx);
  if (err) {
    err = core::Errorw(err, "prepare the batch marks on {} error: {}", rg.MarloName, err);
    line = err.Text();
  }
  return err;
}

// Every group checked at once; the first failure in the groups' order is
// logged and returned.
core::Error Loader::checkGroups(const core::Context& ctx, const std::vector<std::pair<int, RepGroup>>& groups,
                                const ClusterData& data, const std::string& table) {
  std::vector<core::Error> errs(groups.size());
  std::vector<std::string> lines(groups.size());
  {
    core::TaskGroup checks(ctx);
    for (size_t i = 0; i < groups.size(); ++i)
      checks.Go([&, i](const core::Context& c) {
        errs[i] = checkLocal(c, groups[i].second, data, table, lines[i]);
        return core::Error();
      });
    checks.Wait();
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!errs[i]) continue;
    log_->Errorf("{}", lines[i]);
    return errs[i];
  }
  return {};
}

// The marks of the load are of no use once its workers have ended.
void Loader::clearMarks(const core::Context& ctx, const std::map<int, std::string>& groups, const std::string& load) {
  // Also after a cancel, for a short while.
  auto [cctx, cancel] = core::Detached(ctx, core::Second * 10);
  {
    core::TaskGroup clears(cctx);
    for (const auto& [id, connstr] : groups)
      clears.Go([&, id = id, connstr = connstr](const core::Context& c) {
        auto conn = connector_->Connect(c, connstr);
        core::Error err = conn ? marks::Clear(c, **conn, load) : conn.error();
        if (conn) {
          if (err) (*conn)->Close(c);
          else (*conn)->Release();
        }
        if (err) log_->Warnw("failed to remove the batch marks", "group", id, "error", err);
        return core::Error();
      });
    clears.Wait();
  }
  cancel();
}

core::Error Loader::Load(const core::Context& ctx, DataReader* reader, const std::string& table,
                         const std::vector<Option>& options) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd spanEnd(span);
  summary_ = Summary{};
  if (!reader) return span->SetError(core::New("invalid data reader"));

  auto data = cluster_->GetClusterData(sctx);
  if (!data) {
    log_->Errorf("get cluster data error: {}", data.error());
    return span->SetError(data.error());
  }
  auto rgs = cluster_->GetRepGroups(sctx);
  if (!rgs) {
    log_->Errorf("get replication groups error: {}", rgs.error());
    return span->SetError(rgs.error());
  }
  if (rgs->empty()) {
    auto err = core::New("cannot load data when no repgroups defined");
    log_->Errorf("{}", err);
    return span->SetError(err);
  }
  if (!fromSchema_) {
    for (const auto& [id, rg] : *rgs) log_->Debugf("found replication group {} ({})", id, rg.MarloName);
  }

  // Options.
  if (table.empty()) return span->SetError(core::New("invalid table name"));
  loadOptions o;
  o.table = table;
  if (auto err = WithWorkerPoolSize(static_cast<int>(rgs->size()))(o)) return span->SetError(err);
  for (const auto& opt : options) {
    if (auto err = opt(o)) return span->SetError(err);
  }
  if (o.delimiter.empty()) o.delimiter = o.format == "text" ? "\t" : ",";

  for (int id : o.coordinators) {
    if (!rgs->contains(id)) {
      auto err = core::Errorf("unknown coordinator with id={}", id);
      log_->Errorf("{}", err);
      return span->SetError(err);
    }
  }
  std::vector<std::pair<int, RepGroup>> selected;
  for (const auto& [id, rg] : *rgs) {
    if (o.coordinators.empty() || o.coordinators.contains(id)) selected.emplace_back(id, rg);
  }

  // Batches go only through the selected groups: those a batch is routed
  // to, and in turn for the others.
  connstrGetter getter;
  for (const auto& [id, rg] : selected) {
    auto cs = cluster_->GetConnstr(sctx, rg, *data);
    if (!cs) {
      auto err = core::Errorw(cs.error(), "make repgroup {} ({}) connstr error: {}", rg.MarloName, id, cs.error());
      log_->Errorf("init getter error: {}", err);
      return span->SetError(err);
    }
    getter.rgMap[id] = *cs;
    getter.rgIndex[id] = getter.rgList.size();
    getter.rgList.push_back(id);
  }

  auto resolved = checkTable(sctx, selected.front().second, *data, table);
  if (!resolved) return span->SetError(resolved.error());
  if (auto err = checkGroups(sctx, selected, *data, *resolved)) return span->SetError(err);
  if (o.workerPoolSize == 0) o.workerPoolSize = static_cast<int>(selected.size());

  std::vector<reject::Option> rejectOptions{reject::WithLogger(log_)};
  if (!o.rejectFile.empty()) rejectOptions.push_back(reject::WithOutputFile(o.rejectFile));
  auto rejects = reject::Writer::New(rejectOptions);
  if (!rejects) return span->SetError(rejects.error());

  processStat stat(o.batchSize, table);
  auto progress = spinner::New([&stat] { return stat.Status(); }, {}, spinner::NewOptions().WithOutput(progressFd_));

  if (o.workerPoolSize == 1) log_->Debug("start 1 loader worker");
  else log_->Debugf("start {} loader workers", o.workerPoolSize);
  // Two batches waiting for each worker of a group, at least two a group.
  const size_t queued = 2 * std::max<size_t>(1, static_cast<size_t>(o.workerPoolSize) / selected.size());
  std::vector<core::Channel<BatchPtr>> queues;
  for (size_t i = 0; i < selected.size(); ++i) queues.emplace_back(queued);
  workerData w{&getter, &stat, rejects->get(), log_, connector_, std::move(queues), retry_, util::uuid::New().String()};
  core::Error readErr;
  core::Error result;
  {
    core::TaskGroup workers(sctx);
    for (int i = 0; i < o.workerPoolSize; ++i) {
      stat.activeFetchers.fetch_add(1);
      workers.Go([&w, own = static_cast<size_t>(i) % selected.size()](const core::Context& c) {
        worker(c, w, own);
        return core::Error();
      });
    }
    log_->Debug("generate load query");
    auto query = MakeQuery(*resolved, o);

    for (;;) {
      auto b = reader->NextBatch(sctx);
      if (!b) {
        readErr = b.error();
        break;
      }
      (*b)->Query = query;
      const size_t q = getter.rgIndex.at(getter.Pick((*b)->RepGroupID));
      if (auto err = w.queues[q].Send(sctx, *b)) {
        readErr = sctx.Err() ? sctx.Err() : err;
        break;
      }
    }
    for (auto& q : w.queues) q.Close();
    workers.Wait();
  }
  clearMarks(sctx, getter.rgMap, w.load);
  // Cancelled: the reader stops too, so its thread is joined here.
  if (sctx.Done()) {
    reader->Close(sctx);
    log_->Errorf("{}", sctx.Err());
    result = sctx.Err();
  } else if (readErr != ErrEndOfInput) {
    result = readErr;
  } else if (stat.failedBatch.load() > 0) {
    result = ErrNotAllBatches;
  }
  progress->Stop();
  (*rejects)->Close();

  summary_.rowsLoaded = stat.totalLoaded.load();
  summary_.rowsRejected = stat.failedRows.load();
  summary_.batchesLoaded = stat.totalBatch.load();
  summary_.batchesRejected = stat.failedBatch.load();
  summary_.bytesLoaded = stat.loadedBytes.load();
  summary_.elapsed = core::Duration(std::chrono::steady_clock::now() - stat.begin).Round(core::Millisecond);
  if (result) return span->SetError(result);
  return {};
}

}  // namespace vvz::loader
