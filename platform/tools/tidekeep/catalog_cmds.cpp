// init, add-instance, del-instance, set-config and show-config.
#include <algorithm>

#include "internal/json/json.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/compress.h"

namespace vvz::tidekeep {
namespace {

// Settings an instance keeps, in the order show-config prints them.
const char* const kKeys[] = {"pgdata", "system-identifier", "xlog-seg-size", "external-dirs", "remote-proto",
                             "remote-host", "remote-port", "remote-path", "remote-user", "retention-redundancy",
                             "retention-window", "wal-depth", "archive-timeout", "compress-algorithm",
                             "compress-level", "log-level-console", "log-level-file"};

// An empty string stands for an option that was not given, so a stored value is left as it is.
void PutIf(Settings& s, const char* key, const std::string& v) {
  if (!v.empty()) Put(s, key, v);
}

// A negative number stands for an option that was not given; 0 is a real value and is stored.
void PutNum(Settings& s, const char* key, int64_t v) {
  if (v >= 0) Put(s, key, std::to_string(v));
}

}  // namespace

// May be run again as long as backups/ holds nothing; once it has an entry, the command refuses.
core::Error CmdInit(Run& r) {
  if (r.opt.backup_path.empty()) return core::New("required parameter not specified: BACKUP_PATH (-B, --backup-path)");
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto st = cat->fs().Stat(Join(cat->root(), "backups")); st) {
    auto list = cat->fs().List(Join(cat->root(), "backups"), false);
    if (list && !list->empty()) return core::Errorf("backup catalog {} already exists and is not empty", cat->root());
  }
  for (const char* d : {"backups", "wal"})
    if (auto err = cat->fs().MkdirAll(Join(cat->root(), d), 0700)) return err;
  r.log.Info(fmt::format("backup catalog {} successfully initialized", cat->root()));
  return {};
}

// Makes the directories first and writes the settings file last. If a step before that fails,
// CheckInstance() still finds no instance and the command can be run again.
core::Error CmdAddInstance(Run& r) {
  Options& o = r.opt;
  if (o.instance.empty()) return core::New("required parameter not specified: --instance");
  // The name becomes one directory below backups/ and wal/. A slash would make it several, and a
  // leading dot covers "." and ".." as well as names that Instances() leaves out.
  if (o.instance.find('/') != std::string::npos || o.instance.starts_with("."))
    return core::Errorf("invalid instance name \"{}\"", o.instance);
  if (o.pgdata.empty()) return core::New("required parameter not specified: PGDATA (-D, --pgdata)");
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInitialized()) return err;
  if (auto st = cat->fs().Stat(cat->ConfigPath(o.instance)); st)
    return core::Errorf("instance '{}' already exists", o.instance);
  Settings s;
  Put(s, "pgdata", o.pgdata);
  // A remote host without a protocol implies ssh; with neither given, the key is not stored and
  // show-config prints "none".
  PutIf(s, "remote-proto", o.remote_proto.empty() && !o.remote_host.empty() ? "ssh" : o.remote_proto);
  PutIf(s, "remote-host", o.remote_host);
  PutIf(s, "remote-port", o.remote_port);
  PutIf(s, "remote-path", o.remote_path);
  PutIf(s, "remote-user", o.remote_user);
  PutIf(s, "external-dirs", o.external_dirs);
  for (auto dir : {cat->InstanceDir(o.instance), cat->WalDir(o.instance)})
    if (auto err = cat->fs().MkdirAll(dir, 0700)) return err;
  if (auto err = cat->SaveConfig(o.instance, s)) return err;
  r.log.Info(fmt::format("instance '{}' successfully initialized", o.instance));
  return {};
}

// Deletes in an order that lets a failed run be repeated: WAL, backups, settings file, lock, and
// at last the directory. While the settings file is there, CheckInstance() still accepts the
// instance.
core::Error CmdDelInstance(Run& r) {
  Options& o = r.opt;
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  // Comes after CheckInstance() because the lock file lies inside the instance's directory. On an
  // early return the Lock's destructor releases it.
  auto lock = Lock::Take(*cat, o.instance, o.lock_lifetime);
  if (!lock) return lock.error();
  if (auto err = cat->fs().RemoveAll(cat->WalDir(o.instance))) return err;
  // The settings file last: without it the instance is gone.
  auto list = cat->fs().List(cat->InstanceDir(o.instance), false);
  if (!list) return list.error();
  // The lock file is passed over so that the instance stays locked while its backups go.
  for (const auto& e : *list)
    if (e.path != "pg_tidekeep.conf" && e.path != ".lock")
      if (auto err = cat->fs().RemoveAll(cat->InstanceDir(o.instance) + "/" + e.path)) return err;
  if (auto err = cat->fs().Remove(cat->ConfigPath(o.instance))) return err;
  // Releases the lock while its directory still exists. Left to the end of the function, the
  // destructor would go for a .lock file whose directory has already been removed.
  lock->reset();
  if (auto err = cat->fs().RemoveAll(cat->InstanceDir(o.instance))) return err;
  r.log.Info(fmt::format("instance '{}' successfully deleted", o.instance));
  return {};
}

// Loads the stored settings, lays the given options over them and writes everything back. Changes
// are made in memory only until SaveConfig(), so an error before it leaves the file untouched.
core::Error CmdSetConfig(Run& r) {
  Options& o = r.opt;
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto s = cat->LoadConfig(o.instance);
  if (!s) return s.error();
  PutIf(*s, "pgdata", o.pgdata);
  PutIf(*s, "remote-proto", o.remote_proto);
  PutIf(*s, "remote-host", o.remote_host);
  PutIf(*s, "remote-port", o.remote_port);
  PutIf(*s, "remote-path", o.remote_path);
  PutIf(*s, "remote-user", o.remote_user);
  PutIf(*s, "external-dirs", o.external_dirs);
  PutNum(*s, "retention-redundancy", o.retention_redundancy);
  PutNum(*s, "retention-window", o.retention_window);
  PutNum(*s, "wal-depth", o.wal_depth);
  PutNum(*s, "archive-timeout", o.archive_timeout);
  if (!o.compress_algorithm.empty()) {
    // An unknown codec is refused here, before its name can get into the file where later runs
    // would read it.
    if (auto c = CodecByName(o.compress_algorithm); !c) return c.error();
    Put(*s, "compress-algorithm", o.compress_algorithm);
    // The level is stored only together with an algorithm.
    Put(*s, "compress-level", std::to_string(o.compress_level));
  }
  return cat->SaveConfig(o.instance, *s);
}

// Prints the keys of kKeys in their order, each with the stored value or else its default. Neither
// the defaults nor the units added here are written to the settings file.
core::Error CmdShowConfig(Run& r) {
  Options& o = r.opt;
  std::string format = o.format;
  // Makes "JSON" and "json" equal; the error below still shows the format as it was typed.
  std::transform(format.begin(), format.end(), format.begin(), ::tolower);
  if (format != "plain" && format != "json") return core::Errorf("invalid format \"{}\" (want plain or json)", o.format);
  auto cat = OpenCatalog(r, false);
  if (!cat) return cat.error();
  if (auto err = cat->CheckInstance(o.instance)) return err;
  auto s = cat->LoadConfig(o.instance);
  if (!s) return s.error();
  // Defaults of what the instance does not set.
  Settings all;
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"xlog-seg-size", "16777216"}, {"remote-proto", "none"}, {"retention-redundancy", "0"},
      {"retention-window", "0"},     {"wal-depth", "0"},       {"archive-timeout", "300"},
      {"compress-algorithm", "none"}, {"compress-level", "1"}, {"log-level-console", "info"},
      {"log-level-file", "off"}};
  Put(all, "instance", o.instance);
  for (const char* key : kKeys) {
    std::string v = Get(*s, key);
    if (v.empty())
      for (const auto& [k, d] : kDefaults)
        if (key == std::string(k)) v = d;
    // Keys with neither a value nor a default, such as an unset remote-host, are left out of the
    // output.
    if (v.empty()) continue;
    if (!o.no_scale_units) {
      // A shift by 20 divides by 1 MiB, so 16777216 prints as "16MB".
      if (key == std::string("xlog-seg-size")) v = std::to_string(std::stoll(v) >> 20) + "MB";
      else if (key == std::string("archive-timeout")) {
        long long sec = std::stoll(v);
        // Whole minutes print as minutes and the rest as seconds: 300 gives "5min" and 90 gives
        // "90s". The test of sec itself makes 0 print as "0s" and not "0min".
        v = sec % 60 == 0 && sec ? std::to_string(sec / 60) + "min" : std::to_string(sec) + "s";
      }
    }
    Put(all, key, v);
  }
  if (format == "json") {
    // The ordered object keeps the keys in the order they were added, so both formats list them
    // alike. All values are JSON strings, numbers too.
    json::ordered_json obj = json::ordered_json::object();
    for (const auto& [k, v] : all) obj[k] = v;
    std::printf("%s\n", json::Dump(obj, "    ").c_str());
  } else {
    std::printf("# Backup instance information\n%s", SettingsText(all).c_str());
  }
  return {};
}

}  // namespace vvz::tidekeep
