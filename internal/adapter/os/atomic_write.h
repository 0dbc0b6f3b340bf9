#pragma once
// Replacing a file so that a reader sees either the old or the new content
// whole, never a part: the new content goes into a temporary file beside
// the target, which is flushed to disk, closed, given its mode and renamed
// over the target. After any failure the temporary file is removed and the
// target is as it was.

#include <functional>
#include <string>
#include <string_view>

#include "internal/adapter/os/manager.h"
#include "internal/core/error.h"

namespace vvz::adapter::os {

// Fills the new file; an error abandons the replacement.
using FileWriter = std::function<core::Error(File& file)>;

// The temporary file is named after the target's file name followed by a
// random number, in the target's directory. The first failure among the
// writer and the flush, then the close, then the mode change, then the
// rename is returned. Once the rename succeeded the directory is flushed
// too, as far as the file system allows it, so the new name survives a
// crash.
core::Error WriteFileAtomicFunc(Manager& osm, const std::string& path, FileMode mode, const FileWriter& writer);

// WriteFileAtomicFunc with the given bytes as the content.
core::Error WriteFileAtomic(Manager& osm, const std::string& path, FileMode mode, std::string_view data);

}  // namespace vvz::adapter::os
