#pragma once
// The S3 settings file read by this system and by the backup utility on
// every host: dotenv lines "key=value". It holds the secret access key, so
// it is written readable by its owner only and its text form for logs
// masks the key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/adapter/os/manager.h"
#include "internal/core/error.h"

namespace vvz::entities::backup {

struct S3Config {
  std::string Host;       // "s3_host"
  std::string Port;       // "s3_port"
  std::string AccessKey;  // "access_key"
  std::string SecretKey;  // "secret_key"
  std::string Bucket;     // "s3_bucket"
  std::string Region;     // "s3_region", left out when empty
  std::string HTTPS;      // "s3_secure": "on" or "off", left out when empty
  int64_t BufferSize = 0;  // "s3_buffer_size"
  int64_t Retries = 0;     // "s3_retries"
  int64_t Timeout = 0;     // "s3_timeout"

  // The file content: one "key=value" line per setting, joined by line
  // ends, without one after the last line.
  core::Result<std::string> FormConfigContent() const;
  // For logs: the settings with the secret key masked.
  std::string String() const;
  friend bool operator==(const S3Config&, const S3Config&) = default;
};

// The same settings in the typed form the S3 client takes.
struct S3Options {
  std::string Host, Port, Region, Bucket, AccessKey, SecretAccessKey;
  bool HTTPS = false;
  int64_t BufferSize = 0, Retries = 0, Timeout = 0;
};

S3Options ToS3Options(const S3Config& config);

// Reads the settings file; missing keys stay empty or zero.
core::Result<S3Config> ReadS3Config(const std::string& path);

// Parses dotenv text: KEY=value lines, blank lines and # comments skipped,
// an optional "export " prefix, values optionally in single or double
// quotes.
core::Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text);

// Writes the settings file with mode 0600 (an existing file is tightened
// to 0600 too).
core::Error WriteS3Config(adapter::os::Manager& fs, const std::string& path, const S3Config& config);

}  // namespace vvz::entities::backup
