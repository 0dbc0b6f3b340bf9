#pragma once
// "load": rows into one sharded or global table of the cluster, from a
// text or CSV file (plain or gzip), standard input, or a table, view or
// query of another PostgreSQL database; or, with --schema, schemas and data
// of a source database as a migration file describes.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/settings.h"
#include "internal/cluster/store.h"
#include "internal/loader/batch.h"
#include "internal/loader/decoder/generic/decoder.h"
#include "internal/loader/optimizer/optimizer.h"
#include "internal/loader/reader/decoder.h"

namespace vvz::cmd::vivevezazo::cmd {

using LoaderDataReader = loader::DataReader;
using LoaderDataReaderBuilder = std::function<core::Result<std::unique_ptr<LoaderDataReader>>(
    const core::Context& ctx, std::shared_ptr<loader::reader::Decoder> decoder)>;
using DecoderBuilder = std::function<core::Result<std::shared_ptr<loader::reader::Decoder>>(
    const core::Context& ctx, loader::decoder::generic::OptimizerPtr optimizer)>;

class CommandLoad final : public ::vvz::cmd::CommandObject {
 public:
  explicit CommandLoad(::vvz::cmd::CommonSettings* settings);
  ::vvz::cmd::CommandPtr Command() const override { return srcCommand_; }

  core::Error clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store);
  // The migration that the file named by --schema describes.
  core::Error execSchema(const core::Context& ctx, const cluster::ClusterStorePtr& store);

  core::Result<std::shared_ptr<loader::reader::Decoder>> makeDecoder(const core::Context& ctx,
                                                                     const cluster::ClusterStorePtr& store);
  core::Result<std::unique_ptr<LoaderDataReader>> makeDataReader(const core::Context& ctx,
                                                                 std::shared_ptr<loader::reader::Decoder> decoder);
  core::Result<std::vector<loader::optimizer::KeyField>> decodeDistributedKeys() const;

  std::string datafile, table, dataFormat = "text", delimiter, nullMarker, escape = "\"", quote = "\"";
  int jobs = 0, batchSize = 1000;
  std::vector<int> coordinators;
  std::string rejectFile;
  std::vector<std::string> destFields;
  std::string sourceType = "file";
  std::vector<std::string> sourceFields;
  std::string sourceConnect, sourceTable, schemaFile;
  std::vector<std::string> distributedKeys;

 private:
  core::Result<loader::decoder::generic::OptimizerPtr> makeOptimizer(const core::Context& ctx,
                                                                     const cluster::ClusterStorePtr& store);

  entities::store::ClusterStoreConnInfo* cfg_;
  logger::LoggerPtr log_;
  pg::connect::ConnectorPtr connector_;
  std::shared_ptr<::vvz::cmd::Command> srcCommand_;
  std::map<std::string, LoaderDataReaderBuilder> builders_;
  std::map<std::string, DecoderBuilder> decoders_;
};

std::shared_ptr<CommandLoad> NewCommandLoad(::vvz::cmd::CommonSettings* settings);

}  // namespace vvz::cmd::vivevezazo::cmd
