// velhactl add --backup-method pg_tidekeep: a follower made from the
// group's newest backup in the backup utility's catalog. The catalog is
// the one the leader archives its WAL into; these helpers read it from the
// leader's archive_command and build the utility's command lines. Each
// returns an empty text on success and the reason otherwise.
#pragma once

#include <string>
#include <vector>

namespace velhactl {

// Where the group's backups lie: "-B PATH --instance NAME" and the words
// that reach the catalog's storage (S3 settings), as the utility takes them.
struct TidekeepCatalog {
  std::string path, instance;
  std::vector<std::string> storage;

  std::vector<std::string> Words() const;
};

// The catalog named by an archive_command that runs "pg_tidekeep archive-push".
std::string CatalogOfArchiveCommand(const std::string& command, TidekeepCatalog* out);

// The restore's own words from the text of --backup-options, once its
// quotes are taken off ("--threads=4"). Only the copy's pace and checks may
// be set there: where it reads and writes comes from the group.
std::string RestoreOptions(const std::string& text, std::vector<std::string>* out);

// The id of the newest backup of the instance with status OK in the
// utility's plain listing ("show"), newest first; empty when none is.
std::string NewestOkBackup(const std::string& listing, const std::string& instance);

// The recovery's restore_command: archive-get from the catalog by the
// utility at program, every word quoted for the shell and its '%' doubled.
std::string ArchiveGetCommand(const std::string& program, const TidekeepCatalog& catalog);

}  // namespace velhactl
