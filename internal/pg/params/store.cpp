/*
 * Turns the YAML option template into four ready lists: foreign-server and server options, each
 * for the lumo transport on and off. New builds a store with defaults, lets the given options
 * change it and then loads it. Loading decodes the file's first document whole, picks two lists
 * from its "options" group and spreads their entries over the on and off slots. A failure on the
 * way means that no store is handed out. The readers then pick a slot by the lumo flag and change
 * nothing.
 */
#include "internal/pg/params/store.h"

#include <utility>

#include "internal/adapter/os/manager.h"
#include "internal/global/global.h"
#include "internal/logger/silent/silent.h"
#include "internal/pg/params/yaml_decode.h"
#include "internal/tracing/span.h"

namespace vvz::pg::params {
namespace {

namespace yd = yamldecode;

// One entry of a template list; keys beyond these are ignored.
struct ConfigOption {
  std::string Name;
  // None for a null or missing value; an empty text is a value of its own.
  std::optional<std::string> Value;
  std::string Kind;
  bool Hidden = false;
  bool Forced = false;
  std::string LumoUsage;
};

// The first field that does not decode ends the whole load with its error, so a half-read option
// never reaches a list.
core::Result<ConfigOption> DecodeOption(const YAML::Node& node) {
  if (!node.IsMap()) return core::Fail(yd::ShapeError(node, "an option"));
  ConfigOption opt;
  auto name = yd::Text(node["name"], "text");
  if (!name) return core::Fail(name.error());
  opt.Name = std::move(*name);
  auto value = yd::OptionalText(node["value"], "text");
  if (!value) return core::Fail(value.error());
  opt.Value = std::move(*value);
  auto kind = yd::Text(node["kind"], "text");
  if (!kind) return core::Fail(kind.error());
  opt.Kind = std::move(*kind);
  auto hidden = yd::Bool(node["hidden"], "bool");
  if (!hidden) return core::Fail(hidden.error());
  opt.Hidden = *hidden;
  auto forced = yd::Bool(node["forced"], "bool");
  if (!forced) return core::Fail(forced.error());
  opt.Forced = *forced;
  auto usage = yd::Text(node["lumo_usage"], "text");
  if (!usage) return core::Fail(usage.error());
  opt.LumoUsage = std::move(*usage);
  return opt;
}

using OptionLists = std::map<std::string, std::vector<ConfigOption>>;

// The whole first document must be a mapping of text to a mapping of text
// to a list of options; only "options" is kept.
core::Result<OptionLists> DecodeTemplate(const YAML::Node& doc) {
  OptionLists kept;
  // A document that is there but null, such as a bare "---", counts as an empty template. Having
  // no document at all is an error raised before this call.
  if (doc.IsNull()) return kept;
  if (!doc.IsMap()) return core::Fail(yd::ShapeError(doc, "a mapping of option groups"));
  for (const auto& group : doc) {
    auto group_name = yd::Text(group.first, "text");
    if (!group_name) return core::Fail(group_name.error());
    const YAML::Node& lists = group.second;
    if (lists.IsNull()) continue;
    if (!lists.IsMap()) return core::Fail(yd::ShapeError(lists, "a mapping of option lists"));
    for (const auto& entry : lists) {
      auto list_name = yd::Text(entry.first, "text");
      if (!list_name) return core::Fail(list_name.error());
      const YAML::Node& items = entry.second;
      std::vector<ConfigOption> options;
      if (!items.IsNull()) {
        if (!items.IsSequence()) return core::Fail(yd::ShapeError(items, "a list of options"));
        // Options of other groups are decoded too, so a malformed entry there fails the load even
        // though its group is dropped.
        for (const auto& item : items) {
          auto opt = DecodeOption(item);
          if (!opt) return core::Fail(opt.error());
          options.push_back(std::move(*opt));
        }
      }
      if (*group_name == "options") kept[*list_name] = std::move(options);
    }
  }
  return kept;
}

// An option of another kind, such as "internal", is dropped without an error.
bool KeptKind(const std::string& kind) { return kind.empty() || kind == "global" || kind == "sample"; }

// Appends in template order, slot 1 for the transport on and slot 0 for off. Given options a, b, c
// and d with usages "on", "off", none and "sometimes", slot 1 gets a and c, slot 0 gets b and c,
// and d lands in neither.
void Sort(const std::vector<ConfigOption>& options, std::vector<Param> (&lists)[2]) {
  for (const auto& opt : options) {
    if (!KeptKind(opt.Kind)) continue;
    Param p{.Name = opt.Name, .Value = opt.Value, .Forced = opt.Forced, .Hidden = opt.Hidden};
    const std::string& u = opt.LumoUsage;
    if (u == "on" || u.empty() || u == "always") lists[1].push_back(p);
    if (u == "off" || u.empty() || u == "always") lists[0].push_back(p);
  }
}

}  // namespace

ParamStore::ParamStore() : path_(global::KorvanePgOptionsPath()), log_(logger::silent::New()) {}

// Appends to the lists without clearing them, so it must run once per store, as it does in New.
core::Error ParamStore::Load() {
  auto text = adapter::os::NewManager()->ReadFile(path_);
  if (!text) {
    log_->Errorw("load file", "error", text.error());
    // Returned without a prefix, so the caller sees the opening error's own text and can test it
    // with IsNotExist.
    return text.error();
  }
  auto doc = yd::FirstDocument(*text);
  // A parse error is carried into the same result type as a decoding error, so both are logged and
  // wrapped alike below.
  auto lists = doc ? DecodeTemplate(*doc) : core::Result<OptionLists>(core::Fail(doc.error()));
  if (!lists) {
    log_->Errorw("error parsing options config to maps", "error", lists.error());
    return core::Errorw(lists.error(), "error parsing options config to maps: {}", lists.error());
  }
  // A list that the template lacks is no error; its slots stay empty.
  if (auto it = lists->find("fdwoptions"); it != lists->end()) Sort(it->second, fdw_options_);
  if (auto it = lists->find("pgoptions"); it != lists->end()) Sort(it->second, pg_options_);
  return {};
}

void ParamStore::EachFdwOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  // fn runs before this method returns, once per option in list order, and gets the span's context
  // rather than the caller's.
  for (const auto& p : fdw_options_[lumo ? 1 : 0]) fn(sctx, p);
}

void ParamStore::EachPgOptions(const core::Context& ctx, bool lumo, const ParamFunc& fn) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  for (const auto& p : pg_options_[lumo ? 1 : 0]) fn(sctx, p);
}

std::vector<Param> ParamStore::GetFdwOptions(const core::Context& ctx, bool lumo) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  return fdw_options_[lumo ? 1 : 0];
}

std::vector<Param> ParamStore::GetPgOptions(const core::Context& ctx, bool lumo) const {
  auto [sctx, span] = tracing::Start(ctx);
  tracing::SpanEnd end(span);
  return pg_options_[lumo ? 1 : 0];
}

core::Result<ParamStorePtr> New(std::vector<Option> options) {
  // The constructor is private, which std::make_shared cannot reach, so New calls it directly as a
  // friend.
  ParamStorePtr store(new ParamStore());
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (!opt) continue;
    if (auto err = opt(*store)) return core::Fail(err);
  }
  if (auto err = store->Load()) return core::Fail(err);
  return store;
}

Option WithFile(std::string path) {
  return [path = std::move(path)](ParamStore& s) -> core::Error {
    // An empty path leaves what stands, be it the default or the path of an earlier WithFile.
    if (!path.empty()) s.path_ = path;
    return {};
  };
}

Option WithLogger(logger::LoggerPtr log) {
  return [log = std::move(log)](ParamStore& s) -> core::Error {
    if (log) s.log_ = log;
    return {};
  };
}

}  // namespace vvz::pg::params
