/*
 * Takes a new value from a file or standard input and writes it to one store key inside
 * ClusterWork. The constructor ties the flags to the object's fields and registers a callback;
 * exec reads and checks the data, then clusterWork either looks up a writer by alias or puts the
 * text under the full key. Writers for whole documents store the text as given after a decoding
 * check, while those for a part of the cluster document read it, replace the part and write it all
 * back. The callback holds a bare this, so the object must outlive the run.
 */
#include "cmd/vivevezazo/cmd/store/set.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "cmd/cluster_work.h"
#include "cmd/vivevezazo/cmd/store/keyflags.h"
#include "internal/json/json.h"
#include "internal/json/text.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::store {
namespace {

using Writer = std::function<core::Error(const core::Context&, cluster::ClusterStore&, const std::string&)>;
using entities::cluster::ClusterData;

// Shared by both writer templates, so bad input gives the same message under every alias. The
// error goes in twice: as the wrapped cause and as text.
core::Error unmarshalError(const core::Error& err) {
  return core::Errorw(err, "error unmarshalling provided data to JSON: {}", err);
}

// A main document: checked to decode as T, then written byte for byte.
template <class T>
core::Error putDocument(const core::Context& ctx, cluster::ClusterStore& store, const std::string& name,
                        const std::string& data) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Filled just to prove that the text decodes, then dropped. Storing data instead of an encoding
  // of doc keeps spacing, member order and members that T does not define.
  T doc{};
  if (auto err = json::Decode(data, doc)) return span->SetError(unmarshalError(err));
  // For a cluster named st1 the name "tureen" becomes korvane/st1/data/tureen.
  const auto key = store.CalcKeyName(name);
  span->AddAttrs({{"key", key}});
  return span->SetError(store.GetStore()->Put(sctx, key, data));
}

core::Error setClusterData(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) {
  return putDocument<ClusterData>(ctx, store, "cluster", data);
}
core::Error setTureenData(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) {
  return putDocument<entities::cluster::TureenData>(ctx, store, "tureen", data);
}
// RepGroups wants numbers as member names: {"1":{},"10":{}} is stored, {"one":{}} is refused by
// the decoding check.
core::Error setRepgroupsData(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) {
  return putDocument<entities::cluster::RepGroups>(ctx, store, "repgroups", data);
}

// A part of the cluster document: decoded as T, put in place by apply, and
// the whole document (with the defaults reading filled in) written again.
template <class T>
core::Error putClusterPart(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data,
                           const std::function<void(ClusterData&, T&&)>& apply) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  T part{};
  // Decoding comes before the read, so malformed input ends here without touching the stored
  // document.
  if (auto err = json::Decode(data, part)) return span->SetError(unmarshalError(err));
  // This read and the Put below are two steps, and a write landing between them would be lost.
  // Keep both inside the callback given to ClusterWork, where the metadata lock is held.
  auto current = store.GetClusterData(sctx);
  if (!current) {
    // A part has no document to go into when none is stored, so this case gets its own message and
    // no document is created from the part alone.
    if (core::Is(current.error(), cluster::ErrNoData))
      return span->SetError(core::New("The database cluster is not initialized"));
    return span->SetError(
        core::Errorw(current.error(), "error getting current cluster data to update shard: {}", current.error()));
  }
  // Replaces the member whole, without merging: with work_mem stored and shared_buffers given,
  // just shared_buffers is left. The part is moved from afterwards.
  apply(*current, std::move(part));
  // Encoded in full before the Put, so a failure here leaves the stored document as it was.
  auto text = json::TryEncode(*current);
  if (!text) return span->SetError(core::Errorw(text.error(), "error marshalling cluster data to JSON: {}", text.error()));
  const auto key = store.CalcKeyName("cluster");
  span->AddAttrs({{"key", key}});
  return span->SetError(store.GetStore()->Put(sctx, key, *text));
}

core::Error setShardData(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) {
  return putClusterPart<entities::shard::ShardSpec>(
      ctx, store, data, [](ClusterData& c, entities::shard::ShardSpec&& s) { c.Spec.MarloSpec = std::move(s); });
}
// Wider than setShardData: the given Spec brings its own MarloSpec, so one left out of the input
// is not carried over from the stored document. Members outside Spec, such as FormatVersion, stay.
core::Error setSpecData(const core::Context& ctx, cluster::ClusterStore& store, const std::string& data) {
  return putClusterPart<entities::cluster::ClusterSpec>(
      ctx, store, data, [](ClusterData& c, entities::cluster::ClusterSpec&& s) { c.Spec = std::move(s); });
}

// Built on the first call and shared by later ones, so the iterators from find and end in
// clusterWork belong to the same map. Names match exactly, case included.
const std::map<std::string, Writer>& Writers() {
  static const std::map<std::string, Writer> writers = {{"cluster", setClusterData},
                                                        {"tureen", setTureenData},
                                                        {"repgroups", setRepgroupsData},
                                                        {"shardspec", setShardData},
                                                        {"spec", setSpecData}};
  return writers;
}

}  // namespace

CommandStoreSet::CommandStoreSet(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("set", "Set value of the key in store")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  srcCommand_->add_option(
      "-k,--key", key, "name of the key to set in store. You may use aliases for the common keys - see flag --alias");
  srcCommand_->add_option("-a,--alias", alias,
                          "alias of the key to set in store. You may use aliases for the common keys - tureen, "
                          "cluster, repgroups, shardspec and spec");
  srcCommand_
      ->add_option("-f,--file", file,
                   "name of the file to upload new value from. Use '-' instead of filename to load data from stdin - "
                   "'--file - < test.file")
      ->capture_default_str();
  // The flag check must run first: the later steps test just whether alias is empty, and with
  // neither flag given they would go on with an empty key.
  srcCommand_->Run([this](const core::Context& ctx) {
    CheckKeyFlags(*log_, key, alias);
    return exec(ctx);
  });
}

core::Error CommandStoreSet::exec(const core::Context& ctx) {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"filename", file}, {"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  // The data is read and checked before the store is contacted or the
  // metadata lock taken.
  if (file.empty()) return span->SetError(core::New("invalid file value"));
  auto data = readData(sctx);
  if (!data) return span->SetError(data.error());
  // Stops an empty file, or a pipe that delivered nothing, from replacing the value with an empty
  // one.
  if (data->empty()) return span->SetError(core::New("empty value: add some data to the input file"));
  if (!alias.empty()) span->AddAttrs({{"alias", alias}});
  // The callback holds data by reference, which is sound as long as ClusterWork runs it before
  // returning.
  return span->SetError(::vvz::cmd::ClusterWork(
      sctx, cfg_, log_,
      [this, &data](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, *data); }));
}

core::Result<std::string> CommandStoreSet::readData(const core::Context& ctx) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  std::stringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad())
      return core::Fail(span->SetError(core::Errorf("failed to read from stdin: {}", std::strerror(errno))));
    return text.str();
  }
  span->AddAttrs({{"filename", file}});
  std::ifstream in(file, std::ios::binary);
  if (in) text << in.rdbuf();
  // An empty file is not a read failure: inserting its buffer sets the fail bit on text, not on
  // in, so an empty string goes back and exec refuses it.
  if (!in || in.bad()) return core::Fail(span->SetError(core::Errorf("failed to read file: {}", std::strerror(errno))));
  return text.str();
}

core::Error CommandStoreSet::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                         const std::string& data) const {
  if (!alias.empty()) {
    // An unknown alias comes to light here, once the store has been handed over, and not while the
    // flags are checked.
    auto it = Writers().find(alias);
    if (it == Writers().end()) return core::Errorf("no such alias: {}", alias);
    log_->Infof("using alias {}", alias);
    if (auto err = it->second(ctx, *store, data))
      return core::Errorw(err, "error setting store key by alias {}: {}", alias, err);
    log_->Infof("Successfully updated value for {}", alias);
    return {};
  }
  return setStoreKey(ctx, *store, data);
}

core::Error CommandStoreSet::setStoreKey(const core::Context& ctx, cluster::ClusterStore& store,
                                         const std::string& data) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // Validate returns an error for text that is not JSON. That is merely logged, since a key given
  // in full may hold any text.
  if (json::Validate(data)) log_->Debug("provided specification is not a valid JSON, uploading as raw text");
  // The key is used as typed, without CalcKeyName, so it may lie outside the cluster's own prefix,
  // as elsewhere/set does in the tests.
  if (auto err = store.GetStore()->Put(sctx, key, data)) return span->SetError(err);
  log_->Infof("Successfully updated value for key {}", key);
  return {};
}

std::shared_ptr<CommandStoreSet> NewCommandStoreSet(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStoreSet>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd::store
