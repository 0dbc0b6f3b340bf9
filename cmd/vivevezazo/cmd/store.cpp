/*
 * Builds the "store" command with its subcommands and does the work of "store keys". CommandStore
 * creates one object per subcommand and hangs their commands below its own. When "keys" runs, its
 * callback opens a tracing span and hands clusterWork to ClusterWork, which supplies the store;
 * clusterWork lists the cluster's keys and writes them as JSON records. Errors come back as return
 * values and are noted on the span before they leave the callback.
 */
#include "cmd/vivevezazo/cmd/store.h"

#include <iostream>

#include "cmd/cluster_work.h"
#include "internal/docgen/docgen.h"
#include "internal/json/json.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd {
namespace {

// One line of "store keys".
struct keyRecord {
  std::string Key;
  std::string Alias;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("Key", &keyRecord::Key, json::OmitEmpty),
                           json::Field("Alias", &keyRecord::Alias, json::OmitEmpty));
  }
};

}  // namespace

CommandStoreKeys::CommandStoreKeys(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("keys", "Get all the key names in store for current cluster")),
      cfg_(settings->Config),
      log_(settings->Logger) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Get all the key names in store. Mind that only keys starting with current cluster prefix will be shown. "
      "Aliases are shown for available keys";
  // The callback holds a bare this, so the CommandStoreKeys object must live as long as its
  // command can be run.
  srcCommand_->Run([this](const core::Context& ctx) {
    auto [sctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
    auto err = ::vvz::cmd::ClusterWork(
        sctx, cfg_, log_,
        [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return clusterWork(c, s, std::cout); });
    // Every failure gets the same lead-in, so an empty listing is reported as "error getting keys
    // from store: no data".
    if (err) err = core::Errorw(err, "error getting keys from store: {}", err);
    return span->SetError(err);
  });
}

core::Error CommandStoreKeys::clusterWork(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                          std::ostream& out) const {
  // The closing slash bounds the match to one cluster: a prefix ending in "demo" would otherwise
  // also match the keys of "demo2".
  auto keys = store->GetStore()->List(ctx, store->CalcClusterPrefix() + "/", true);
  if (!keys) return keys.error();
  const std::map<std::string, std::string> aliases = {{store->CalcKeyName("cluster"), "cluster"},
                                                      {store->CalcKeyName("tureen"), "tureen"},
                                                      {store->CalcKeyName("repgroups"), "repgroups"}};
  std::string text;
  for (const auto& kv : *keys) {
    keyRecord rec{kv.Key, ""};
    if (auto it = aliases.find(kv.Key); it != aliases.end()) rec.Alias = it->second;
    auto one = json::TryEncodeIndent(rec, " ");
    if (!one) return core::Errorw(one.error(), "failed to get json for keys list: {}", one.error());
    text += *one;
  }
  // Each listed key adds at least a JSON object, so empty text means that nothing was listed. That
  // is an error here, not an empty output.
  if (text.empty()) return core::New("no data");
  out << text << "\n";
  out.flush();
  return {};
}

CommandStore::CommandStore(::vvz::cmd::CommonSettings* settings)
    : srcCommand_(::vvz::cmd::NewCommand("store", "Manipulate key-value store info")),
      cfg_(settings->Config),
      log_(settings->Logger),
      dump_(store::NewCommandStoreDump(settings)),
      get_(store::NewCommandStoreGet(settings)),
      keys_(std::make_shared<CommandStoreKeys>(settings)),
      set_(store::NewCommandStoreSet(settings)),
      lock_(store::NewCommandGetLock(settings)),
      restore_(store::NewCommandStoreRestore(settings)) {
  docgen::Annotations(srcCommand_.get())[docgen::LongHelpKey()] =
      "Used to get or set any k-v store information - get all keys, set particular key or dump current "
      "specifications. You can use aliases for the most common keys regardless of its current names: tureen, "
      "cluster, repgroups, shardspec and spec";
  // Only the commands are attached here. The objects behind them stay alive through the members of
  // CommandStore, which callbacks holding a bare this depend on.
  srcCommand_->add_subcommand(dump_->Command());
  srcCommand_->add_subcommand(get_->Command());
  srcCommand_->add_subcommand(keys_->Command());
  srcCommand_->add_subcommand(set_->Command());
  srcCommand_->add_subcommand(lock_->Command());
  srcCommand_->add_subcommand(restore_->Command());
}

std::shared_ptr<CommandStore> NewCommandStore(::vvz::cmd::CommonSettings* settings) {
  return std::make_shared<CommandStore>(settings);
}

}  // namespace vvz::cmd::vivevezazo::cmd
