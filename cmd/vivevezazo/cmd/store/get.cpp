/*
 * Fetches one value from the store, by full key or by alias, and prints it or writes it to a file.
 * An alias picks a reader from a table: three readers return a stored document, the other two
 * encode a part of the cluster data. All of them answer with a StoreText, in which empty text
 * means failure, while text together with an error means a raw value that is not JSON. clusterWork
 * judges that pair and passes the text on to printKey.
 */
#include "cmd/vivevezazo/cmd/store/get.h"

#include <functional>
#include <iostream>
#include <map>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/store/keyflags.h"
#include "internal/adapter/os/atomic_write.h"
#include "internal/docgen/docgen.h"
#include "internal/json/indent.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::store {
namespace {

using Reader = std::function<StoreText(const core::Context&, cluster::ClusterStore&)>;

// Leaves the text empty, which is what clusterWork tests to tell a failure from a value it can
// still print.
StoreText Failed(core::Error err) { return {"", std::move(err)}; }

// A main document: its stored text, and nothing when anything went wrong.
StoreText documentText(const core::Context& ctx, cluster::ClusterStore& store, const std::string& key) {
  auto got = getStoreKey(ctx, store, key);
  // getStoreKey may return raw text along with an error. That text is dropped here, so an alias
  // whose document is not valid JSON fails, while the same document asked for with --key is still
  // printed raw.
  if (got.err) return Failed(got.err);
  return got;
}

// Encodes a value already decoded in memory, with one blank a level, whereas stored documents are
// re-indented by getStoreKey with two.
template <class T>
StoreText getStoreDataString(const core::Context& ctx, const T& value) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto text = json::TryEncodeIndent(value, " ");
  if (!text) return Failed(span->SetError(core::Errorw(text.error(), "error marshalling JSON: {}", text.error())));
  return {*text, {}};
}

// Replaces the store's "no data" error by a message a user can understand; other errors pass
// through unchanged. Both getShardData and getSpecData start here.
core::Result<entities::cluster::ClusterData> clusterData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto data = store.GetClusterData(ctx);
  if (!data && core::Is(data.error(), cluster::ErrNoData))
    return core::Fail(core::New("The database cluster is not initialized"));
  return data;
}

StoreText getClusterData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  return documentText(sctx, store, store.CalcKeyName("cluster"));
}

StoreText getTureenData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto key = store.CalcKeyName("tureen");
  span->AddAttrs({{"key", key}});
  return documentText(sctx, store, key);
}

StoreText getRepGroupsData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  const auto key = store.CalcKeyName("repgroups");
  span->AddAttrs({{"key", key}});
  return documentText(sctx, store, key);
}

// The shard template without the configuration UUID, which a later
// "config update" stamps anew.
StoreText getShardData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto data = clusterData(sctx, store);
  if (!data) return Failed(span->SetError(data.error()));
  // A reference, so the edits below change the data that is encoded at the end. They touch only
  // this fetched copy; nothing is written back to the store.
  auto& params = data->Spec.MarloSpec.PGParameters;
  if (params) {
    params->erase("korvane.config_uuid");
    // If the UUID was the only parameter, the whole field is unset rather than left as an empty
    // map.
    if (params->empty()) params.reset();
  }
  return getStoreDataString(sctx, data->Spec.MarloSpec);
}

// Encodes the whole specification as fetched; unlike getShardData, it removes no parameter.
StoreText getSpecData(const core::Context& ctx, cluster::ClusterStore& store) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto data = clusterData(sctx, store);
  if (!data) return Failed(span->SetError(data.error()));
  return getStoreDataString(sctx, data->Spec);
}

// The table is built on the first call and shared afterwards. Names must match exactly, so "Spec"
// is not found. A new alias needs an entry here and a mention in the help text of --alias.
const std::map<std::string, Reader>& Readers() {
  static const std::map<std::string, Reader> readers = {{"cluster", getClusterData},
                                                        {"tureen", getTureenData},
                                                        {"repgroups", getRepGroupsData},
                                                        {"shardspec", getShardData},
                                                        {"spec", getSpecData}};
  return readers;
}

}  // namespace

// Has three outcomes: a failed read or an absent key gives an error without text, valid JSON gives
// indented text without an error, and anything else gives both. For example, a stored value abc
// comes back as the text "abc" with an error, and the caller decides whether to use it.
StoreText getStoreKey(const core::Context& ctx, cluster::ClusterStore& store, const std::string& key) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  auto pair = store.GetStore()->Get(sctx, key);
  if (!pair) return Failed(span->SetError(core::Errorw(pair.error(), "error getting key {:?}: {}", key, pair.error())));
  // A successful read can still hold no pair, so this second test must come before the value is
  // used.
  if (!*pair) return Failed(span->SetError(core::Errorf("nothing to display - value for key {:?} is empty", key)));
  const std::string& stored = (*pair)->Value;
  auto text = json::Indent(stored, "  ");
  if (!text) return {stored, core::Errorw(text.error(), "error unmarshalling json, outputting as raw text: {}", text.error())};
  return {*text, {}};
}

CommandStoreGet::CommandStoreGet(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("get", "Get value of the key in store")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Get value of the key in store. For alias value '-a shardspec' korvane.config_uuid parameter is removed so it "
      "can be safely used with 'korvanectl config update' later";
  srcCommand_->add_option(
      "-k,--key", key,
      "name of the key to retrieve from store. You may use aliases for the common keys - see flag --alias");
  srcCommand_->add_option("-a,--alias", alias,
                          "alias of the key to retrieve from store. You may use aliases for the common keys - tureen, "
                          "cluster, repgroups, shardspec and spec");
  srcCommand_
      ->add_option("-f,--file", file,
                   "name of the file to write value to. Use '-' instead of filename to print data to stdout")
      ->capture_default_str();
  docgen::SetFlagValueName(srcCommand_.get(), "file", "filename");
  srcCommand_->Run([this](const core::Context& ctx) {
    // Must run first: past this check exactly one of key and alias is set, which lets clusterWork
    // choose its route by looking at alias alone.
    CheckKeyFlags(*log_, key, alias);
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
    if (!alias.empty()) span->AddAttrs({{"alias", alias}});
    return span->SetError(::vvz::cmd::ClusterWork(
        sctx, cfg_, log_,
        [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, std::cout); }));
  });
}

core::Error CommandStoreGet::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                         std::ostream& out) const {
  if (!alias.empty()) {
    auto it = Readers().find(alias);
    if (it == Readers().end()) return core::Errorf("no such alias: {}", alias);
    log_->Infof("using alias {}", alias);
    auto got = it->second(ctx, *store);
    // Tests the text and not the error, as the readers leave the text empty whenever they fail.
    if (got.text.empty()) return core::Errorw(got.err, "error getting store key by alias {}: {}", alias, got.err);
    return printKey(ctx, got.text, out);
  }
  auto got = getStoreKey(ctx, *store, key);
  // Only empty text stops the command. A value that is not JSON has both text and an error: the
  // error goes to the debug log, and the raw value is printed as a success.
  if (got.text.empty()) return got.err;
  if (got.err) log_->Debugf("{}", got.err.Text());
  return printKey(ctx, got.text, out);
}

core::Error CommandStoreGet::printKey(const core::Context& ctx, const std::string& text, std::ostream& out) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"filename", file}});
  // Standard output gets a line end after the value; the file route below writes the text exactly
  // as it is.
  if (file == "-") {
    out << text << "\n";
    out.flush();
    return {};
  }
  // Written whole or not at all: the value may hold passwords.
  auto osm = adapter::os::NewManager();
  if (auto err = adapter::os::WriteFileAtomic(*osm, file, 0600, text))
    return span->SetError(core::Errorw(err, "error outputing to file {}: {}", file, err));
  log_->Infof("Successfully wrote value to file {}", file);
  return {};
}

std::shared_ptr<CommandStoreGet> NewCommandStoreGet(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStoreGet>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
