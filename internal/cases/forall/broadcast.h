#pragma once
// The commands' broadcaster interfaces over the broadcaster package.

#include "internal/cases/forall/forall.h"
#include "internal/pg/broadcast/builder.h"

namespace vvz::cases::forall {

BroadcasterPtr FromBroadcaster(pg::broadcast::BroadcasterPtr bc);
BuilderPtr FromBuilder(pg::broadcast::BuilderPtr builder);

}  // namespace vvz::cases::forall
