#pragma once
// The metadata recovery's stages: each knows one piece of the extension's
// metadata in one replication group, tells from the group's catalogs
// whether that piece is missing there, and rebuilds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/cluster/repgroup.h"
#include "internal/entities/cluster/spec.h"
#include "internal/logger/logger.h"
#include "internal/pg/connect/connect.h"

namespace vvz::cases::schema::recover {

using entities::cluster::ClusterData;
using entities::cluster::RepGroup;
using entities::cluster::RepGroups;

inline const core::Error ErrInvalidParam = core::Sentinel("invalid param");

// What the recovery needs of the cluster store.
class ClusterStore {
 public:
  virtual ~ClusterStore() = default;
  virtual core::Result<ClusterData> GetClusterData(const core::Context& ctx) = 0;
  // A connection to the group's current primary; the caller closes it.
  virtual core::Result<pg::connect::ConnectPtr> GetConnection(const core::Context& ctx, const RepGroup& group,
                                                              const ClusterData& data,
                                                              const std::vector<pg::connect::Option>& options) = 0;
  virtual core::Result<RepGroups> GetRepGroups(const core::Context& ctx) = 0;
};
using ClusterStorePtr = std::shared_ptr<ClusterStore>;

class Stage;
using StagePtr = std::shared_ptr<Stage>;

class Stage {
 public:
  virtual ~Stage() = default;
  // Rebuilds the stage's piece of metadata in the target group.
  virtual core::Error Execute(const core::Context& ctx) = 0;
  // A new stage of the same kind bound to group id of groups; the
  // receiver serves only as a prototype and is not changed.
  virtual StagePtr Init(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                        const RepGroups& groups) const = 0;
  // Whether the stage must run on the target group; an error when the
  // check failed or the group's metadata contradicts its catalogs.
  virtual core::Result<bool> IsNeeded(const core::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual std::string Shard() const = 0;
  // Hands over the source group; stages that use none ignore it.
  virtual Stage& WithSource(const RepGroup& source) = 0;
};

// The fields every stage keeps, and the helpers they share.
class StageBase : public Stage {
 public:
  std::string Shard() const override { return rg_.MarloName; }
  Stage& WithSource(const RepGroup&) override { return *this; }

 protected:
  // Fills the common fields of a new stage object.
  template <class T>
  static std::shared_ptr<T> Make(ClusterStorePtr cs, logger::LoggerPtr log, const ClusterData& data, int id,
                                 const RepGroups& groups) {
    auto s = std::make_shared<T>();
    s->cs_ = std::move(cs);
    s->log_ = std::move(log);
    s->cldata_ = data;
    s->id_ = id;
    s->rgs_ = groups;
    if (auto it = groups.find(id); it != groups.end()) s->rg_ = it->second;
    return s;
  }

  // A connection to the group's primary, logged as "get connection" on
  // failure.
  core::Result<pg::connect::ConnectPtr> connect(const core::Context& ctx, const RepGroup& group);
  // The rows of a metadata table; nothing when the table does not exist.
  // Other failures are logged as the given message.
  core::Result<std::optional<int64_t>> countRows(const core::Context& ctx, pg::connect::Connect& conn,
                                                 const std::string& table, const char* failure);
  // The count rule: a missing or empty table with candidates is needed, a
  // table holding as many rows as there are candidates is not, anything
  // else fails with the stage's mismatch error (logged as compareMessage).
  core::Result<bool> decide(std::optional<int64_t> stored, size_t candidates, const core::Error& mismatch,
                            const char* compareMessage);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
  ClusterData cldata_;
  int id_ = 0;
  RepGroups rgs_;
  RepGroup rg_;
  std::optional<RepGroup> sourceRg_;
};

// Closes a connection when it goes out of scope.
class ConnCloser {
 public:
  ConnCloser(const core::Context& ctx, pg::connect::ConnectPtr conn) : ctx_(ctx), conn_(std::move(conn)) {}
  ~ConnCloser();
  ConnCloser(const ConnCloser&) = delete;
  ConnCloser& operator=(const ConnCloser&) = delete;

 private:
  const core::Context& ctx_;
  pg::connect::ConnectPtr conn_;
};

// The eight stages, in the order the recovery runs them.
const std::vector<StagePtr>& Stages();

}  // namespace vvz::cases::schema::recover
