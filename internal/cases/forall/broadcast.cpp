#include "internal/cases/forall/broadcast.h"

namespace vvz::cases::forall {

namespace {

class Adapter final : public Broadcaster {
 public:
  explicit Adapter(pg::broadcast::BroadcasterPtr bc) : bc_(std::move(bc)) {}

  void Begin(const core::Context& ctx) override { bc_->Begin(ctx); }
  core::Result<Results> Query(const core::Context& ctx, std::string_view sql) override {
    auto r = bc_->Query(ctx, sql);
    // A group's failure comes back as that group's row; an error without
    // any rows means the call itself failed (the context ended).
    if (r.Err && r.Rows.empty()) return core::Fail(r.Err);
    return std::move(r.Rows);
  }
  core::Error Status(const core::Context& ctx) override { return bc_->Status(ctx); }
  core::Error Commit(const core::Context& ctx, bool twophase) override { return bc_->Commit(ctx, twophase); }
  void Close() override { bc_->Close(); }

 private:
  pg::broadcast::BroadcasterPtr bc_;
};

class BuilderAdapter final : public Builder {
 public:
  explicit BuilderAdapter(pg::broadcast::BuilderPtr b) : b_(std::move(b)) {}
  core::Result<BroadcasterPtr> Build(const core::Context& ctx) override {
    auto bc = b_->Build(ctx);
    if (!bc) return core::Fail(bc.error());
    return FromBroadcaster(*bc);
  }

 private:
  pg::broadcast::BuilderPtr b_;
};

}  // namespace

BroadcasterPtr FromBroadcaster(pg::broadcast::BroadcasterPtr bc) {
  if (!bc) return nullptr;
  return std::make_shared<Adapter>(std::move(bc));
}

BuilderPtr FromBuilder(pg::broadcast::BuilderPtr builder) {
  if (!builder) return nullptr;
  return std::make_shared<BuilderAdapter>(std::move(builder));
}

}  // namespace vvz::cases::forall
