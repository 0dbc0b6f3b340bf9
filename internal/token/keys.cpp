/*
 * Turns the installation's settings into the keys that sign and check tokens. LoadKeySettings
 * gathers the raw texts, KeyRing::FromSettings hands the list text or the file's content to
 * ParseKeyList, and the ring then answers SigningKey and AcceptedKeys. A load failure does not
 * stop construction: the ring keeps it and both calls return it. Day keys are computed on each
 * AcceptedKeys call from the time passed in.
 */
#include "internal/token/keys.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/core/format.h"
#include "internal/core/strings.h"
#include "internal/global/global.h"
#include "internal/json/base64.h"

namespace vvz::token {

namespace {

// Rounds down where C++ division rounds toward zero: -1 s gives quotient 0 and remainder -1, so
// day -1, while -86400 s has no remainder and stays at -1.
int64_t DayNumber(const core::Time& t) {
  int64_t sec = t.UnixSeconds();
  int64_t day = sec / 86400;
  if (sec % 86400 < 0) --day;
  return day;
}

}  // namespace

std::string DefaultKeysFile() { return std::string(global::DefaultsDir()) + "/token_keys"; }

KeySettings LoadKeySettings(const Lookup& lookup) {
  Lookup get = lookup;
  if (!get) {
    get = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  KeySettings s;
  s.Keys = get(kEnvKeys).value_or("");
  s.KeysFile = get(kEnvKeysFile).value_or("");
  if (s.KeysFile.empty()) s.KeysFile = DefaultKeysFile();
  auto t1 = get(kEnvDayText1), t2 = get(kEnvDayText2);
  // One text alone, or an empty one, leaves Day unset, and the ring then accepts no day keys.
  if (t1 && t2 && !t1->empty() && !t2->empty()) s.Day = DayTexts{*t1, *t2};
  return s;
}

core::Result<std::vector<std::string>> ParseKeyList(std::string_view text) {
  std::vector<std::string> keys;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = core::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    auto key = json::DecodeBase64(line);
    if (!key) return core::Fail(core::Errorw(key.error(), "token key on line {}: {}", line_no, key.error()));
    if (key->size() != kKeySize)
      return core::Fail(core::Errorf("token key on line {}: {} bytes, want {}", line_no, key->size(), kKeySize));
    keys.push_back(std::move(*key));
  }
  if (keys.empty()) return core::Fail(core::New("no keys found"));
  return keys;
}

std::string DayKey(const DayTexts& texts, int64_t day) {
  // The day stands in decimal between the texts, as in First, 19675, Second, one per line; maker
  // and checker must build identical bytes. SHA-512 gives 64 bytes, the size of a listed key.
  std::string input = texts.First + "\n" + std::to_string(day) + "\n" + texts.Second;
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

KeyRing KeyRing::FromSettings(const KeySettings& settings) {
  std::string text = settings.Keys;
  // Text of only white space is not empty here: it fails in ParseKeyList instead of falling back
  // to the file.
  if (text.empty()) {
    std::ifstream in(settings.KeysFile);
    if (!in) return KeyRing(core::Errorf("read token keys {}: cannot open file", core::Quote(settings.KeysFile)));
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  auto keys = ParseKeyList(text);
  if (!keys) return KeyRing(keys.error());
  return KeyRing(std::move(*keys), settings.Day);
}

KeyRing::KeyRing(std::vector<std::string> keys, std::optional<DayTexts> day)
    : keys_(std::move(keys)), day_(std::move(day)) {
  // SigningKey takes front(), which is undefined on an empty vector, so an empty list becomes a
  // load error.
  if (keys_.empty()) load_error_ = core::New("no keys found");
}

KeyRing::KeyRing(core::Error load_error) : load_error_(std::move(load_error)) {}

core::Result<std::string> KeyRing::SigningKey() const {
  if (load_error_) return core::Fail(load_error_);
  return keys_.front();
}

core::Result<std::vector<std::string>> KeyRing::AcceptedKeys(const core::Time& now) const {
  if (load_error_) return core::Fail(load_error_);
  std::vector<std::string> out;
  if (day_) {
    int64_t today = DayNumber(now);
    out.push_back(DayKey(*day_, today));
    out.push_back(DayKey(*day_, today + 1));
    out.push_back(DayKey(*day_, today - 1));
  }
  out.insert(out.end(), keys_.begin(), keys_.end());
  return out;
}

const KeyRing& ProcessKeys() {
  // Initialised once even when threads race to the first call; later changes to the environment or
  // key file go unnoticed until a restart.
  static const KeyRing ring = KeyRing::FromSettings(LoadKeySettings());
  return ring;
}

core::Result<std::vector<std::string>> GetKeys() { return ProcessKeys().AcceptedKeys(core::Time::Now()); }

}  // namespace vvz::token
