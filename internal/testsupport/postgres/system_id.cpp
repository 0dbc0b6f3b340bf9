/*
 * Reads and replaces the 64-bit system identifier of a data directory. A replacement loads
 * pg_control, finds where its checksum lies, writes the new identifier and checksum, and then
 * patches the WAL segments that carried the old identifier. Numbers are copied in the machine's
 * own byte order, so the directory must come from a server of the same endianness. The steps are
 * not atomic: an error midway leaves the directory partly changed.
 */
#include "internal/testsupport/postgres/system_id.h"

#include <sys/time.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace vvz::testsupport::postgres {
namespace fs = std::filesystem;
namespace {

// CRC-32C (Castagnoli), as the server checksums its control file.
class Crc32c {
 public:
  void Add(uint8_t byte) { state_ = Table()[(state_ ^ byte) & 0xff] ^ (state_ >> 8); }
  // Leaves the state alone, so the checksum can be read between two Adds; ChecksumOffset depends
  // on that.
  uint32_t Value() const { return state_ ^ 0xffffffffu; }

 private:
  static const std::array<uint32_t, 256>& Table() {
    static const std::array<uint32_t, 256> table = [] {
      std::array<uint32_t, 256> t{};
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // The shift to the right goes with the bit-reversed polynomial. For i = 128, seven shifts
        // bring c to 1 and the eighth step makes it 0x82f63b78.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    return table;
  }
  uint32_t state_ = 0xffffffffu;
};

// memcpy allows an unaligned offset; the caller makes sure that at + 8 lies within b.
uint64_t Load64(const std::string& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
uint32_t Load32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

core::Result<std::string> ReadFile(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}", path.string()));
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  // A file shorter than limit is no error, only a shorter string, so callers check the size before
  // loading from it.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

core::Error WriteAt(const fs::path& path, size_t at, const void* data, size_t n) {
  // Opening for both in and out keeps the existing contents; out alone would truncate the file. A
  // failed open, write or flush all show in the one test after close.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  f.close();
  if (!f) return core::Errorf("write {}", path.string());
  return {};
}

constexpr size_t kControlSize = 8192;
// The control file opens with the identifier and ends with the checksum of
// everything before it; where that end lies depends on the server's
// version, so it is found as the one place whose checksum matches.
core::Result<size_t> ChecksumOffset(const std::string& control) {
  Crc32c crc;
  for (size_t at = 0; at + 4 <= control.size(); ++at) {
    // Here crc covers exactly the bytes before at. Returning at 16 or later also guarantees the
    // caller at least 20 bytes, enough to load the identifier.
    if (at >= 16 && at % 4 == 0 && crc.Value() == Load32(control, at)) return at;
    crc.Add(static_cast<uint8_t>(control[at]));
  }
  return core::Fail(core::New("pg_control: no checksum found"));
}

// A WAL page header: magic (2), info (2), timeline (4), address (8),
// remaining length (4) and padding; a long one (a segment's first page)
// goes on with the system identifier.
constexpr uint16_t kLongHeader = 0x0002;
constexpr size_t kInfoOffset = 2;
// The fields before it take 2 + 2 + 4 + 8 + 4 = 20 bytes, and 4 of padding bring the identifier to
// 24.
constexpr size_t kSysidOffset = 24;

// Passes over other entries of pg_wal, such as timeline history files, whose names have a suffix.
bool IsSegmentName(const std::string& name) {
  return name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

core::Result<uint64_t> SystemIdentifier(const std::string& data_dir) {
  auto control = ReadFile(fs::path(data_dir) / "global" / "pg_control", kControlSize);
  if (!control) return core::Fail(control.error());
  if (control->size() < 8) return core::Fail(core::New("pg_control: too short"));
  return Load64(*control, 0);
}

core::Error SetSystemIdentifier(const std::string& data_dir, uint64_t id) {
  const fs::path control_path = fs::path(data_dir) / "global" / "pg_control";
  auto control = ReadFile(control_path, kControlSize);
  if (!control) return control.error();
  auto crc_at = ChecksumOffset(*control);
  if (!crc_at) return crc_at.error();
  // Kept before the buffer is overwritten, because the WAL loop below compares each segment with
  // it.
  const uint64_t old = Load64(*control, 0);
  std::memcpy(control->data(), &id, sizeof id);
  Crc32c crc;
  for (size_t i = 0; i < *crc_at; ++i) crc.Add(static_cast<uint8_t>((*control)[i]));
  const uint32_t sum = crc.Value();
  if (auto err = WriteAt(control_path, 0, &id, sizeof id)) return err;
  if (auto err = WriteAt(control_path, *crc_at, &sum, sizeof sum)) return err;

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(data_dir) / "pg_wal", ec)) {
    if (!entry.is_regular_file() || !IsSegmentName(entry.path().filename().string())) continue;
    auto head = ReadFile(entry.path(), kSysidOffset + 8);
    if (!head) return head.error();
    if (head->size() < kSysidOffset + 8) continue;
    uint16_t info = 0;
    std::memcpy(&info, head->data() + kInfoOffset, sizeof info);
    // A segment without a long header, or with some other identifier, stays as it is.
    if (!(info & kLongHeader) || Load64(*head, kSysidOffset) != old) continue;
    if (auto err = WriteAt(entry.path(), kSysidOffset, &id, sizeof id)) return err;
  }
  // If pg_wal cannot be opened the loop runs zero times, and the failure is reported only here.
  if (ec) return core::Errorf("read {}/pg_wal: {}", data_dir, ec.message());
  return {};
}

uint64_t NewSystemIdentifier() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // The generator is shared by all threads and is not thread-safe by itself. With second 1 and
  // random bits 5 the result is 0x0000000100000005.
  std::lock_guard lock(mu);
  return (static_cast<uint64_t>(tv.tv_sec) << 32) | (rng() & 0xffffffffu);
}

}  // namespace vvz::testsupport::postgres
