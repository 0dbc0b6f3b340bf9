/*
 * Loads rows into a cluster table from a file, stdin or another PostgreSQL table, or runs a whole
 * migration from a schema file. Two maps filled in the constructor choose the parts by flag value:
 * decoders_ by format and builders_ by source type. clusterWork builds the decoder first, since
 * the reader takes it over, then hands the reader to the loader engine together with a connection
 * pool. The flag fields are shared state: the factories read them when called, and the postgres
 * one also fills in defaults that the later load call uses.
 */
#include "cmd/vivevezazo/cmd/load.h"

#include <charconv>
#include <cstdio>

#include "cmd/cluster_work.h"
#include "internal/docgen/docgen.h"
#include "internal/loader/decoder/parser/parser.h"
#include "internal/loader/hash/hash.h"
#include "internal/loader/loader.h"
#include "internal/loader/reader/file/reader.h"
#include "internal/loader/reader/postgres/reader.h"
#include "internal/loader/schema/loader.h"
#include "internal/loader/store.h"
#include "internal/pg/connect/conn.h"
#include "internal/pg/connect/pool.h"
#include "internal/terminal/terminal.h"

namespace vvz::cmd::vivevezazo::cmd {

namespace {

constexpr const char* kShort = "Load data to table from the specified data source (file, stdin or postgres table)";
constexpr const char* kLong =
    "Data is loaded in batches. Each batch is splitted in parts, which are sent to worker threads. Workers "
    "concurrently load data to a table.";

// A raw string, so the backslashes and quotes of the shell examples stand as typed; the text ends
// only at the closing delimiter with "md" in it.
constexpr const char* kExample = R"md(Load a tab-separated file with 8 parallel workers:

```
$ vivevezazo load --source file --format text -j 8 -f data.tsv -t public.items
```

Load a table of another PostgreSQL database:

```
$ vivevezazo load --source postgres --source-connstr "host=src dbname=shop user=reader" \
    --source-table public.items -t public.items
```

`-j` sets the number of parallel workers; it defaults to the number of replication groups.

Send each batch straight to the group holding its rows' partitions (text input; one
`--distributed-keys` per key, position from 0 and type):

```
$ vivevezazo load -f data.tsv -t public.items --distributed-keys 0:int8 --distributed-keys 2:text
```

Migrate schemas and data of another PostgreSQL database as a migration file describes:

```
$ vivevezazo load --schema migrate.yml
```

```yaml
version: "1.0"
migrate:
  connstr: "host=src dbname=shop user=reader"
  jobs: 4
  batch: 1000
  options: [create_schema, create_table, create_index, create_foreign_key, create_sequence]
  schemas:
    - name: public
      all: true
      tables:
        - name: orders
          type: sharded
          partitions: 16
          distributedby: customer_id
        - name: order_lines
          type: sharded
          distributedby: customer_id
          colocatewith: public.orders
```
)md";

}  // namespace

// The factories and the run callback hold a bare this, so the object must stay at its address and
// outlive any run of the command. They are only stored here: the flags have no parsed values yet,
// and each lambda reads the fields when it is called.
CommandLoad::CommandLoad(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      connector_(settings->Connector),
      srcCommand_(::vvz::cmd::NewCommand("load", kShort)) {
  builders_["file"] = [this](const core::Context& ctx, std::shared_ptr<loader::reader::Decoder> d)
      -> core::Result<std::unique_ptr<LoaderDataReader>> {
    // Stdin has to be asked for with "-f -"; leaving the flag out is an error, not a request for
    // stdin.
    if (datafile.empty()) return core::Fail(core::New("source file not set"));
    auto r = loader::reader::file::Reader::New(ctx, datafile, std::move(d), {loader::reader::file::WithLogger(log_)});
    if (!r) return core::Fail(r.error());
    return std::unique_ptr<LoaderDataReader>(std::move(*r));
  };
  builders_["postgres"] = [this](const core::Context& ctx, std::shared_ptr<loader::reader::Decoder> d)
      -> core::Result<std::unique_ptr<LoaderDataReader>> {
    namespace pr = loader::reader::postgres;
    // The source table defaults to the destination's name: "--source postgres -t public.items"
    // reads public.items on the source server.
    if (sourceTable.empty()) sourceTable = table;
    // The default is written back to the field, not kept local, because clusterWork later passes
    // the same field to the engine. The reader and the engine thus agree on the separator: a tab
    // for text, a comma for csv.
    if (delimiter.empty()) delimiter = dataFormat == "text" ? "\t" : ",";
    auto r = pr::Reader::New(ctx, sourceConnect, sourceTable, std::move(d),
                             {pr::WithLogger(log_), pr::WithDelimiter(delimiter), pr::WithNullMarker(nullMarker),
                              pr::WithEscape(escape), pr::WithQuote(quote), pr::WithFormat(dataFormat),
                              pr::WithFields(sourceFields)});
    if (!r) return core::Fail(r.error());
    return std::unique_ptr<LoaderDataReader>(std::move(*r));
  };
  // Quote and escape are not passed on here, as they matter only to csv. The optimizer may be
  // null, which means that no distributed keys are in use or that the optimizer could not be
  // built.
  decoders_["text"] = [this](const core::Context&, loader::decoder::generic::OptimizerPtr opt)
      -> core::Result<std::shared_ptr<loader::reader::Decoder>> {
    // Zero and negative sizes are refused before the decoder is made; 1 is the smallest batch
    // accepted.
    if (batchSize < 1) return core::Fail(core::New("invalid batch size"));
    auto d = loader::decoder::parser::DecoderText::New(std::move(opt), batchSize);
    if (!d) return core::Fail(d.error());
    return std::shared_ptr<loader::reader::Decoder>(std::move(*d));
  };
  // For this format makeOptimizer gives a null optimizer, whatever keys were set.
  decoders_["csv"] = [this](const core::Context&, loader::decoder::generic::OptimizerPtr opt)
      -> core::Result<std::shared_ptr<loader::reader::Decoder>> {
    if (batchSize < 1) return core::Fail(core::New("invalid batch size"));
    auto d = loader::decoder::parser::DecoderCsv::New(std::move(opt), batchSize, quote, escape);
    if (!d) return core::Fail(d.error());
    return std::shared_ptr<loader::reader::Decoder>(std::move(*d));
  };

  auto& c = *srcCommand_;
  c.footer(kLong);
  c.add_option("-f,--file", datafile,
               "Input file (plain text or gzipped). Use '-' instead of filename to load data from stdin");
  c.add_option("-F,--format", dataFormat, "Format - text or csv")->capture_default_str();
  c.add_option("-t,--table", table, "Table to load data to (format schema.table)");
  // Each use of the flag takes exactly one value, and repeated uses add up instead of replacing
  // each other. The same three settings are used for --source-fields and --distributed-keys.
  c.add_option("--destination-fields", destFields, "Comma-separated list of destination table fields")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  c.add_option("-D,--delimiter", delimiter,
               "The character that separates columns within each row (line) of the file (default tab for text "
               "format, ',' for CSV)");
  c.add_option("--null_marker", nullMarker,
               "The string that represents a null value. The default is \\N (backslash-N) in text format, and an "
               "unquoted empty string in CSV format.");
  c.add_option("-q,--quote", quote, "The quoting character to be used when a data value is quoted (only for csv)")
      ->capture_default_str();
  c.add_option("-e,--escape", escape,
               "The character that should appear before a data character that matches the QUOTE value (only for "
               "csv)")
      ->capture_default_str();
  c.add_option("-j,--jobs", jobs,
               "Use this many parallel jobs to load data (0 means number of repgroups or length of coordinators list "
               "if it's specified)")
      ->capture_default_str();
  c.add_option("-b,--batch-size", batchSize, "Batch size to load data")->capture_default_str();
  // Here one value is split at the commas: "--coordinators 1,3" gives the two groups 1 and 3.
  c.add_option("--coordinators", coordinators,
               "Load data only through specific coordinators (comma-separated list of replication group numbers, "
               "empty string means no restrictions)")
      ->delimiter(',');
  c.add_option("--reject-file", rejectFile, "Save rejected data batches to this file if set");
  c.add_option("--source", sourceType, "Data source type - file or postgres (default file)");
  c.add_option("--source-fields", sourceFields, "Comma-separated list of source table fields")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  c.add_option("--source-table", sourceTable, "Data source table (format schema.table");
  c.add_option("--source-connstr", sourceConnect, "Source database connect string");
  c.add_option("--schema", schemaFile, "Load data schema file");
  c.add_option("--distributed-keys", distributedKeys,
               "distributed keys to optimize load process. array like field_number:udt_type,...")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(cli::MultiOptionPolicy::TakeAll);
  docgen::SetFlagValueName(srcCommand_.get(), "table", "schema.table");
  docgen::SetFlagValueName(srcCommand_.get(), "source-table", "schema.table");
  docgen::SetFlagValueName(srcCommand_.get(), "destination-fields", "field_list");
  docgen::SetFlagValueName(srcCommand_.get(), "source-fields", "field_list");
  docgen::SetFlagValueName(srcCommand_.get(), "source", "file|postgres");
  docgen::SetFlagValueName(srcCommand_.get(), "source-connstr", "connstr");
  docgen::SetFlagValueName(srcCommand_.get(), "distributed-keys", "list");
  docgen::SetFlagValueName(srcCommand_.get(), "schema", "file");
  docgen::AddCommandExample(srcCommand_.get(), "Data loader", kExample);
  // All the real work happens inside ClusterWork, which supplies the context and the cluster store
  // that clusterWork needs.
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return clusterWork(c, s);
    });
  });
}

// Turns each "position:type" item into a position and a hash function, in the order the flags were
// given. For "0:int8" and "2:text" the result is position 0 with the int8 function, then position
// 2 with the text one. The first bad item stops the decoding; its error is logged and returned,
// and no partial list comes back. The method changes no state, so it can be called repeatedly as a
// plain check.
core::Result<std::vector<loader::optimizer::KeyField>> CommandLoad::decodeDistributedKeys() const {
  std::vector<loader::optimizer::KeyField> keys;
  for (const auto& item : distributedKeys) {
    // The split is at the first colon, so anything after it, further colons included, belongs to
    // the type name.
    auto colon = item.find(':');
    if (colon == std::string::npos) {
      auto err = core::Errorf("invalid distributed key: {} (expected position:type)", item);
      log_->Errorf("{}", err);
      return core::Fail(err);
    }
    std::string pos = item.substr(0, colon), type = item.substr(colon + 1);
    int position = 0;
    // from_chars skips no spaces and takes no plus sign, so " 1" and "+1" fail. Comparing the end
    // pointer refuses trailing characters: "1x" parses as 1 but stops before the x. A number too
    // large for int is reported through ec.
    auto r = std::from_chars(pos.data(), pos.data() + pos.size(), position);
    if (pos.empty() || r.ec != std::errc() || r.ptr != pos.data() + pos.size()) {
      auto err = core::Errorf("invalid distributed key position: {}", pos);
      log_->Errorf("{}", err);
      return core::Fail(err);
    }
    // A minus sign is valid for from_chars, so "-1" gets through the parsing and has to be caught
    // by its value.
    if (position < 0) {
      auto err = core::Errorf("invalid distributed key position: {} (counted from 0)", pos);
      log_->Errorf("{}", err);
      return core::Fail(err);
    }
    // The type name is looked up as typed; a null result means there is no hash function for it,
    // and rows could not be matched to partitions by that key.
    auto f = loader::hash::FindHashFunc(type);
    if (!f) {
      auto err = core::Errorf("unsupported distributed key type: {}", type);
      log_->Errorf("{}", err);
      return core::Fail(err);
    }
    keys.push_back({position, f});
  }
  return keys;
}

// Three outcomes must be kept apart. A null optimizer with no error means loading goes on without
// one, an error means the keys themselves are bad, and otherwise the optimizer is ready. Bad keys
// are the user's mistake and stop the command, while a failure to build the optimizer costs only
// the shortcut.
core::Result<loader::decoder::generic::OptimizerPtr> CommandLoad::makeOptimizer(
    const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  if (dataFormat != "text" || distributedKeys.empty()) return loader::decoder::generic::OptimizerPtr();
  auto keys = decodeDistributedKeys();
  if (!keys) return core::Fail(keys.error());
  auto builder = loader::optimizer::OptimizerBuilder::New(ctx, pg::connect::NewConnector(log_),
                                                          loader::FromClusterStore(store), log_);
  // Logged but not returned: the optimizer only speeds the load up, so the load continues without
  // it. A failed Build below is treated the same way.
  if (!builder) {
    log_->Errorf("{}", builder.error());
    return loader::decoder::generic::OptimizerPtr();
  }
  auto opt = (*builder)->Build(ctx, table, std::move(*keys));
  if (!opt) {
    log_->Errorf("{}", opt.error());
    return loader::decoder::generic::OptimizerPtr();
  }
  return loader::decoder::generic::OptimizerPtr(std::move(*opt));
}

// The format is looked up before the optimizer is made, so an unknown format fails without the
// optimizer's work on the cluster.
core::Result<std::shared_ptr<loader::reader::Decoder>> CommandLoad::makeDecoder(
    const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto it = decoders_.find(dataFormat);
  if (it == decoders_.end()) return core::Fail(core::Errorf("invalid format {}", dataFormat));
  auto opt = makeOptimizer(ctx, store);
  if (!opt) return core::Fail(opt.error());
  return it->second(ctx, *opt);
}

core::Result<std::unique_ptr<LoaderDataReader>> CommandLoad::makeDataReader(
    const core::Context& ctx, std::shared_ptr<loader::reader::Decoder> decoder) {
  // The decoded keys are dropped, as only the check matters here. It also covers csv input, for
  // which makeOptimizer returns before it looks at the keys.
  if (!distributedKeys.empty()) {
    auto keys = decodeDistributedKeys();
    if (!keys) return core::Fail(keys.error());
  }
  auto it = builders_.find(sourceType);
  if (it == builders_.end()) return core::Fail(core::New("invalid data source type"));
  // The decoder moves into the reader, which uses it from here on; the caller should not feed the
  // same decoder to a second reader.
  return it->second(ctx, std::move(decoder));
}

// Runs the migration described by schemaFile with its own pool. No decoder, reader or engine from
// the flag-driven path takes part.
core::Error CommandLoad::execSchema(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  auto pool = pg::connect::Pool::New(connector_);
  struct ClosePool {
    std::shared_ptr<pg::connect::Pool> p;
    const core::Context& ctx;
    ~ClosePool() { p->Close(ctx); }
  } closePool{pool, ctx};
  auto migration = loader::schema::NewLoader(ctx, loader::FromClusterStore(store), schemaFile, pool,
                                             {loader::schema::WithLogger(log_)});
  if (!migration) return migration.error();
  // Locals are destroyed in reverse order, so this guard, declared last, closes the migration
  // while the pool it was given is still open. Declaring it before the pool guard would turn that
  // order round.
  struct CloseMigration {
    loader::schema::Loader* m;
    const core::Context& ctx;
    ~CloseMigration() { m->Close(ctx); }
  } closeMigration{migration->get(), ctx};
  if (auto err = (*migration)->Run(ctx)) return core::Errorw(err, "data loading failed: {}", err);
  log_->Info("data loading completed successfully");
  return {};
}

core::Error CommandLoad::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store) {
  // A migration file: every other flag is ignored.
  if (!schemaFile.empty()) return execSchema(ctx, store);
  // Bad keys are refused before anything is read.
  if (!distributedKeys.empty()) {
    // With csv the keys would otherwise go unused, yet they are still checked: "-F csv
    // --distributed-keys x:int8" fails here, before a decoder or reader exists.
    if (auto keys = decodeDistributedKeys(); !keys)
      return core::Errorw(keys.error(), "create data reader error: {}", keys.error());
  }
  auto decoder = makeDecoder(ctx, store);
  if (!decoder) return core::Errorw(decoder.error(), "create decoder error: {}", decoder.error());
  // Must come before the load call below, because the postgres factory may fill in the delimiter
  // that the call passes on.
  auto reader = makeDataReader(ctx, *decoder);
  if (!reader) return core::Errorw(reader.error(), "create data reader error: {}", reader.error());
  // Every way out stops the reading thread and waits for it.
  struct CloseReader {
    // A borrowed pointer: the reader stays owned by the result above, which is declared earlier
    // and so outlives this guard.
    LoaderDataReader* r;
    const core::Context& ctx;
    ~CloseReader() { r->Close(ctx); }
  } closeReader{reader->get(), ctx};

  auto pool = pg::connect::Pool::New(connector_);
  // Declared after the reader's guard, so on the way out the pool is closed first and the reader
  // second. The engine, declared later still, is gone before either.
  struct ClosePool {
    std::shared_ptr<pg::connect::Pool> p;
    const core::Context& ctx;
    ~ClosePool() { p->Close(ctx); }
  } closePool{pool, ctx};

  auto engine = loader::Loader::New(loader::FromClusterStore(store), pool);
  if (!engine) return core::Errorw(engine.error(), "failed to create loader: {}", engine.error());
  (*engine)->WithLogger(log_);
  // Zero is valid and leaves the number of workers to the engine; only negative values are
  // refused. The reader is already open at this point, and its guard closes it on this return.
  if (jobs < 0) return core::New("invalid parallel jobs number");

  // The error is held back, not returned at once, so that the row counts can be printed for a
  // failed load too.
  auto err = (*engine)->Load(ctx, reader->get(), table,
                             {loader::WithFormat(dataFormat), loader::WithDelimiter(delimiter),
                              loader::WithNullMarker(nullMarker), loader::WithEscape(escape),
                              loader::WithQuote(quote), loader::WithWorkerPoolSize(jobs),
                              loader::WithCoordinators(coordinators), loader::WithRejectFile(rejectFile),
                              loader::WithBatchSize(batchSize), loader::WithDestinationFields(destFields)});
  const auto& s = (*engine)->LastSummary();
  // In a script a run that touched no rows prints nothing, while on a terminal the line always
  // appears. A load that fails after 2000 rows still reports them, so the user knows that part of
  // the data may be in the table.
  if (terminal::IsTerminal() || s.rowsLoaded > 0 || s.rowsRejected > 0) {
    std::printf("rows loaded: %lld, rows rejected: %lld, time: %s\n", static_cast<long long>(s.rowsLoaded),
                static_cast<long long>(s.rowsRejected), s.elapsed.String().c_str());
    // Piped output is buffered in blocks, so without the flush this line could come out after the
    // log messages that follow.
    std::fflush(stdout);
  }
  if (err) return core::Errorw(err, "data loading failed: {}", err);
  log_->Info("data loading completed successfully");
  return {};
}

std::shared_ptr<CommandLoad> NewCommandLoad(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandLoad>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
