/*
 * Builds one status report: sections are looked up in a static table, run as checks against the
 * cluster store and turned into titled items. NewCollector loads the two metadata documents once
 * and wraps the store in a layer of shared connections; Collect then applies the options, and it
 * is the filter option that calls RunSections. There the sections that can end the report run one
 * by one and the rest in parallel, and items and the first error are stored after they have
 * finished. Missing documents are allowed and reach the checks as null pointers.
 */
#include "internal/status/collector.h"

#include <algorithm>

#include "internal/cluster/errors.h"
#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/status/checks.h"
#include "internal/status/shared_connections.h"

namespace vvz::status {

// What one section's check found.
struct SectionOutcome {
  std::vector<Message> messages;
  core::Error err;
};

struct Sections {
  struct Section {
    std::string key;
    std::string title;
    // A fatal error of the check ends the report ("store" wraps it).
    bool stops = false;
    std::string wrap;
    std::function<SectionOutcome(const core::Context&, Collector&)> run;
  };

  // Points into the collector's own optional, so the pointer is good only while the collector
  // lives and the document is not replaced.
  static const TureenData* tdata(Collector& c) { return c.tdata ? &*c.tdata : nullptr; }
  static const ClusterData* cldata(Collector& c) { return c.cldata ? &*c.cldata : nullptr; }

  static SectionOutcome Of(CheckResult r) { return {std::move(r.Messages), std::move(r.Err)}; }

  static SectionOutcome Dictionary(const core::Context& ctx, Collector& c) {
    MessageQueue queue;
    SectionOutcome out;
    // The check sends its findings through a queue, so a second task must receive them while the
    // check is still running.
    core::TaskGroup consumer(ctx);
    consumer.Go([&](const core::Context& cctx) -> core::Error {
      for (;;) {
        auto m = queue.Recv(cctx);
        if (!m) return {};
        // A null message is skipped and does not end the loop; only a failed receive does.
        if (*m) out.messages.push_back(**m);
      }
    });
    out.err = GetDictionaryStatus(ctx, *c.cs, cldata(c), tdata(c), c.paramProvider, queue, c.log);
    queue.Close();
    // The consumer writes to out.messages, so it has to finish before out is returned.
    consumer.Wait();
    return out;
  }

  static const std::vector<Section>& Table() {
    static const std::vector<Section> table = {
        {"store", "STORE STATUS", true, "error getting store data",
         [](const core::Context& ctx, Collector& c) { return Of(GetStoreStatus(ctx, c.cs->GetStore(), c.log)); }},
        {"metadata", "METADATA STATUS", true, "",
         [](const core::Context& ctx, Collector& c) {
           return Of(GetMetadataStatus(ctx, *c.cs, tdata(c), cldata(c)));
         }},
        {"rezaradi", "REZARADI STATUS", false, "",
         [](const core::Context& ctx, Collector& c) {
           // A missing client costs only this section: the error becomes an "Unknown" row, as
           // "rezaradi" is not a section that stops the report.
           if (!c.rezaradiClient) return SectionOutcome{{}, NewInternalErrorText("no node-daemon client", 1)};
           return Of(GetRezaradiStatus(ctx, *c.cs, *c.rezaradiClient, tdata(c), c.log));
         }},
        {"rg", "REPLICATION GROUP STATUS", false, "",
         [](const core::Context& ctx, Collector& c) {
           // Shares one walk with the "master" section, which may run at the same time; that one
           // asks for the primaries only and so need not wait for standbys.
           auto r = c.replicaGroups->All(ctx);
           return SectionOutcome{std::move(r.RG), std::move(r.Err)};
         }},
        {"master", "MASTER STATUS", false, "",
         [](const core::Context& ctx, Collector& c) {
           auto r = c.replicaGroups->Primaries(ctx);
           return SectionOutcome{std::move(r.Master), std::move(r.Err)};
         }},
        {"dictionary", "DICTIONARY STATUS", false, "", Dictionary},
        {"keeper", "KEEPER STATUS", false, "",
         [](const core::Context& ctx, Collector& c) { return Of(GetKeeperStatus(ctx, *c.cs)); }},
        {"restart_required_params", "RESTART REQUIRED PARAMS STATUS", false, "",
         [](const core::Context& ctx, Collector& c) { return Of(GetRestartRequiredParams(ctx, *c.cs, cldata(c))); }},
        {"velha", "VELHA STATUS", false, "",
         [](const core::Context& ctx, Collector& c) {
           return Of(GetVelhaStatus(ctx, *c.cs, tdata(c), cldata(c)));
         }},
    };
    return table;
  }

  static const Section* Find(std::string_view key) {
    for (const auto& s : Table()) {
      if (s.key == key) return &s;
    }
    return nullptr;
  }

  // The check within the section's time limit. A check whose time ran out
  // did not finish, whatever it returned.
  static SectionOutcome Run(const core::Context& ctx, const Section& s, Collector& c) {
    auto [sctx, cancel] = core::WithTimeout(ctx, kSectionTimeout);
    SectionOutcome out = s.run(sctx, c);
    // Must be read before cancel(), which would otherwise make a check that finished in time look
    // cancelled.
    if (!out.err) out.err = sctx.Err();
    cancel();
    return out;
  }

  // The section's rows. A check that failed or could not finish never
  // leaves its section looking healthy: unless a row already states the
  // error, an "Unknown" row gives it.
  static std::vector<PrinterMessage> Rows(const SectionOutcome& out) {
    auto rows = TransformToMessage(out.messages);
    if (!out.err) return rows;
    const std::string cause = out.err.Text();
    // Compares the end of the text because wrapping puts context in front: a failed row saying
    // "connection refused" already states "group 3: connection refused".
    const bool stated = std::any_of(rows.begin(), rows.end(), [&](const PrinterMessage& r) {
      return r.Status != kOK && !r.Message.empty() && cause.ends_with(r.Message);
    });
    if (!stated) rows.push_back(PrinterMessage{std::string(kUnknown), fmt::format("check did not complete: {}", cause), "", ""});
    return rows;
  }
};

// Derived from the table, so the keys offered and the keys Find accepts cannot drift apart; the
// order is the table's.
const std::vector<std::string>& SectionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& s : Sections::Table()) k.push_back(s.key);
    return k;
  }();
  return keys;
}

// The view points into the static table and stays valid; an unknown key gives an empty one.
std::string_view SectionTitle(std::string_view key) {
  const auto* s = Sections::Find(key);
  return s ? std::string_view(s->title) : std::string_view();
}

// No rows at all count as correct, which is why Rows must add one for an error. A correct item
// drops its rows; otherwise the good rows are kept beside the bad.
void Collector::addItem(std::string_view title, const std::vector<PrinterMessage>& rows) {
  bool correct = std::all_of(rows.begin(), rows.end(), [](const PrinterMessage& r) { return r.Status == kOK; });
  Item item{std::string(title), correct, {}};
  if (!correct) item.Messages = rows;
  Info.push_back(std::move(item));
}

void Collector::record(const core::Error& err) {
  if (err && !FirstError) FirstError = err;
}

core::Error Collector::RunSections(const core::Context& ctx, const std::vector<std::string>& keys) {
  std::vector<const Sections::Section*> sections;
  // Every key is resolved before anything runs, so a misspelt one fails without a single query.
  for (const auto& k : keys) {
    const auto* s = Sections::Find(k);
    if (!s) return core::Errorf("unknown filter option: {}", k);
    sections.push_back(s);
  }
  // One slot per requested section, sized up front: the parallel tasks each write their own slot
  // and need no lock.
  std::vector<SectionOutcome> outcomes(sections.size());
  // The sections that can end the report come first, in their order: a
  // report that ends asks nothing more.
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!sections[i]->stops) continue;
    outcomes[i] = Sections::Run(ctx, *sections[i], *this);
    const auto& err = outcomes[i].err;
    // Returning here leaves Info and FirstError untouched. An error that is not fatal stays in the
    // outcome and is shown as a row of its section.
    if (err && CheckForFatalError(err)) {
      if (!sections[i]->wrap.empty()) return core::Errorw(err, "{}: {}", sections[i]->wrap, err);
      return err;
    }
  }
  // The others at once: a host that does not answer costs the report one
  // time limit, not one per section that asks it.
  {
    core::TaskGroup tg(ctx);
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sections[i]->stops) continue;
      // The index is captured by value since the loop moves on. The section's error stays in its
      // slot and is not handed to the task group.
      tg.Go([&, i](const core::Context& tctx) -> core::Error {
        outcomes[i] = Sections::Run(tctx, *sections[i], *this);
        return {};
      });
    }
    tg.Wait();
  }
  // Walks the requested order, not the order of completion: for "rg", "store", "master" the store
  // check runs first but its item comes second, and FirstError is the first in that same order.
  for (size_t i = 0; i < sections.size(); ++i) {
    record(outcomes[i].err);
    addItem(sections[i]->title, Sections::Rows(outcomes[i]));
  }
  return {};
}

core::Result<CollectedData> Collector::Collect(const core::Context& ctx) {
  (void)ctx;
  // A destructor closes the idle shared connections on each way out, early failures included.
  struct CloseShared {
    SharedConnections* s;
    ~CloseShared() {
      if (s) s->CloseIdle();
    }
  } close_shared{shared.get()};
  for (const auto& opt : opts) {
    if (auto err = opt(*this)) return core::Fail(err);
  }
  // An item that is not correct has at least one row, so this fails when no section was run, as
  // with filter "rg" and exclude "rg".
  bool any = std::any_of(Info.begin(), Info.end(), [](const Item& i) { return i.Correct || !i.Messages.empty(); });
  if (!any) return core::Fail(ErrNoDataCollected);
  return CollectedData{Info, FirstError};
}

Collector::~Collector() = default;

core::Result<std::unique_ptr<Collector>> NewCollector(const core::Context& ctx, logger::LoggerPtr log,
                                                      ClusterStorePtr cs, RezaradiPtr rezaradiClient,
                                                      const entities::store::ClusterStoreConnInfo* cfg,
                                                      const entities::cluster::ParamProvider* paramProvider,
                                                      std::vector<CollectorOption> opts) {
  std::unique_ptr<Collector> c(new Collector());
  c->log = std::move(log);
  c->cfg = cfg;
  c->rezaradiClient = std::move(rezaradiClient);
  // Held as a bare pointer and used when the dictionary section runs, so the provider must outlive
  // the collector.
  c->paramProvider = paramProvider;
  if (!cfg) return core::Fail(ErrInvalidConfig);
  if (!cs) return core::Fail(NewInternalErrorText("failed to connect to cluster store", 2));
  c->shared = SharedConnections::New(std::move(cs));
  c->cs = c->shared;
  auto docs = c->cs->GetTureenAndClusterData(ctx);
  if (docs) {
    c->tdata = std::move(docs->first);
    c->cldata = std::move(docs->second);
  } else if (!core::Is(docs.error(), cluster::ErrNoData)) {
    return core::Fail(NewInternalError(docs.error(), 1));
  }
  // Comes after the documents are stored, because it is given pointers to them. They stay valid
  // when the collector is handed over, as only the unique_ptr moves.
  c->replicaGroups = std::make_unique<ReplicaGroupsCheck>(*c->cs, Sections::tdata(*c), Sections::cldata(*c));
  c->opts = std::move(opts);
  return c;
}

CollectorOption MakeFilterOption(const core::Context& ctx, std::vector<std::string> filter,
                                 std::vector<std::string> exclude) {
  // The context captured here is the one the sections run under, not the one passed to Collect.
  return [ctx, filter = std::move(filter), exclude = std::move(exclude)](Collector& c) -> core::Error {
    for (const auto& k : filter) {
      if (!Sections::Find(k)) return core::Errorf("unknown filter option: {}", k);
    }
    for (const auto& k : exclude) {
      if (!Sections::Find(k)) return core::Errorf("unknown exclude option: {}", k);
    }
    // An empty filter selects every section; otherwise the filter's own order is kept. Exclusion
    // wins: filter "store", "rg" with exclude "store" leaves "rg".
    std::vector<std::string> keys = filter.empty() ? SectionKeys() : filter;
    std::erase_if(keys, [&](const std::string& k) {
      return std::find(exclude.begin(), exclude.end(), k) != exclude.end();
    });
    return c.RunSections(ctx, keys);
  };
}

}  // namespace vvz::status
