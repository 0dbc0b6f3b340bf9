#pragma once
// A group's work watched for a silent host: while the work runs, the
// group's primary is asked every tick whether it answers; once it has not
// answered for the silence limit, the work's context is cancelled (so a
// child such as the backup utility is killed) and the run fails with an
// error naming the group. A host cut off from the network otherwise holds
// the work as long as TCP waits, hours for an idle connection.
//
//   GroupWatch watch;   // 10 s tick, 60 s of silence
//   auto err = RunWatched(ctx, "shard-2", "h2", watch, probe, work);

#include <functional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"

namespace vvz::cases::backup::engine {

struct GroupWatch {
  core::Duration tick = core::Second * 10;     // between two probes
  core::Duration silence = core::Second * 60;  // without an answer: the group is lost
};

// Asks the group once (nil: it answered); ends by its context's deadline.
using GroupProbe = std::function<core::Error(const core::Context&)>;
using GroupWork = std::function<core::Error(const core::Context&)>;

// The work's error, or the watch's when the group fell silent first.
core::Error RunWatched(const core::Context& ctx, const std::string& group, const std::string& host,
                       const GroupWatch& watch, const GroupProbe& probe, const GroupWork& work);

}  // namespace vvz::cases::backup::engine
