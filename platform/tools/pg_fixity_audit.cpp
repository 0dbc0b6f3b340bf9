// pg_fixity_audit: checks the page checksums of the files and catalogs of a
// PostgreSQL instance.
//
// A stopped instance is checked file by file with pg_checksums --check; a
// running one through amcheck (pg_amcheck), over the system catalogue
// (-s, -c) and the user relations (-u). A primary gets the amcheck
// extension where it is missing; a standby cannot create it (it is read
// only) and gets it from its primary by replication only once a check ran
// there: the relations of a standby's database without it are checked by
// the pages of their files instead, never passed over as checked.
//
// Exit status: 0 nothing found; 1 the checksums could not be computed at
// all (checksums disabled, files unreadable); 2 a check found changed or
// damaged objects; 3 anything unexpected (bad arguments, a tool that does
// not run, a server that cannot be reached).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "relation_files.h"
#include "tool_main.h"

namespace {

constexpr int kOK = 0;
constexpr int kInitialFailed = 1;
constexpr int kChanged = 2;
constexpr int kUnexpected = 3;

struct Options {
  std::string dataDir, db, port, user, host;
  bool user_rel = false, system = false, catalog = false, output = false, verbose = false;
};

struct Run {
  int status = -1;  // exit status, -1 when it did not end normally
  std::string out;  // standard output and error together
};

// Runs argv with its output captured (and passed on).
Run Exec(const std::vector<std::string>& argv) {
  Run r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "cannot run %s\n", argv[0].c_str());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

std::string Tool(const char* name) { return std::string(PG_BINDIR) + "/" + name; }

// The lines of postmaster.pid: pid, data directory, start time, port,
// socket directory, listen address, ...
std::vector<std::string> PidFile(const std::string& dir) {
  std::ifstream in(dir + "/postmaster.pid");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Running(const std::string& dir) {
  return Exec({Tool("pg_ctl"), "status", "-D", dir}).status == 0;
}

void Report(const Options& o, const char* mode, int status) {
  if (!o.output) return;
  std::printf("{\"datadir\":\"%s\",\"mode\":\"%s\",\"status\":%d}\n", o.dataDir.c_str(), mode, status);
}

int Offline(const Options& o) {
  std::vector<std::string> argv = {Tool("pg_checksums"), "--check", "-D", o.dataDir};
  if (o.verbose) argv.emplace_back("-v");
  Run r = Exec(argv);
  std::fputs(r.out.c_str(), stdout);
  int status = kOK;
  if (r.status == 0) {
    status = kOK;
  } else if (r.out.find("checksum verification failed") != std::string::npos ||
             r.out.find("Bad checksums:") != std::string::npos) {
    status = kChanged;
  } else if (r.status > 0) {
    status = kInitialFailed;  // checksums disabled, unreadable files, ...
  } else {
    status = kUnexpected;
  }
  Report(o, "offline", status);
  return status;
}

// How the running instance is reached: the given host and port, else
// those of its postmaster.pid (socket directory, port), and the user.
std::vector<std::string> ConnArgs(const Options& o) {
  std::string host = o.host, port = o.port;
  if (host.empty() || port.empty()) {
    auto pid = PidFile(o.dataDir);
    if (port.empty() && pid.size() > 3) port = pid[3];
    if (host.empty() && pid.size() > 4) host = pid[4];
  }
  std::vector<std::string> args;
  if (!host.empty()) args.insert(args.end(), {"-h", host});
  if (!port.empty()) args.insert(args.end(), {"-p", port});
  if (!o.user.empty()) args.insert(args.end(), {"-U", o.user});
  return args;
}

// The databases pg_amcheck skipped for want of the extension.
std::vector<std::string> SkippedDatabases(const std::string& out) {
  const std::string head = "skipping database \"", tail = "\": amcheck is not installed";
  std::vector<std::string> dbs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto from = line.find(head), to = line.rfind(tail);
    if (from == std::string::npos || to == std::string::npos || to < from + head.size()) continue;
    dbs.push_back(line.substr(from + head.size(), to - from - head.size()));
  }
  return dbs;
}

// A value of a connection string, quoted.
std::string ConnValue(const std::string& v) {
  std::string q = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

// The answers of the queries, one line a row; none when psql failed.
std::optional<std::vector<std::string>> Query(const Options& o, const std::string& db,
                                              const std::vector<std::string>& queries) {
  std::vector<std::string> argv = {Tool("psql"), "-X", "-A", "-t", "-q", "-w", "-v", "ON_ERROR_STOP=1"};
  auto conn = ConnArgs(o);
  argv.insert(argv.end(), conn.begin(), conn.end());
  argv.insert(argv.end(), {"-d", "dbname=" + ConnValue(db)});
  for (const auto& q : queries) argv.insert(argv.end(), {"-c", q});
  Run r = Exec(argv);
  if (r.status != 0) {
    std::fputs(r.out.c_str(), stdout);
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the running instance is a standby, as the server says: a signal
// file in the directory only tells how a server is to start, and a running
// primary's directory may hold one. The file decides when the server
// cannot be asked.
bool Standby(const Options& o) {
  if (auto rows = Query(o, o.db.empty() ? "postgres" : o.db, {"SELECT pg_is_in_recovery()"}); rows && !rows->empty()) {
    return (*rows)[0] == "t";
  }
  return ::access((o.dataDir + "/standby.signal").c_str(), F_OK) == 0;
}

// The worse of two outcomes; damage found outweighs the rest.
int Worse(int a, int b) { return a == kChanged || b == kChanged ? kChanged : std::max(a, b); }

// The relations of a standby's database that pg_amcheck skipped, by the
// pages of their main forks. Objects below the first normal object id
// (16384) are initdb's: the system catalogue and information_schema.
int CheckByFiles(const Options& o, const std::string& db) {
  const bool catalog = o.catalog || o.system;
  const std::string which = catalog && !o.user_rel ? "c.oid < 16384" : !catalog && o.user_rel ? "c.oid >= 16384" : "true";
  auto rows = Query(o, db,
                    {"SELECT current_setting('data_checksums')",
                     "SELECT pg_relation_filepath(c.oid) FROM pg_class c WHERE c.relkind IN ('r', 'i', 't', 'm', 'S') "
                     "AND c.relpersistence = 'p' AND " + which});
  if (!rows || rows->empty()) {
    std::printf("pg_fixity_audit: the relations of database \"%s\" cannot be listed\n", db.c_str());
    return kUnexpected;
  }
  // Without data checksums the pages' headers are what can be checked.
  const bool checksums = (*rows)[0] == "on";
  fixity::PageCount count;
  for (size_t i = 1; i < rows->size(); ++i) {
    if (!(*rows)[i].empty()) fixity::CheckRelation(o.dataDir + "/" + (*rows)[i], checksums, count);
  }
  if (o.verbose) {
    std::printf("pg_fixity_audit: database \"%s\" has no amcheck on this standby: %ld pages of its files checked%s, "
                "%ld damaged\n",
                db.c_str(), count.pages, checksums ? "" : " (headers only: data checksums are off)", count.damaged);
  }
  if (count.damaged > 0) return kChanged;
  return count.unreadable ? kUnexpected : kOK;
}

int Online(const Options& o) {
  const bool standby = Standby(o);
  std::vector<std::string> argv = {Tool("pg_amcheck"), "--heapallindexed", "--no-password"};
  if (!standby) argv.insert(argv.begin() + 1, "--install-missing");
  auto conn = ConnArgs(o);
  argv.insert(argv.end(), conn.begin(), conn.end());
  const bool catalog = o.catalog || o.system;
  if (catalog && !o.user_rel) {
    argv.insert(argv.end(), {"-s", "pg_catalog"});
  } else if (!catalog && o.user_rel) {
    argv.insert(argv.end(), {"-S", "pg_catalog", "-S", "information_schema"});
  }
  if (o.verbose) argv.emplace_back("-v");
  if (!o.db.empty()) {
    argv.insert(argv.end(), {"-d", o.db});
  } else {
    // Every database but template1, which would hand the checker's
    // extension on to every database made later.
    argv.insert(argv.end(), {"--all", "--exclude-database", "template1"});
  }
  Run r = Exec(argv);
  std::fputs(r.out.c_str(), stdout);
  int status = kOK;
  if (r.status == 2 || r.out.find("invalid page") != std::string::npos) {
    status = kChanged;
  } else if (r.status != 0 && r.out.find("no relations to check") == std::string::npos) {
    status = kUnexpected;
  }
  if (standby) {
    for (const auto& db : SkippedDatabases(r.out)) status = Worse(status, CheckByFiles(o, db));
  }
  Report(o, "online", status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const tool::Info info{
      "pg_fixity_audit", "pg_fixity_audit 1.0.0 (PostgreSQL " PG_MAJOR ")",
      "pg_fixity_audit: checks the page checksums of the files and catalogs of a PostgreSQL instance\n"
      "\n"
      "Usage:\n"
      "  pg_fixity_audit -D DATADIR [-u] [-s] [-c] [-d DB] [-p PORT] [-U USER] [-h HOST] [-o] [-v]\n"
      "  pg_fixity_audit --version\n"
      "\n"
      "  -D DATADIR  the instance's data directory\n"
      "  -u          user relations\n"
      "  -s          system files and catalogue\n"
      "  -c          catalogue, over a connection (-d, -p, -U, -h; password from PGPASSWORD)\n"
      "  -o          print a summary line\n"
      "  -v          verbose\n"
      "\n"
      "A stopped instance is checked with pg_checksums, a running one with pg_amcheck;\n"
      "a standby's database that lacks amcheck by the pages of its relation files.\n"
      "Exit status: 0 nothing found, 1 checksums could not be computed, 2 changed or\n"
      "damaged objects found, 3 unexpected error.\n"};
  int rc = tool::HandleCommon(info, argc, argv);
  if (rc >= 0) return rc == 0 ? 0 : kUnexpected;

  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "-D") ok = value(o.dataDir);
    else if (a == "-d") ok = value(o.db);
    else if (a == "-p") ok = value(o.port);
    else if (a == "-U") ok = value(o.user);
    else if (a == "-h") ok = value(o.host);
    else if (a == "-u") o.user_rel = true;
    else if (a == "-s") o.system = true;
    else if (a == "-c") o.catalog = true;
    else if (a == "-o") o.output = true;
    else if (a == "-v") o.verbose = true;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "pg_fixity_audit: invalid argument \"%s\"\n%s", a.c_str(), info.usage);
      return kUnexpected;
    }
  }
  if (o.dataDir.empty() || (!o.user_rel && !o.system && !o.catalog)) {
    std::fprintf(stderr, "pg_fixity_audit: -D and at least one of -u, -s, -c are required\n");
    return kUnexpected;
  }
  if (o.system && o.output) {
    std::fprintf(stderr, "pg_fixity_audit: -s and -o cannot be used together\n");
    return kUnexpected;
  }
  if (::access(o.dataDir.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "pg_fixity_audit: cannot read data directory \"%s\"\n", o.dataDir.c_str());
    return kInitialFailed;
  }
  return Running(o.dataDir) ? Online(o) : Offline(o);
}
