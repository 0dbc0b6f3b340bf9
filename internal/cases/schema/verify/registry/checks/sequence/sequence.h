/*
 * Declares the sequence check and its factory. Exec drives the private steps in order:
 * fetchSequences gathers what the groups report, and checkSequences passes the result to the local
 * and global comparisons, of which only the global one can fail the check.
 */
#pragma once
// The sequence check: every sequence the extension lists in
// korvane.sequence is listed on every replication group; plain sequences
// missing on some groups are only reported.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/cases/schema/verify/verify.h"

namespace vvz::cases::schema::verify::checks::sequence {

inline constexpr const char* kType = "sequences";
inline constexpr const char* kName = "check database sequences";

// Returned only for global sequences absent from some group; read and query errors keep their own
// identity.
inline const core::Error ErrMismatchGlobalSequences = core::Sentinel("mismatch global sequences");

class Check final : public verify::Check {
 public:
  explicit Check(ClusterStorePtr cs);
  Check& WithLogger(logger::LoggerPtr log);
  core::Error Exec(const core::Context& ctx) override;
  std::string Name() const override { return kName; }
  std::string Type() const override { return kType; }

 private:
  // What a single group reports; a name is in global or local, not both, because the local query
  // excludes the global names.
  struct sequences {
    std::string shardName;
    std::vector<std::string> global, local;
  };
  using SeqShards = std::map<std::string, std::vector<std::string>>;
  // Maps sequence name to the groups reporting it. Entries are created by adding a group, so a
  // list is not empty.
  struct sequencesInfo {
    SeqShards globalSeqMap, localSeqMap;
  };
  core::Result<sequencesInfo> fetchSequences(const core::Context& ctx, const RepGroups& groups,
                                             const ClusterData& data);
  core::Error fetchSequencesOnRepGroup(const core::Context& ctx, const RepGroup& group, const ClusterData& data,
                                       const std::function<core::Error(sequences)>& send);
  core::Error checkSequences(const core::Context& ctx, const sequencesInfo& info, const RepGroups& groups);
  void checkLocalSequences(const SeqShards& local, const std::vector<std::string>& shards);
  // Takes the local map as well, to point out groups where a plain sequence has the absent global
  // one's name.
  bool checkGlobalSequences(const SeqShards& global, const SeqShards& local, const std::vector<std::string>& shards);

  ClusterStorePtr cs_;
  logger::LoggerPtr log_;
};

core::Result<std::shared_ptr<Check>> New(ClusterStorePtr cs);
bool Registered();

}  // namespace vvz::cases::schema::verify::checks::sequence
