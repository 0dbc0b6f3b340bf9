#pragma once
// A copied data directory is another database system only once it has a
// system identifier of its own: servers made from one initialised
// directory would otherwise pass for copies of each other (a standby of
// one could follow another). The identifier lives in global/pg_control,
// under its checksum, and in the long header that opens each WAL segment.

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace vvz::testsupport::postgres {

// The system identifier of a stopped server's data directory.
core::Result<uint64_t> SystemIdentifier(const std::string& data_dir);

// Gives a stopped server's data directory the identifier id: pg_control
// with its checksum made anew, and every WAL segment header that named the
// old one.
core::Error SetSystemIdentifier(const std::string& data_dir, uint64_t id);

// A fresh identifier: the time in its upper half, as initdb makes them,
// and random bits below, so that directories set up in the same
// microsecond differ.
uint64_t NewSystemIdentifier();

}  // namespace vvz::testsupport::postgres
