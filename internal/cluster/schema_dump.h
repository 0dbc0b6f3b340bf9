#pragma once
// One stored dump of the extension's metadata schema.

#include <map>
#include <string>

namespace vvz::cluster {

struct KorvaneSchemaDump {
  // The dump id: the last element of its key, not stored in the value.
  std::string ID;
  // Shard name to the shard's dump text, stored as one JSON object.
  std::map<std::string, std::string> Data;
  bool operator==(const KorvaneSchemaDump&) const = default;
};

// The text after the key's last '/' (the whole key when it has none; an
// empty key gives an empty id).
std::string ExtractDumpID(std::string_view key);

}  // namespace vvz::cluster
