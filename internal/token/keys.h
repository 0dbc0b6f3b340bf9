#pragma once
// Key material of the bearer tokens: the token key list (64-byte HMAC keys,
// the first of which signs) and, when the installation configures the two
// texts they are derived from, the day keys of yesterday, today and
// tomorrow. Both come from the installation's settings, never from the
// program itself.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vvz::token {

inline constexpr size_t kKeySize = 64;

// Names of the settings (environment, or the defaults file through the
// lookup the caller passes to LoadKeySettings).
inline constexpr std::string_view kEnvKeys = "VRK_TOKEN_KEYS";
inline constexpr std::string_view kEnvKeysFile = "VRK_TOKEN_KEYS_FILE";
inline constexpr std::string_view kEnvDayText1 = "VRK_TOKEN_DAY_TEXT_1";
inline constexpr std::string_view kEnvDayText2 = "VRK_TOKEN_DAY_TEXT_2";
// Key list file used when neither the list nor a file is configured.
std::string DefaultKeysFile();

// The two fixed texts the day keys are made from.
struct DayTexts {
  std::string First;
  std::string Second;
};

struct KeySettings {
  // The key list text itself; when empty, the file below is read.
  std::string Keys;
  std::string KeysFile;
  std::optional<DayTexts> Day;
};

// Reads the settings through lookup (name -> value, nullopt when unset);
// without a lookup, from the environment.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;
KeySettings LoadKeySettings(const Lookup& lookup = {});

// Parses key list text: one standard base64 key of 64 bytes per line,
// surrounding white space trimmed, blank lines skipped.
core::Result<std::vector<std::string>> ParseKeyList(std::string_view text);

// The day key of the given day number (days since 1970-01-01 UTC).
std::string DayKey(const DayTexts& texts, int64_t day);

class KeyRing {
 public:
  // Loads the key list named by the settings; a failure is kept and
  // reported by every use.
  static KeyRing FromSettings(const KeySettings& settings);
  KeyRing(std::vector<std::string> keys, std::optional<DayTexts> day = std::nullopt);
  explicit KeyRing(core::Error load_error);

  // The key that signs, or the key list's load error.
  core::Result<std::string> SigningKey() const;
  // The accepted keys in the order tried: the day keys of today, tomorrow
  // and yesterday (when configured), then the key list.
  core::Result<std::vector<std::string>> AcceptedKeys(const core::Time& now) const;

 private:
  std::vector<std::string> keys_;
  std::optional<DayTexts> day_;
  core::Error load_error_;
};

// The process's key ring, loaded once from the environment on first use.
const KeyRing& ProcessKeys();
// The accepted keys of the process's key ring now.
core::Result<std::vector<std::string>> GetKeys();

}  // namespace vvz::token
