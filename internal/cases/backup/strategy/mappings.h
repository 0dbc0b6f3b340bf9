#pragma once
// Tablespace and external-directory mappings of a restore: "OLDDIR=NEWDIR"
// texts checked and turned into words of a group's data-restore command.
//
// A tablespace mapping belongs to one replication group: the last run of
// digits of both directories is the group's id, and "{rgid}" stands for
// the id of the group at hand, so one text serves every group. External
// mappings hold for every group and are checked on each group's host.
//
// The text handed to the backup utility is the old directory, "=" and the
// new one, with an "=" inside the old directory written "\=" (the
// utility's own escape; the text is split at its last "="). It is then
// quoted once for every shell that reads the command: the keeper's, and in
// the ssh form the remote one too, so each directory reaches the utility
// exactly as written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/exec/command.h"
#include "internal/logger/logger.h"

namespace vvz::cases::backup::strategy {

inline const core::Error ErrInvalidInput = core::Sentinel("invalid input");
inline const core::Error ErrMissedEquals =
    core::Sentinel("tablespace mapping must be in format OLDIR=NEWDIR, missed '='");
inline const core::Error ErrOldDirNotPath = core::Sentinel("old dir is not path");
inline const core::Error ErrNewDirNotPath = core::Sentinel("new dir is not path");
inline const core::Error ErrRgIDNotFound = core::Sentinel("rg id not found");
inline const core::Error ErrOldDirWithoutRgID = core::Sentinel("old dir without rg id");
inline const core::Error ErrNewDirWithoutRgID = core::Sentinel("new dir without rg id");
inline const core::Error ErrRgIDsNotMatching = core::Sentinel("rg ids not matching");
inline const core::Error ErrOldDirNotExist = core::Sentinel("old dir does not exist");

class RgIDInputPreprocessor {
 public:
  // Every "{rgid}" replaced by the number of the shard ("shard-N");
  // "invalid input" for an empty text.
  core::Result<std::string> Preprocess(const core::Context& ctx, const std::string& shard,
                                       const std::string& text) const;
};

// One checked tablespace mapping.
struct tablespaceMapping {
  int shard = 0;          // the group it belongs to
  std::string tmBuilded;  // the text for the utility
  std::string newDir;     // the new directory as written
};

// How many shells read a command before the utility: the keeper's, and
// the remote one of the ssh form.
enum class ShellLayers { One, Two };

// A word of a command line for /bin/sh, with "%" doubled: both the keeper
// (for the data-restore command) and PostgreSQL (for restore_command)
// read "%" placeholders in the line.
std::string Word(std::string_view w);
// A word for the layers of shells.
std::string LayeredWord(std::string_view w, ShellLayers layers);

// The text split at its last "=".
std::pair<std::string, std::string> splitByPathAware(std::string_view text);
// An "=" becomes "\=".
std::string escapePath(std::string_view dir);
std::string buildMapping(std::string_view old_dir, std::string_view new_dir);
// The last run of decimal digits; "rg id not found".
core::Result<int> extractRgID(std::string_view dir);
// Both directories of a text, each absolute.
core::Result<std::pair<std::string, std::string>> commonValidationMappings(const std::string& text,
                                                                           const logger::LoggerPtr& log);
core::Result<int> getTablespaceMappingRgID(const std::string& old_dir, const std::string& new_dir,
                                           const logger::LoggerPtr& log);
core::Result<tablespaceMapping> validateAndGetTablespaceMappingRgID(const std::string& text,
                                                                   const logger::LoggerPtr& log);
// The texts with "{rgid}" replaced for the shard.
core::Result<std::vector<std::string>> preprocessTM(const core::Context& ctx, const RgIDInputPreprocessor& prep,
                                                    const std::string& shard, const std::vector<std::string>& texts,
                                                    const logger::LoggerPtr& log);

struct TablespaceWords {
  std::vector<std::string> words;    // the group's own mappings
  std::vector<std::string> newDirs;  // every mapping's new directory
};
// For the group with id group_id.
core::Result<TablespaceWords> addTablespaceMappings(int group_id, const std::vector<std::string>& texts,
                                                    ShellLayers layers, const logger::LoggerPtr& log);
// Every external mapping, its old directory checked with "ls -ld" on host.
core::Result<std::vector<std::string>> addExternalMappings(const core::Context& ctx,
                                                           const exec::CommandFactory& factory,
                                                           const std::string& host,
                                                           const std::vector<std::string>& texts, ShellLayers layers,
                                                           const logger::LoggerPtr& log);

}  // namespace vvz::cases::backup::strategy
