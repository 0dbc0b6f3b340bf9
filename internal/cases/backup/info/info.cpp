/*
 * Loads and stores one JSON document per backup repository, as a local file or, when an object
 * store pointer is given, as an object of the same name. Reading and writing both derive that name
 * through Path, so they meet at the same place. Reading keeps "nothing stored" apart from "stored
 * but unusable"; a caller reads first, changes the description and writes it back whole. Writing
 * first saves the stored bytes under a ".backup" name and stops if that fails, with the current
 * description still untouched.
 */
#include "internal/cases/backup/info/info.h"

#include "internal/adapter/os/atomic_write.h"
#include "internal/adapter/s3/errors.h"
#include "internal/json/json.h"

namespace vvz::cases::backup::info {

std::string Path(const std::string& backup_path) {
  // A trailing slash is not doubled: "/b/" and "/b" both give "/b/backup_info". In an object store
  // a doubled slash would name a different object.
  if (!backup_path.empty() && backup_path.back() == '/') return backup_path + "backup_info";
  return backup_path + "/backup_info";
}

namespace {

core::Result<std::optional<std::string>> readStored(const core::Context& ctx, adapter::os::Manager& fs,
                                                    adapter::s3::ObjectStore* s3, const std::string& name) {
  if (s3 != nullptr) {
    auto bytes = s3->GetFullObject(ctx, name);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // Only a missing object counts as no description. Any other failure must stay an error, or the
    // caller would take the repository for empty and write a list without the earlier runs.
    if (core::Is(bytes.error(), adapter::s3::ErrObjectNotExist)) return std::optional<std::string>();
    return core::Fail(core::Errorw(bytes.error(), "read backup info {} from object storage: {}", name, bytes.error()));
  }
  auto bytes = fs.ReadFile(name);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (fs.IsNotExist(bytes.error())) return std::optional<std::string>();
  return core::Fail(core::Errorw(bytes.error(), "read backup info file {}: {}", name, bytes.error()));
}

}  // namespace

core::Result<std::optional<BackupInfo>> Read(const core::Context& ctx, adapter::os::Manager& fs,
                                             adapter::s3::ObjectStore* s3, const std::string& backup_path) {
  const std::string name = Path(backup_path);
  auto text = readStored(ctx, fs, s3, name);
  if (!text) return core::Fail(text.error());
  if (!*text) return std::optional<BackupInfo>();
  BackupInfo info;
  info.FormatVersion = 0;  // a description without the key is version 1
  if (auto err = json::Decode(**text, info)) {
    return core::Fail(core::Errorw(err, "parse backup info file {}: {}", name, err));
  }
  // Catches text that decodes well but cannot be used, such as a FormatVersion of 2.
  if (auto err = info.ValidateInfo()) return core::Fail(core::Errorw(err, "backup info {}: {}", name, err));
  return std::optional<BackupInfo>(std::move(info));
}

std::string Encode(const BackupInfo& info, bool for_object) {
  std::string text = json::EncodeIndent(info, " ");
  if (!for_object) text += '\n';
  return text;
}

core::Error Write(const core::Context& ctx, adapter::os::Manager& fs, adapter::s3::ObjectStore* s3,
                  const std::string& backup_path, const BackupInfo& info, const logger::LoggerPtr& log) {
  const std::string name = Path(backup_path);
  const std::string copy = name + ".backup";
  if (s3 != nullptr) {
    auto attrs = s3->StatObject(ctx, name);
    if (attrs) {
      // The destination comes first: the object at name is copied to copy.
      if (auto err = s3->CopyObject(ctx, copy, name)) {
        log->Errorw("copy object", "name", copy, "error", err);
        return err;
      }
    } else if (!core::Is(attrs.error(), adapter::s3::ErrObjectNotExist)) {
      log->Errorw("stat object", "name", name, "error", attrs.error());
      return attrs.error();
    }
    const std::string text = Encode(info, true);
    adapter::s3::StringReader body(text);
    if (auto err = s3->PutObject(ctx, name, body, static_cast<int64_t>(text.size()))) {
      log->Errorw("write backup description to storage", "error", err, "name", name);
      return err;
    }
    return {};
  }
  auto previous = fs.ReadFile(name);
  // The stored bytes are copied as they are, without decoding, so the copy is exact even for text
  // that Read would refuse.
  if (previous) {
    if (auto err = adapter::os::WriteFileAtomic(fs, copy, 0600, *previous)) {
      log->Errorw("write backup description copy", "error", err, "file", copy);
      return err;
    }
    log->Debugf("{}.backup created, {} bytes copied", name, previous->size());
  } else if (!fs.IsNotExist(previous.error())) {
    log->Errorw("read backup description", "error", previous.error(), "file", name);
    return previous.error();
  }
  if (auto err = adapter::os::WriteFileAtomic(fs, name, 0600, Encode(info, false))) {
    log->Errorw("write backup description to file", "error", err, "name", name);
    return err;
  }
  return {};
}

}  // namespace vvz::cases::backup::info
