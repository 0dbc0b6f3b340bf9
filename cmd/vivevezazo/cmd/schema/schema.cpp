/*
 * Implements the schema commands: verify, dump, restore, show and list, gathered under one group
 * command. Each action opens the cluster store through ClusterWork, builds a case or reads the
 * store directly, and either prints a result or returns an error. verify and dump share one helper
 * that runs the consistency checks, so dump can refuse to save a schema that fails them. The dumps
 * are kept under ids: list prints the ids that show and a normal restore expect.
 */
#include "cmd/vivevezazo/cmd/schema/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "cmd/cluster_work.h"
#include "internal/cases/schema/dump/cluster_store.h"
#include "internal/cases/schema/recover/recover.h"
#include "internal/cases/schema/restore/cluster_store.h"
#include "internal/cases/schema/show/show.h"
#include "internal/cases/schema/verify/cluster_store.h"
#include "internal/cases/schema/verify/registry/registry.h"
#include "internal/cases/schema/verify/run/run.h"
#include "internal/core/strings.h"
#include "internal/docgen/docgen.h"
#include "internal/exec/command.h"
#include "internal/json/json.h"
#include "internal/logger/silent/silent.h"
#include "internal/printer/printer.h"
#include "internal/terminal/terminal.h"
#include "internal/tracing/span.h"

namespace vvz::cmd::vivevezazo::cmd::schema {

namespace {

// Returned by verify after its table is printed and by dump when a check stops it.
inline const core::Error ErrVerifyFailed = core::Sentinel("verify failed");
inline const core::Error ErrInvalidDumpID = core::Sentinel("invalid dump id");
inline const core::Error ErrInvalidShard = core::Sentinel("invalid shard");

// One row of "schema list".
struct dumpListMessage {
  std::string DumpID;
  // Describes the text table; the JSON output of list is built from JsonFields instead. A new
  // column therefore needs an entry in both.
  static constexpr auto PrinterFields() {
    return std::make_tuple(printer::Field("DumpID", &dumpListMessage::DumpID, {.title = "DUMP_ID", .json = "dump_id"}));
  }
  // OmitEmpty leaves the key out of the object when the id is empty.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dump_id", &dumpListMessage::DumpID, json::OmitEmpty));
  }
};

// One row of "schema verify".
struct message {
  std::string Check;
  std::string Result;
  // There is no JsonFields here because verify prints a text table only.
  static constexpr auto PrinterFields() {
    return std::make_tuple(printer::Field("Check", &message::Check, {.title = "CHECK", .json = "check"}),
                           printer::Field("Result", &message::Result, {.title = "RESULT", .json = "result"}));
  }
};

// The verification over the frame's store: every check, or those of the
// filter.
core::Result<cases::schema::verify::Results> Verify(const core::Context& ctx, const cluster::ClusterStorePtr& store,
                                                    const logger::LoggerPtr& log,
                                                    const std::vector<std::string>* filter) {
  namespace verify = cases::schema::verify;
  (void)verify::run::ChecksLinked();
  auto reg = verify::registry::New(verify::NewClusterView(store));
  reg->WithLogger(log);
  auto c = verify::New(reg);
  // A null filter and an empty one are different calls: dump passes null and WithFilter is
  // skipped, while verify always passes its list, which is empty when --filter was not given.
  if (filter) c->WithFilter(*filter);
  c->WithLogger(log);
  // An error here means that the verification itself could not be carried out. A check that ran
  // and did not pass is an ordinary entry with the value false, and the callers have to look for
  // it.
  return c->Exec(ctx);
}

// The shard names of --shards: the value trimmed at both ends and split
// at every comma; the pieces are kept as they are, empty ones included.
std::vector<std::string> ShardNames(std::string_view value) {
  std::vector<std::string> out;
  // Only the ends of the whole value are trimmed: " s1, s2 " gives "s1" and " s2", with the blank
  // after the comma kept.
  std::string_view rest = core::TrimSpace(value);
  for (;;) {
    auto comma = rest.find(',');
    // Without a comma find returns npos and substr takes the rest, so the last piece is added
    // before the loop ends. "a,,b" gives "a", "" and "b"; "a," gives "a" and "". An empty value
    // gives one empty name, not an empty list, which is why restore calls this only when --shards
    // has a value.
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// The same text serves as the short description and as the long help for the generated
// documentation.
std::shared_ptr<::vvz::cmd::Command> NewSub(const char* use, const char* description) {
  auto c = ::vvz::cmd::NewCommand(use, description);
  docgen::Annotations(c.get())[docgen::LongHelpKey()] = description;
  return c;
}

}  // namespace

// ---- verify ----

CommandVerify::CommandVerify(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(NewSub("verify", "Verify schema consistency")) {
  // The delimiter makes "--filter tables,roles" two entries of the list. "--filter tables roles"
  // does not do the same, because the root turns off extra arguments for flags before parsing.
  srcCommand_
      ->add_option("--filter", filter,
                   "filter which checks to do: partitions, extensions, tables, roles, schemas, sequences, indexes")
      ->delimiter(',');
  // The output stream is chosen here and passed down, so exec itself can write to any stream it is
  // given.
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return exec(c, s, std::cout);
    });
  });
}

// Prints the full table first and reports failure afterwards. With tables passing and roles
// failing, both rows appear, SUCCESS and FAILED, and then ErrVerifyFailed is returned, which gives
// exit status 1.
core::Error CommandVerify::exec(const core::Context& ctx, const cluster::ClusterStorePtr& store, std::ostream& out) {
  auto results = Verify(ctx, store, log_, &filter);
  if (!results) return results.error();
  std::vector<message> rows;
  bool failed = false;
  for (const auto& [name, passed] : *results) {
    rows.push_back({name, passed ? "SUCCESS" : "FAILED"});
    // Keeps the first failure: a check that passes later does not reset it.
    failed = failed || !passed;
  }
  auto p = printer::NewPrinter(printer::kFormatTextTable);
  if (!p) return p.error();
  p->WithLogger(logger::silent::New());
  // The rows are moved away here, so the outcome has to be known already; that is what failed is
  // for.
  auto text = p->Print({printer::Item{"", std::move(rows)}});
  if (!text) return text.error();
  out << *text;
  out.flush();
  if (failed) return ErrVerifyFailed;
  return {};
}

// ---- dump ----

CommandDump::CommandDump(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(NewSub("dump", "Save korvane schema dump to etcd")) {
  srcCommand_->add_flag("--no-verify", noVerify, "no verify schema consistency before dump");
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_,
                                   [this](const core::Context& c, const cluster::ClusterStorePtr& s) { return exec(c, s); });
  });
}

// Runs inside ClusterWork, so the checks and the dump use the same store. Unless --no-verify was
// given, the dump case is not even created when a check fails or the verification cannot run.
core::Error CommandDump::exec(const core::Context& parent, const cluster::ClusterStorePtr& store) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  if (!noVerify) {
    // The null filter leaves the checks unrestricted, whatever a filter given to verify might
    // select.
    auto results = Verify(ctx, store, log_, nullptr);
    if (!results) return span->SetError(results.error());
    for (const auto& [name, passed] : *results) {
      // Stops at the first failed check, whose name goes to the log; unlike verify, the results
      // after it are not reported.
      if (!passed) {
        log_->Errorw("schema check failed", "name", name);
        return span->SetError(ErrVerifyFailed);
      }
      log_->Infow("schema check ok", "name", name);
    }
  }
  namespace dump = cases::schema::dump;
  // In exec::NewFactory the name before the colons is looked up among namespaces and types only,
  // so the method called exec does not hide the namespace.
  auto c = dump::New(dump::FromClusterStore(store), exec::NewFactory());
  c->WithLogger(log_).WithSilentMode(false);
  return span->SetError(c->Exec(ctx));
}

// ---- restore ----

CommandRestore::CommandRestore(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(NewSub("restore", "Restore korvane schema from dump in etcd")) {
  srcCommand_->add_flag("--smart", smart,
                        "try to restore using only the system tables. May be useful if there are no dumps.");
  srcCommand_->add_option("-s,--shards", shards,
                          "comma separated list of shard names which will be restored, if shards not specified "
                          "restore korvane schema for all shards");
  srcCommand_->add_option("-i,--dump-id", dumpID, "id of the dump to be recovered from");
  srcCommand_->add_flag("-y,--yes", yes, "approve operation");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx); });
}

// Asks for approval before ClusterWork is entered, whereas restart asks inside it. The flags are
// then checked, also before the store is needed. A "no" is logged and returned as success.
core::Error CommandRestore::exec(const core::Context& parent) {
  if (!yes) {
    auto answer = terminal::PromtYesNo("Recover korvane schema. Continue update?");
    if (!answer) return answer.error();
    if (!*answer) {
      log_->Info("operation canceled");
      return {};
    }
  }
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  // A normal restore needs the id of a dump. With --smart the id is neither required nor used,
  // because that path does not read it.
  if (!smart) {
    if (dumpID.empty()) return span->SetError(ErrInvalidDumpID);
    span->AddAttrs({{"id", dumpID}});
  }
  // Stays empty when --shards is absent, which by the option's text means all shards.
  std::vector<std::string> names;
  if (!shards.empty()) {
    names = ShardNames(shards);
    span->AddAttrs({{"shards", shards}});
  }
  // names is captured by reference and lives in this function, so the callback may run only while
  // this call is in progress.
  return span->SetError(::vvz::cmd::ClusterWork(
      ctx, cfg_, log_, [this, &names](const core::Context& c, const cluster::ClusterStorePtr& s) -> core::Error {
        // The two ways of restoring are separate cases: recover gets the store and the shard
        // names, restore also needs the command factory and the dump id. Both wrap an execution
        // error with their own prefix, while an error from creating the case is returned as it is.
        if (smart) {
          namespace recover = cases::schema::recover;
          auto rc = recover::New(recover::FromClusterStore(s));
          if (!rc) return rc.error();
          (*rc)->WithLogger(log_).WithShards(names);
          if (auto err = (*rc)->Exec(c)) return core::Errorw(err, "recover korvane schema: {}", err);
          return {};
        }
        namespace restore = cases::schema::restore;
        auto rc = restore::NewCase(restore::FromClusterStore(s), exec::NewFactory(), dumpID);
        if (!rc) return rc.error();
        (*rc)->WithShards(names).WithLogger(log_);
        if (auto err = (*rc)->Exec(c)) return core::Errorw(err, "restore korvane schema: {}", err);
        return {};
      }));
}

// ---- show ----

CommandShow::CommandShow(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config), log_(settings->Logger), srcCommand_(NewSub("show", "Show korvane schema dump from etcd")) {
  srcCommand_->add_option("-i,--dump-id", dumpID, "id of the dump");
  srcCommand_->add_option("-s,--shard", shard, "name of the shard which dump you want to get");
  srcCommand_->Run([this](const core::Context& ctx) { return exec(ctx, std::cout); });
}

// Both the dump id and the shard are required, and they are checked before the store is opened.
// When both are missing, the dump id is the one reported.
core::Error CommandShow::exec(const core::Context& parent, std::ostream& out) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  if (dumpID.empty()) return span->SetError(ErrInvalidDumpID);
  if (shard.empty()) return span->SetError(ErrInvalidShard);
  span->AddAttrs({{"shard", shard}, {"id", dumpID}});
  return span->SetError(::vvz::cmd::ClusterWork(
      ctx, cfg_, log_, [this, &out](const core::Context& c, const cluster::ClusterStorePtr& s) -> core::Error {
        namespace show = cases::schema::show;
        // Narrows the cluster store to the single read that the show case asks for. It holds the
        // shared pointer itself, so the store stays alive as long as the case keeps the view.
        class View final : public show::ClusterStore {
         public:
          explicit View(cluster::ClusterStorePtr s) : s_(std::move(s)) {}
          core::Result<cluster::KorvaneSchemaDump> GetKorvaneSchemaDump(const core::Context& ctx,
                                                                        const std::string& id) override {
            return s_->GetKorvaneSchemaDump(ctx, id);
          }

         private:
          cluster::ClusterStorePtr s_;
        };
        auto sc = show::NewCase(std::make_shared<View>(s), shard, dumpID);
        if (!sc) return sc.error();
        (*sc)->WithLogger(log_);
        // The case returns the text instead of printing it, so nothing is written when it fails.
        auto text = (*sc)->Exec(c);
        if (!text) return text.error();
        out << *text << "\n";
        out.flush();
        return {};
      }));
}

// ---- list ----

CommandList::CommandList(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(NewSub("list", "Show list of korvane schema dumps ids from etcd")) {
  // The value is not checked against the two names: exec compares it with "json" and treats
  // anything else as text.
  srcCommand_->add_option("-f,--format", format, "output format: 'text'|'json'")->capture_default_str();
  srcCommand_->Run([this](const core::Context& ctx) {
    return ::vvz::cmd::ClusterWork(ctx, cfg_, log_, [this](const core::Context& c, const cluster::ClusterStorePtr& s) {
      return exec(c, s, std::cout);
    });
  });
}

// Reads the ids straight from the store, without a case in between. Both formats are encoded in
// full before the first write, so an encoding error leaves the output untouched.
core::Error CommandList::exec(const core::Context& parent, const cluster::ClusterStorePtr& store, std::ostream& out) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  span->AddAttrs({{"command", ::vvz::cmd::CommandPath(srcCommand_.get())}});
  auto ids = store->GetKorvaneSchemaDumpsIDs(ctx);
  if (!ids) return span->SetError(ids.error());
  std::vector<dumpListMessage> rows;
  for (const auto& id : *ids) rows.push_back({id});
  // Comes before the test for an empty list on purpose: a JSON reader still gets a document when
  // there are no dumps.
  if (format == "json") {
    auto text = json::TryEncodeIndent(rows, " ");
    if (!text) return span->SetError(text.error());
    out << *text << "\n";
    out.flush();
    return {};
  }
  // Text output for an empty list is nothing at all, not even the table header.
  if (rows.empty()) return {};
  auto p = printer::NewPrinter(printer::kFormatTextTable);
  if (!p) return span->SetError(p.error());
  p->WithLogger(logger::silent::New());
  auto text = p->Print({printer::Item{"", std::move(rows)}});
  if (!text) return span->SetError(text.error());
  out << *text;
  out.flush();
  return {};
}

// ---- the group ----

CommandSchema::CommandSchema(::vvz::cmd::CommonSettings* settings)
    : cfg_(settings->Config),
      log_(settings->Logger),
      srcCommand_(NewSub("schema", "Manage schema")),
      verify_(NewCommandVerify(settings)),
      dump_(NewCommandDump(settings)),
      restore_(NewCommandRestore(settings)),
      show_(NewCommandShow(settings)),
      list_(NewCommandList(settings)) {
  // The subcommand objects are members, so they live as long as the group, and the group lives in
  // the root's groups_; their actions depend on that because they capture this. The group sets no
  // action of its own, so a bare "schema" makes the root print its help.
  srcCommand_->add_subcommand(verify_->Command());
  srcCommand_->add_subcommand(dump_->Command());
  srcCommand_->add_subcommand(restore_->Command());
  srcCommand_->add_subcommand(show_->Command());
  srcCommand_->add_subcommand(list_->Command());
}

// These factories put each command on the heap, where its address stays fixed. The constructors
// have already bound flags to its fields and captured this, so a command must not be copied or
// moved to another place.
std::shared_ptr<CommandSchema> NewCommandSchema(::vvz::cmd::CommonSettings* s) { return std::make_shared<CommandSchema>(s); }
std::shared_ptr<CommandVerify> NewCommandVerify(::vvz::cmd::CommonSettings* s) { return std::make_shared<CommandVerify>(s); }
std::shared_ptr<CommandDump> NewCommandDump(::vvz::cmd::CommonSettings* s) { return std::make_shared<CommandDump>(s); }
std::shared_ptr<CommandRestore> NewCommandRestore(::vvz::cmd::CommonSettings* s) {
  return std::make_shared<CommandRestore>(s);
}
std::shared_ptr<CommandShow> NewCommandShow(::vvz::cmd::CommonSettings* s) { return std::make_shared<CommandShow>(s); }
std::shared_ptr<CommandList> NewCommandList(::vvz::cmd::CommonSettings* s) { return std::make_shared<CommandList>(s); }

}  // namespace vvz::cmd::vivevezazo::cmd::schema
