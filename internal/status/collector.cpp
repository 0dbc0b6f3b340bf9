#include "internal/status/collector.h"

#include <algorithm>

#include "internal/cluster/errors.h"
#include "internal/core/format.h"
#include "internal/core/task_group.h"
#include "internal/status/checks.h"
#include "internal/status/shared_connections.h"

namespace vvz::status {

struct Sections {
  struct Section {
    std::string key;
    std::string title;
    CollectorFilter run;
  };

  static const TureenData* tdata(Collector& c) { return c.tdata ? &*c.tdata : nullptr; }
  static const ClusterData* cldata(Collector& c) { return c.cldata ? &*c.cldata : nullptr; }

  // Steps 2 to 5 of every section: the error recorded (fatal for the first
  // two sections), the rows kept unless all say "OK".
  static core::Error finish(Collector& c, std::string_view title, const std::vector<Message>& messages,
                            const core::Error& err, bool stops, std::string_view wrap) {
    if (err) {
      c.record(err);
      if (stops && CheckForFatalError(err)) {
        if (!wrap.empty()) return core::Errorw(err, "{}: {}", wrap, err);
        return err;
      }
    }
    c.addItem(title, TransformToMessage(messages));
    return {};
  }

  static const std::vector<Section>& Table() {
    static const std::vector<Section> table = {
        {"store", "STORE STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetStoreStatus(ctx, c.cs->GetStore(), c.log);
           return finish(c, "STORE STATUS", r.Messages, r.Err, true, "error getting store data");
         }},
        {"metadata", "METADATA STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetMetadataStatus(ctx, *c.cs, tdata(c), cldata(c));
           return finish(c, "METADATA STATUS", r.Messages, r.Err, true, "");
         }},
        {"rezaradi", "REZARADI STATUS",
         [](const core::Context& ctx, Collector& c) {
           CheckResult r;
           if (c.rezaradiClient) {
             r = GetRezaradiStatus(ctx, *c.cs, *c.rezaradiClient, tdata(c), c.log);
           } else {
             r.Err = NewInternalErrorText("no node-daemon client", 1);
           }
           return finish(c, "REZARADI STATUS", r.Messages, r.Err, false, "");
         }},
        {"rg", "REPLICATION GROUP STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetReplicaGroupsStatus(ctx, *c.cs, tdata(c), cldata(c));
           return finish(c, "REPLICATION GROUP STATUS", r.RG, r.Err, false, "");
         }},
        {"master", "MASTER STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetReplicaGroupsStatus(ctx, *c.cs, tdata(c), cldata(c));
           return finish(c, "MASTER STATUS", r.Master, r.Err, false, "");
         }},
        {"dictionary", "DICTIONARY STATUS",
         [](const core::Context& ctx, Collector& c) {
           MessageQueue queue;
           std::vector<Message> messages;
           core::Error err;
           {
             core::TaskGroup consumer(core::Context::Background());
             consumer.Go([&](const core::Context&) -> core::Error {
               for (;;) {
                 auto m = queue.Recv(core::Context::Background());
                 if (!m) return {};
                 if (*m) messages.push_back(**m);
               }
             });
             err = GetDictionaryStatus(ctx, *c.cs, cldata(c), tdata(c), c.paramProvider, queue, c.log);
             queue.Close();
             consumer.Wait();
           }
           return finish(c, "DICTIONARY STATUS", messages, err, false, "");
         }},
        {"keeper", "KEEPER STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetKeeperStatus(ctx, *c.cs);
           return finish(c, "KEEPER STATUS", r.Messages, r.Err, false, "");
         }},
        {"restart_required_params", "RESTART REQUIRED PARAMS STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetRestartRequiredParams(ctx, *c.cs, cldata(c));
           return finish(c, "RESTART REQUIRED PARAMS STATUS", r.Messages, r.Err, false, "");
         }},
        {"velha", "VELHA STATUS",
         [](const core::Context& ctx, Collector& c) {
           auto r = GetVelhaStatus(ctx, *c.cs, tdata(c), cldata(c));
           return finish(c, "VELHA STATUS", r.Messages, r.Err, false, "");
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
};

const std::vector<std::string>& SectionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& s : Sections::Table()) k.push_back(s.key);
    return k;
  }();
  return keys;
}

std::string_view SectionTitle(std::string_view key) {
  const auto* s = Sections::Find(key);
  return s ? std::string_view(s->title) : std::string_view();
}

void Collector::addItem(std::string_view title, const std::vector<PrinterMessage>& rows) {
  bool correct = std::all_of(rows.begin(), rows.end(), [](const PrinterMessage& r) { return r.Status == kOK; });
  Item item{std::string(title), correct, {}};
  if (!correct) item.Messages = rows;
  Info.push_back(std::move(item));
}

void Collector::record(const core::Error& err) {
  if (err && !FirstError) FirstError = err;
}

core::Error Collector::RunSection(const core::Context& ctx, std::string_view key) {
  const auto* s = Sections::Find(key);
  if (!s) return core::Errorf("unknown filter option: {}", key);
  auto [sctx, cancel] = core::WithTimeout(ctx, kSectionTimeout);
  auto err = s->run(sctx, *this);
  cancel();
  return err;
}

core::Result<CollectedData> Collector::Collect(const core::Context& ctx) {
  (void)ctx;
  struct CloseShared {
    SharedConnections* s;
    ~CloseShared() {
      if (s) s->CloseIdle();
    }
  } close_shared{shared.get()};
  for (const auto& opt : opts) {
    if (auto err = opt(*this)) return core::Fail(err);
  }
  bool any = std::any_of(Info.begin(), Info.end(), [](const Item& i) { return i.Correct || !i.Messages.empty(); });
  if (!any) return core::Fail(ErrNoDataCollected);
  return CollectedData{Info, FirstError};
}

core::Result<std::unique_ptr<Collector>> NewCollector(const core::Context& ctx, logger::LoggerPtr log,
                                                      ClusterStorePtr cs, RezaradiPtr rezaradiClient,
                                                      const entities::store::ClusterStoreConnInfo* cfg,
                                                      const entities::cluster::ParamProvider* paramProvider,
                                                      std::vector<CollectorOption> opts) {
  std::unique_ptr<Collector> c(new Collector());
  c->log = std::move(log);
  c->cfg = cfg;
  c->rezaradiClient = std::move(rezaradiClient);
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
  c->opts = std::move(opts);
  return c;
}

CollectorOption MakeFilterOption(const core::Context& ctx, std::vector<std::string> filter,
                                 std::vector<std::string> exclude) {
  return [ctx, filter = std::move(filter), exclude = std::move(exclude)](Collector& c) -> core::Error {
    for (const auto& k : filter) {
      if (!Sections::Find(k)) return core::Errorf("unknown filter option: {}", k);
    }
    for (const auto& k : exclude) {
      if (!Sections::Find(k)) return core::Errorf("unknown exclude option: {}", k);
    }
    std::vector<std::string> keys = filter.empty() ? SectionKeys() : filter;
    std::erase_if(keys, [&](const std::string& k) {
      return std::find(exclude.begin(), exclude.end(), k) != exclude.end();
    });
    for (const auto& k : keys) {
      if (auto err = c.RunSection(ctx, k)) return err;
    }
    return {};
  };
}

}  // namespace vvz::status
