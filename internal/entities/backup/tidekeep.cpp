/*
 * Builds argument lists for the backup utility, prepares the record of one run, and keeps the list
 * of compressions the installed utility reports. A run starts in NewTidekeep with the cluster
 * description, and WithArgs then adds the settings taken from the command's options. The
 * compression list lives in one process-wide slot behind a mutex: LearnSupportedCompressions
 * replaces it and SupportedCompressions hands out the current one. Until something is learned, the
 * slot holds the defaults.
 */
#include "internal/entities/backup/tidekeep.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/global/global.h"

namespace vvz::entities::backup {

// The two tests are independent: an algorithm is passed on even when Compress is false, and a
// level without an algorithm is left out.
std::vector<std::string> BcpOpts::CompressOptions() const {
  std::vector<std::string> out;
  if (Compress) out.emplace_back("--compress");
  if (!CompressAlgorithm.empty()) {
    out.insert(out.end(), {"--compress-algorithm", CompressAlgorithm, "--compress-level", std::to_string(CompressLevel)});
  }
  return out;
}

std::vector<std::string> TidekeepArgs::RemoteOptions(const std::string& host) const {
  return {"--remote-host",  host,  "--remote-path", std::string(global::KorvaneBinPath()),
          "--remote-proto", "ssh", "--remote-port", RemotePort,
          "--remote-user",  RemoteUser};
}

std::vector<std::string> TidekeepArgs::ValidateOptions() const {
  std::vector<std::string> out;
  if (NoValidate) out.emplace_back("--no-validate");
  if (SkipBlockValidation) out.emplace_back("--skip-block-validation");
  return out;
}

std::vector<std::string> BackupS3Flags(const std::string& s3_config_path) {
  return {"--s3", "minio", "--s3-config-file", s3_config_path};
}

// Every listed field is overwritten, so an empty or zero argument clears what the run held before.
// Settings such as BatchSize and Retry are not carried over.
Tidekeep& Tidekeep::WithArgs(const TidekeepArgs& args) {
  S3ConfigPath = args.S3ConfigPath;
  StorageType = args.StorageType;
  MaxTasks = args.MaxTasks;
  Timeout = args.Timeout;
  BackupID = args.BackupID;
  LogDirectory = args.LogDirectory;
  ArchiveCommandTimeout = args.ArchiveCommandTimeout;
  LogToConsole = args.LogToConsole;
  TablespaceMapping = args.TablespaceMapping;
  ExternalDirs = args.ExternalDirs;
  ExternalMapping = args.ExternalMapping;
  SkipExternalDirs = args.SkipExternalDirs;
  Description.BackupPath = args.BackupPath;
  Description.EtcdDumpPath = args.EtcdDumpPath;
  Description.SSHPort = args.RemotePort;
  Description.SSHUser = args.RemoteUser;
  Description.SSHKey = args.PrivateSSHKeyPath;
  return *this;
}

Tidekeep NewTidekeep(ClusterSpec spec, const std::vector<RepGroupRef>& groups) {
  Tidekeep run;
  run.Description.FormatVersion = 1;
  run.Description.Spec = std::move(spec);
  for (const auto& g : groups) {
    RepGroupRecoveryInfo info;
    info.Id = g.Id;
    info.MarloName = g.Name;
    // Entries are keyed by group name, so a repeated name keeps the last group's entry.
    run.Description.RepGroupInfo[g.Name] = std::move(info);
  }
  return run;
}

const std::set<std::string>& StorageTypes() {
  static const std::set<std::string> types = {"S3", "remote", "mount"};
  return types;
}

bool IsStorageType(std::string_view type) { return StorageTypes().contains(std::string(type)); }

std::string Compressions::Help() const { return fmt::format("{}", fmt::join(List, ", ")); }

namespace {

Compressions FromList(std::vector<std::string> list) {
  Compressions c;
  // The set must be filled before the list is moved from on the next line.
  c.Set = std::set<std::string>(list.begin(), list.end());
  c.List = std::move(list);
  return c;
}

std::mutex& CompressionsMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Compressions>& CompressionsSlot() {
  // The slot starts with the defaults, so readers get a usable list even if nothing was learned.
  static std::shared_ptr<const Compressions> slot = std::make_shared<const Compressions>(DefaultCompressions());
  return slot;
}

}  // namespace

Compressions DefaultCompressions() { return FromList({"zlib", "pglz", "none"}); }

Compressions ParseCompressions(std::string_view text) {
  constexpr std::string_view marker = "(compressions: ";
  auto start = text.find(marker);
  if (start == std::string_view::npos) return DefaultCompressions();
  start += marker.size();
  auto end = text.find(')', start);
  if (end == std::string_view::npos) return DefaultCompressions();
  std::vector<std::string> list;
  std::string_view names = text.substr(start, end - start);
  // For "zlib, zstd" the first pass takes "zlib" and drops five characters plus the two of the
  // separator; the second finds no separator, takes the rest and stops.
  while (true) {
    auto sep = names.find(", ");
    list.emplace_back(names.substr(0, sep));
    if (sep == std::string_view::npos) break;
    names.remove_prefix(sep + 2);
  }
  list.emplace_back("none");
  return FromList(std::move(list));
}

void LearnSupportedCompressions(const core::Context& ctx, const exec::CommandFactory& factory,
                                const std::string& program) {
  // A failure to create or run the command leaves this value in place, and it then replaces
  // whatever was learned earlier.
  Compressions learned = DefaultCompressions();
  if (auto cmd = factory.NewCommand(ctx, program, {"--version"})) {
    auto [out, err] = (*cmd)->CombinedOutput();
    if (!err) learned = ParseCompressions(out);
  }
  // The lock is taken after the command has finished, so readers do not wait for the external
  // process.
  std::lock_guard lock(CompressionsMutex());
  // A new object is published and the old one is left unmodified, so a caller still holding the
  // earlier pointer keeps a consistent list.
  CompressionsSlot() = std::make_shared<const Compressions>(std::move(learned));
}

std::shared_ptr<const Compressions> SupportedCompressions() {
  std::lock_guard lock(CompressionsMutex());
  return CompressionsSlot();
}

}  // namespace vvz::entities::backup
