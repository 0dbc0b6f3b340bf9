/*
 * Builds a collector for this one request, with the section filter as its only option, runs it
 * once and copies each collected item into the response, each message row as JSON. Failures to
 * build or collect are returned as they come; data->Err is not read, so a report with a failed
 * section is still an answer.
 */
#include "internal/status/daemon_route.h"

#include "internal/status/collector.h"

namespace vvz::status {

core::Result<dto::rezaradi::ClusterStatusResponse> ClusterStatusAnswer(
    const core::Context& ctx, logger::LoggerPtr log, ClusterStorePtr cs, RezaradiPtr daemons,
    const entities::store::ClusterStoreConnInfo* cfg, const entities::cluster::ParamProvider* provider,
    std::vector<std::string> filter, std::vector<std::string> exclude) {
  auto c = NewCollector(ctx, std::move(log), std::move(cs), std::move(daemons), cfg, provider,
                        {MakeFilterOption(ctx, std::move(filter), std::move(exclude))});
  if (!c) return core::Fail(c.error());
  auto data = (*c)->Collect(ctx);
  if (!data) return core::Fail(data.error());
  dto::rezaradi::ClusterStatusResponse out;
  for (const auto& item : data->Info) {
    dto::rezaradi::StatusItem s;
    s.Title = item.Title;
    s.Correct = item.Correct;
    for (const auto& m : item.Messages) s.Messages.push_back(json::ToJSON(m));
    out.Data.push_back(std::move(s));
  }
  return out;
}

}  // namespace vvz::status
