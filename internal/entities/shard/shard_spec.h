/*
 * Holds the specification as plain value structs whose JsonFields tables tie members to JSON keys
 * for decoding and encoding. Optional members keep "not given" apart from a given false or 0, and
 * that difference lasts until WithDefaults fills a copy. Validate works on such a copy and reports
 * one of the sentinel errors declared at the end. A new setting needs a member and a JsonFields
 * entry, and, if it has a default or a limit, a step in WithDefaults or Check.
 */
#pragma once
// The shard specification: the settings every replication group runs with,
// its defaults and its validation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/duration.h"
#include "internal/core/error.h"
#include "internal/entities/text.h"
#include "internal/json/json.h"

namespace vvz::entities::shard {

using core::Duration;

// An empty tag that makes this Text a type of its own; it holds no data.
struct SUReplAccessModeTag {};
// How generated client-authentication lines admit the superuser and the
// replication users.
using SUReplAccessMode = Text<SUReplAccessModeTag>;
inline const SUReplAccessMode SUReplAccessModeAll = "all";
inline const SUReplAccessMode SUReplAccessModeStrict = "strict";

// Server parameter name to value.
using PGParameters = std::map<std::string, std::string>;

// Settings for creating a new data directory.
struct NewConfig {
  std::string Locale{};
  std::string Encoding{};
  // False and absent are one state here: a false value is left out of the JSON.
  bool DataChecksums = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("locale", &NewConfig::Locale, json::OmitEmpty),
                           json::Field("encoding", &NewConfig::Encoding, json::OmitEmpty),
                           json::Field("dataChecksums", &NewConfig::DataChecksums, json::OmitEmpty));
  }
  bool operator==(const NewConfig&) const = default;
};

struct ArchiveRecoverySettings {
  // In PostgreSQL's restore_command, %f stands for the file wanted and %p for the path to copy it
  // to, as in "cp %f %p".
  std::string RestoreCommand{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("restoreCommand", &ArchiveRecoverySettings::RestoreCommand, json::OmitEmpty));
  }
  bool operator==(const ArchiveRecoverySettings&) const = default;
};

// Where recovery is to stop, each target kept as text and not parsed here. PostgreSQL takes at
// most one of the targets other than the timeline, so the writer of the document has to choose
// one.
struct RecoveryTargetSettings {
  std::string RecoveryTarget{};
  std::string RecoveryTargetLsn{};
  std::string RecoveryTargetName{};
  std::string RecoveryTargetTime{};
  std::string RecoveryTargetXid{};
  std::string RecoveryTargetTimeline{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("recoveryTarget", &RecoveryTargetSettings::RecoveryTarget, json::OmitEmpty),
                           json::Field("recoveryTargetLsn", &RecoveryTargetSettings::RecoveryTargetLsn, json::OmitEmpty),
                           json::Field("recoveryTargetName", &RecoveryTargetSettings::RecoveryTargetName, json::OmitEmpty),
                           json::Field("recoveryTargetTime", &RecoveryTargetSettings::RecoveryTargetTime, json::OmitEmpty),
                           json::Field("recoveryTargetXid", &RecoveryTargetSettings::RecoveryTargetXid, json::OmitEmpty),
                           json::Field("recoveryTargetTimeline", &RecoveryTargetSettings::RecoveryTargetTimeline, json::OmitEmpty));
  }
  bool operator==(const RecoveryTargetSettings&) const = default;
};

struct Tablespace {
  int OID = 0;
  std::string Name{};
  std::string Path{};
  static constexpr auto JsonFields() {
    // Without OmitEmpty these keys are written even when zero or empty, and they are capitalised,
    // unlike the other keys of the specification.
    return std::make_tuple(json::Field("OID", &Tablespace::OID),
                           json::Field("Name", &Tablespace::Name),
                           json::Field("Path", &Tablespace::Path));
  }
  bool operator==(const Tablespace&) const = default;
};

// Point-in-time-recovery settings, set while a group is restored.
struct PITRConfig {
  std::string DataRestoreCommand{};
  std::string TablespaceRestoreCommand{};
  // The type is qualified with shard:: because the member of the same name hides it inside the
  // struct; the same goes for the next line and for such members of ShardSpec.
  std::optional<shard::ArchiveRecoverySettings> ArchiveRecoverySettings{};
  std::optional<shard::RecoveryTargetSettings> RecoveryTargetSettings{};
  std::string MasterKeeperId{};
  bool DoNotRemovePgdata = false;
  std::string RestoreMode{};
  std::vector<Tablespace> TableSpaces{};
  // A key with an empty list is kept: {"shard-1":[]} survives decoding and encoding.
  std::map<std::string, std::vector<Tablespace>> RgTablespaces{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dataRestoreCommand", &PITRConfig::DataRestoreCommand, json::OmitEmpty),
                           json::Field("tablespaceRestoreCommand", &PITRConfig::TablespaceRestoreCommand, json::OmitEmpty),
                           json::Field("archiveRecoverySettings", &PITRConfig::ArchiveRecoverySettings, json::OmitEmpty),
                           json::Field("recoveryTargetSettings", &PITRConfig::RecoveryTargetSettings, json::OmitEmpty),
                           json::Field("masterKeeperId", &PITRConfig::MasterKeeperId, json::OmitEmpty),
                           json::Field("doNotRemovePgdata", &PITRConfig::DoNotRemovePgdata, json::OmitEmpty),
                           json::Field("restoreMode", &PITRConfig::RestoreMode, json::OmitEmpty),
                           json::Field("tableSpaces", &PITRConfig::TableSpaces, json::OmitEmpty),
                           json::Field("rgTablespaces", &PITRConfig::RgTablespaces, json::OmitEmpty));
  }
  bool operator==(const PITRConfig&) const = default;
};

// Members are std::optional where absence has to be told from a given value, and a plain bool or
// string where it need not be. For example, velhaAutoRewind given as false is written back, while
// velhaReplicaWithTidekeep given as false is dropped.
struct ShardSpec {
  // Validate accepts zero and refuses a negative value; the same holds for SyncTimeout.
  std::optional<Duration> DBWaitReadyTimeout{};
  std::optional<Duration> SyncTimeout{};
  std::optional<uint16_t> MaxStandbys{};
  // May be 0, but not above MaxSynchronousStandbys. Both default to 1, so a minimum of 2 needs an
  // explicit maximum of 2 or more.
  std::optional<uint16_t> MinSynchronousStandbys{};
  std::optional<uint16_t> MaxSynchronousStandbys{};
  std::optional<uint16_t> AdditionalWalSenders{};
  std::optional<bool> UsePgrewind{};
  bool CertVersion = false;
  std::optional<bool> MergePgParameters{};
  std::optional<shard::NewConfig> NewConfig{};
  std::optional<shard::PITRConfig> PITRConfig{};
  // Decoding takes any string; Validate refuses what is neither "all" nor "strict", and case
  // matters.
  std::optional<SUReplAccessMode> DefaultSUReplAccessMode{};
  // Absent and empty differ: an empty map or list the user wrote stays
  // empty through the store and back.
  std::optional<shard::PGParameters> PGParameters{};
  // One authentication line per entry. Validate requires the list to be present, but it may be
  // empty.
  std::optional<std::vector<std::string>> PGHBA{};
  std::optional<bool> StrictUserHBA{};
  // Has no default and stays absent through WithDefaults, so a reader has three states to handle:
  // absent, false and true.
  std::optional<bool> VelhaAutoRewind{};
  bool VelhaReplicaWithTidekeep = false;
  std::optional<bool> ForceSuUserLocalPeerAuth{};
  bool AutomaticPgRestart = false;
  bool MinSyncMonitorEnabled = false;
  bool StoreDumpMonitorDisabled = false;
  // This and the optional monitor settings below are neither defaulted nor checked by Validate. A
  // reader must allow for absence, and for a negative duration such as "-10ns", which decodes.
  std::optional<Duration> StoreDumpMonitorTick{};
  std::optional<bool> KorvaneSchemaDumpMonitorDisabled{};
  std::optional<Duration> KorvaneSchemaDumpMonitorTick{};
  std::optional<Duration> MinSyncMonitorUnhealthyTimeout{};
  bool SyncpointMonitorEnabled = false;
  std::optional<int> SyncpointMonitorLimit{};
  std::string RepairProcessed{};

  // A copy with every absent field of the defaulted set filled in; this
  // specification is left unchanged.
  ShardSpec WithDefaults() const;
  // Checks WithDefaults of this specification.
  core::Error Validate(const core::Context& ctx) const;
  // Shares nothing with this specification.
  ShardSpec DeepCopy() const { return *this; }

  static constexpr auto JsonFields() {
    // The order here is the order of keys in the output, which the tests compare as exact text.
    // Decoding ignores the case of keys, so "PGPARAMETERS" fills pgParameters. pgParameters and
    // pgHBA use OmitAbsent so that a present {} or [] is written; if it were dropped, the
    // specification would read back with the field absent and no longer pass Validate.
    return std::make_tuple(json::Field("dbWaitReadyTimeout", &ShardSpec::DBWaitReadyTimeout, json::OmitEmpty),
                           json::Field("syncTimeout", &ShardSpec::SyncTimeout, json::OmitEmpty),
                           json::Field("maxStandbys", &ShardSpec::MaxStandbys, json::OmitEmpty),
                           json::Field("minSynchronousStandbys", &ShardSpec::MinSynchronousStandbys, json::OmitEmpty),
                           json::Field("maxSynchronousStandbys", &ShardSpec::MaxSynchronousStandbys, json::OmitEmpty),
                           json::Field("additionalWalSenders", &ShardSpec::AdditionalWalSenders, json::OmitEmpty),
                           json::Field("usePgrewind", &ShardSpec::UsePgrewind, json::OmitEmpty),
                           json::Field("certVersion", &ShardSpec::CertVersion),
                           json::Field("mergePgParameters", &ShardSpec::MergePgParameters, json::OmitEmpty),
                           json::Field("newConfig", &ShardSpec::NewConfig, json::OmitEmpty),
                           json::Field("pitrConfig", &ShardSpec::PITRConfig, json::OmitEmpty),
                           json::Field("defaultSUReplAccessMode", &ShardSpec::DefaultSUReplAccessMode, json::OmitEmpty),
                           json::Field("pgParameters", &ShardSpec::PGParameters, json::OmitAbsent),
                           json::Field("pgHBA", &ShardSpec::PGHBA, json::OmitAbsent),
                           json::Field("strictUserHBA", &ShardSpec::StrictUserHBA, json::OmitEmpty),
                           json::Field("velhaAutoRewind", &ShardSpec::VelhaAutoRewind, json::OmitEmpty),
                           json::Field("velhaReplicaWithTidekeep", &ShardSpec::VelhaReplicaWithTidekeep, json::OmitEmpty),
                           json::Field("forceSuUserLocalPeerAuth", &ShardSpec::ForceSuUserLocalPeerAuth, json::OmitEmpty),
                           json::Field("automaticPgRestart", &ShardSpec::AutomaticPgRestart),
                           json::Field("minSyncMonitorEnabled", &ShardSpec::MinSyncMonitorEnabled, json::OmitEmpty),
                           json::Field("storeDumpMonitorDisabled", &ShardSpec::StoreDumpMonitorDisabled, json::OmitEmpty),
                           json::Field("storeDumpMonitorTick", &ShardSpec::StoreDumpMonitorTick, json::OmitEmpty),
                           json::Field("korvaneSchemaDumpMonitorDisabled", &ShardSpec::KorvaneSchemaDumpMonitorDisabled, json::OmitEmpty),
                           json::Field("korvaneSchemaDumpMonitorTick", &ShardSpec::KorvaneSchemaDumpMonitorTick, json::OmitEmpty),
                           json::Field("minSyncMonitorUnhealthyTimeout", &ShardSpec::MinSyncMonitorUnhealthyTimeout, json::OmitEmpty),
                           json::Field("syncPointMonitorEnabled", &ShardSpec::SyncpointMonitorEnabled, json::OmitEmpty),
                           json::Field("syncPointMonitorLimit", &ShardSpec::SyncpointMonitorLimit, json::OmitEmpty),
                           json::Field("repairProcessed", &ShardSpec::RepairProcessed, json::OmitEmpty));
  }
  // Compares member by member, so an absent setting differs from one that holds its default:
  // ShardSpec() is not equal to ShardSpec().WithDefaults().
  bool operator==(const ShardSpec&) const = default;
};

inline constexpr Duration DefaultDBWaitReadyTimeout = core::Second * 60;
// Zero, yet filled in as a present value, so a defaulted specification encodes it as "0s".
inline constexpr Duration DefaultSyncTimeout = Duration();
inline constexpr uint16_t DefaultMaxStandbys = 20;
inline constexpr uint16_t DefaultMinSynchronousStandbys = 1;
inline constexpr uint16_t DefaultMaxSynchronousStandbys = 1;
inline constexpr uint16_t DefaultAdditionalWalSenders = 5;

// Match these with core::Is rather than by text, since callers wrap them: Cluster::UpdateSpec puts
// "invalid cluster spec: " in front.
inline const core::Error ErrPGParametersNotSet = core::Sentinel("PGParameters is not set");
inline const core::Error ErrPGHBANotSet = core::Sentinel("PGHBA is not set");
inline const core::Error ErrDBWaitReadyTimeoutNegative = core::Sentinel("dbWaitReadyTimeout must be positive");
inline const core::Error ErrSyncTimeoutNegative = core::Sentinel("syncTimeout must be positive");
inline const core::Error ErrMaxStandbysZero = core::Sentinel("maxStandbys must be at least 1");
inline const core::Error ErrMaxSynchronousStandbysZero = core::Sentinel("maxSynchronousStandbys must be at least 1");
inline const core::Error ErrMaxBelowMinSynchronousStandbys =
    core::Sentinel("maxSynchronousStandbys must be greater or equal to minSynchronousStandbys");
// An entry stands for one line of PostgreSQL's line-based pg_hba.conf, and a newline would split
// it into two.
inline const core::Error ErrPGHBANewline = core::Sentinel("pgHBA entries cannot contain newline characters");
inline const core::Error ErrUnknownSUReplAccessMode = core::Sentinel("unknown defaultSUReplAccessMode");

}  // namespace vvz::entities::shard
