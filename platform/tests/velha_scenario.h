#pragma once
// What the scenario tests of a velha group share: waiting on a condition,
// one value from a node, whether the group has formed around a leader, the
// extension's lines of a node's log, and the oracle over a write probe's
// acknowledgements.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/tests/velha_group.h"

namespace vvz::platformtest::scenario {

// Asks check every interval until it holds or the time is up (three times
// within, for a loaded machine); last keeps what the check saw.
bool WaitFor(std::chrono::steady_clock::duration within, std::chrono::milliseconds interval,
             const std::function<bool(std::string&)>& check, std::string& last);

// One value of a query on a node, or "connect: ..." / "error: ...".
std::string Value(const VelhaNode& n, const std::string& sql, const std::string& db = "velha_db");

// Every node reports leader as LEADER_RW and the others as FOLLOWER, all
// online and ACTIVE, with the same leader id.
bool GroupFormed(int leader, const std::vector<VelhaNode*>& all, std::string& last);

// The extension's own lines of a node's log, for failure messages.
std::string Events(const VelhaNode& n);

GroupSecrets TestSecrets();

// "" when the node holds every acknowledged row, else what is missing.
std::string MissingAcked(const VelhaNode& n, const std::vector<WriteProbe::Ack>& acks);

}  // namespace vvz::platformtest::scenario
