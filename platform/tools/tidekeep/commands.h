#pragma once
// The subcommands of the utility; each returns no error on success.

#include "platform/tools/tidekeep/options.h"

namespace vvz::tidekeep {

core::Error CmdInit(Run& r);
core::Error CmdAddInstance(Run& r);
core::Error CmdDelInstance(Run& r);
core::Error CmdSetConfig(Run& r);
core::Error CmdShowConfig(Run& r);
core::Error CmdBackup(Run& r);
core::Error CmdRestore(Run& r);
core::Error CmdArchivePush(Run& r);
core::Error CmdArchiveGet(Run& r);
core::Error CmdShow(Run& r);
core::Error CmdValidate(Run& r);
core::Error CmdDelete(Run& r);
core::Error CmdMerge(Run& r);
core::Error CmdCheckdb(Run& r);
core::Error CmdAgent(Run& r);

// The catalog of the run: local, over SSH or in S3, as the options say.
core::Result<Catalog> OpenCatalog(Run& r, bool remote_side);
// The file system that holds the instance's data directory.
core::Result<FsPtr> OpenDataFs(Run& r, bool remote_side);

// Merges chain (FULL first) into one FULL backup under the last one's id.
core::Error MergeChain(Run& r, const Catalog& cat, const std::string& inst, const std::vector<Control>& chain);

// Deletes a backup directory: marked first, so that a half-deleted backup is
// never taken for a whole one.
core::Error DeleteBackup(Run& r, const Catalog& cat, const std::string& inst, const Control& c);

}  // namespace vvz::tidekeep
