// The migration's run: the cluster prepared step by step, every table
// loaded from the source, then indexes, foreign keys and rights.

#include "internal/loader/decoder/parser/parser.h"
#include "internal/loader/loader.h"
#include "internal/loader/schema/loader.h"
#include "internal/logger/silent/silent.h"

namespace vvz::loader::schema {

// Goes through the migration in a fixed order and stops at the first error that no option lets it
// skip. Steps already done are not undone here.
core::Error Loader::Run(const core::Context& ctx) {
  log->Info("get cluster data");
  // A null cluster is turned into an ordinary error result, so it leaves through the check below.
  // After that check the cluster is known to be set and is used without another test.
  auto data = cluster ? cluster->GetClusterData(ctx) : core::Result<ClusterData>(core::Fail(core::New("invalid cluster")));
  if (!data) {
    log->Errorf("get cluster data error: {}", data.error());
    return data.error();
  }
  log->Info("get replication groups");
  auto rgs = cluster->GetRepGroups(ctx);
  if (!rgs) {
    log->Errorf("get replication groups error: {}", rgs.error());
    return rgs.error();
  }
  if (rgs->empty()) return logged(core::New("cannot load data when no repgroups defined"));
  if (auto err = checkLocalTables(ctx, *rgs, *data)) return err;

  for (const auto& [id, rg] : *rgs) log->Debugf("found group {} ({})", id, rg.MarloName);
  // The first group in the container's order is the master. The references point into rgs, which
  // therefore has to outlive them, and the empty check above is what makes begin() usable.
  const auto& [masterID, masterRG] = *rgs->begin();
  masterGroup = masterID;
  log->Debugf("use group {} ({}) as master group", masterID, masterRG.MarloName);
  auto master = makeConnect(ctx, *data, masterRG);
  if (!master) return master.error();
  struct Closer {
    pg::connect::ConnectPtr c;
    const core::Context& ctx;
    ~Closer() { c->Close(ctx); }
  } closer{*master, ctx};

  // The order follows what a table may depend on: it needs its schema, and its columns may use
  // types from an extension or defaults from a sequence.
  if (auto err = prepareDestinationSchemas(ctx, **master)) return err;
  if (auto err = prepareDestinationExtensions(ctx, *data, *rgs)) return err;
  if (auto err = prepareDestinationSequences(ctx, *data, *rgs)) return err;
  // Data and rights go to the tables in all, while indexes and foreign keys are made only for
  // those in created. They come after the load because filling a table without indexes is cheaper,
  // and because rows arrive table by table, so a referenced row may not be there yet.
  std::vector<TableLoad> all, created;
  if (auto err = prepareDestinationTables(ctx, **master, all, created)) return err;
  if (auto err = loadTables(ctx, all)) return err;

  log->Debug("create indexes and constraints");
  if (!created.empty()) {
    if (checkOption("create_index")) {
      if (auto err = createIndexes(ctx, *data, masterRG, created)) return err;
    }
    if (checkOption("create_foreign_key")) {
      if (auto err = createForeignKeys(ctx, **master, created)) return err;
    }
  }
  if (auto err = copyRights(ctx, **master, *data, *rgs, all)) return err;

  // Filled by loadTable under skip_load_errors. The remaining tables, indexes and rights have been
  // handled by now, yet the run still ends in an error so that the caller learns of the incomplete
  // data.
  if (!problemTables.empty()) {
    log->Error("Found problem tables:");
    for (const auto& [table, problem] : problemTables) log->Errorf("{}: {}", table, problem);
    return core::New("some tables has problems");
  }
  return {};
}

core::Error Loader::loadTables(const core::Context& ctx, const std::vector<TableLoad>& all) {
  log->Info("start data load");
  for (const auto& t : all) {
    // No rows are read for a table made from a function, though it stays in the list for indexes
    // and rights.
    if (t.SourceType == kSourceFunction) continue;
    std::string source = t.Name;
    if (!t.Source.empty()) {
      Table tmp;
      tmp.Source = t.Source;
      auto src = tmp.SourceInfo();
      if (!src) return src.error();
      source = pg::MakeFullTableName(src->Schema, src->Name);
    }
    if (auto err = loadTable(ctx, source, t)) return err;
  }
  return {};
}

// Calls itself for each partition of the source, with t unchanged, so the rows of all partitions
// go to the one destination t.Name. A source with partitions is not read itself, or its rows would
// arrive twice.
core::Error Loader::loadTable(const core::Context& ctx, const std::string& source, const TableLoad& t) {
  auto parts = getPartitions(ctx, source);
  if (!parts) {
    log->Errorf("failed to get partitions for table {}: {}", source, parts.error());
    return parts.error();
  }
  if (!parts->empty()) {
    for (const auto& p : *parts) {
      if (auto err = loadTable(ctx, p, t)) {
        log->Errorf("failed to load partition {}: {}", p, err);
        return err;
      }
    }
    return {};
  }

  decoder::generic::OptimizerPtr opt;
  // The optimizer is optional: with no entry for the table, or when Build fails, opt stays null
  // and the load goes on without it.
  if (auto keys = rgOptimizeTable.find(t.Name); keys != rgOptimizeTable.end()) {
    if (auto built = optBuilder->Build(ctx, t.Name, keys->second)) {
      log->Debugf("use optimizer for {}", t.Name);
      opt = *built;
    }
  }
  auto dec = decoder::parser::DecoderText::New(opt, spec.Migrate.BatchSize);
  if (!dec) {
    log->Debugf("error building decoder: {}", dec.error());
    return core::Errorw(dec.error(), "error building decoder: {}", dec.error());
  }
  std::vector<reader::postgres::Option> ropts = {reader::postgres::WithLogger(log), reader::postgres::WithFormat("text"),
                                                 reader::postgres::WithDelimiter("\t")};
  if (connectBuilder) ropts.push_back(reader::postgres::WithConnectBuilder(connectBuilder));
  auto rd = reader::postgres::Reader::New(ctx, spec.Migrate.ConnStr, source,
                                          std::shared_ptr<reader::Decoder>(std::move(*dec)), ropts);
  if (!rd) return rd.error();
  // Declared after rd, so it runs first on return and closes the reader while rd still owns it.
  struct CloseReader {
    reader::postgres::Reader* r;
    const core::Context& ctx;
    ~CloseReader() { r->Close(ctx); }
  } closeReader{rd->get(), ctx};

  log->Infof("load data {} --> {}", source, t.Name);
  core::Error err;
  auto engine = cluster ? loader::Loader::New(cluster, connector)
                        : core::Result<std::unique_ptr<loader::Loader>>(core::Fail(core::New("invalid cluster")));
  if (!engine) {
    log->Errorf("create table loader error: {}", engine.error());
    return core::Errorw(engine.error(), "create table loader error: {}", engine.error());
  }
  (*engine)->WithLogger(log).FromSchema();
  // Format and delimiter must agree with those given to the reader above, since the loader takes
  // in what the reader delivers.
  std::vector<loader::Option> lopts = {loader::WithFormat("text"), loader::WithDelimiter("\t"),
                                       loader::WithBatchSize(spec.Migrate.BatchSize)};
  if (spec.Migrate.Jobs > 0) lopts.push_back(loader::WithWorkerPoolSize(spec.Migrate.Jobs));
  err = (*engine)->Load(ctx, rd->get(), t.Name, lopts);
  if (!err) return {};
  // Only a failed Load can be skipped; errors from partitions, decoder or reader have already
  // returned. The entry is keyed by source, so a failed partition is listed under its own name.
  if (!checkOption("skip_load_errors")) return err;
  log->Errorf("load error: {}", err);
  problemTables[source] = err.Text();
  return {};
}

}  // namespace vvz::loader::schema
