#pragma once
// The main of the keeper's tests that run server tools. The keeper runs as
// the account that owns its instances, and PostgreSQL refuses root: a test
// started as root becomes the "postgres" account before anything else.
// Whatever only root can prepare is made before that.

#include <string>

namespace vvz::keeper::testmain {

// A directory owned by root (mode 0755) holding a data directory
// "postgres" owned by root too; empty when the tests did not start as root.
const std::string& ForeignKeeperDir();

// The uid the tests run as.
unsigned RunningUid();

}  // namespace vvz::keeper::testmain
