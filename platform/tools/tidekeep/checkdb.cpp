// checkdb: the data files' pages, and the relations through pg_amcheck.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "build_paths.h"
#include "platform/tools/page_check.h"
#include "platform/tools/tidekeep/workers.h"
#include "platform/tools/tidekeep/commands.h"
#include "platform/tools/tidekeep/datadir.h"
#include "platform/tools/tidekeep/server.h"

namespace vvz::tidekeep {
namespace {

// Checks a PostgreSQL cluster in two stages, first the pages and then the relations, each of which
// the options can leave out. CmdCheckdb lists the data directory, hands each relation file to a
// worker that reads it block by block, and counts the damaged pages in one shared atomic. A
// damaged page or a failed read ends the command before the second stage. That stage runs
// pg_amcheck as a child process and turns its exit status into the result.
std::string ProgramDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// Runs argv with the environment we have; its output goes to ours.
int Spawn(const std::vector<std::string>& argv) {
  // Made before the fork: the child only execs.
  std::vector<char*> args;
  // The pointers aim into argv's own strings, so argv has to stay unchanged until the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int ws = 0;
  // A signal can interrupt the wait; without another try the child's exit status would be lost.
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

}  // namespace

core::Error CmdCheckdb(Run& r) {
  Options& o = r.opt;
  if (o.checkunique) return core::New("--checkunique needs amcheck of PostgreSQL 16 or later; this server is 15");
  if (o.skip_block_validation && !o.amcheck) return core::New("nothing to check: --skip-block-validation without --amcheck");
  if (!o.skip_block_validation) {
    if (o.pgdata.empty()) return core::New("required parameter not specified: PGDATA (-D, --pgdata)");
    bool checksums = false;
    // The connection only tells whether pages carry checksums, so the check goes on without it. A
    // server that answers but cannot give its facts does end the command.
    if (auto srv = Server::Connect(r.ctx, o); srv) {
      auto facts = (*srv)->Facts(r.ctx);
      if (!facts) return facts.error();
      checksums = facts->checksums;
    } else {
      r.log.Warning("no connection to the server: page checksums are not verified, headers are");
    }
    Fs& fs = *LocalFs();
    auto list = ListDataDir(fs, o.pgdata);
    if (!list) return list.error();
    std::atomic<int> bad{0};
    Workers group(r.ctx, static_cast<size_t>(std::max(1, o.threads)));
    for (const auto& e : *list) {
      auto rf = ParseRelFile(e.path);
      if (e.kind != Entry::Kind::File || !rf) continue;
      // path and seg are copied, since e and rf belong to one turn of the loop and the task may
      // run later.
      group.Go([&, path = e.path, seg = rf->segment](const core::Context& ctx) -> core::Error {
        auto in = fs.Open(o.pgdata + "/" + path);
        // A running server can drop a relation between the listing and this open, so a file that
        // is gone is no damage.
        if (!in) return Missing(in.error()) ? core::Error() : in.error();
        std::string page(kBlockSize, '\0');
        for (uint32_t blk = 0;; ++blk) {
          if (auto err = ctx.Err()) return err;
          size_t got = 0;
          // A read may give less than asked for; the page is judged only once all its bytes are
          // there.
          while (got < kBlockSize) {
            auto n = (*in)->Read(page.data() + got, kBlockSize - got);
            if (!n) return n.error();
            if (*n == 0) break;
            got += *n;
          }
          if (got < kBlockSize) break;
          std::string why;
          // Blocks are numbered through the whole fork, not per file: block 5 of segment 2 is 2 *
          // kRelSegBlocks + 5. The page checksum depends on that number.
          if (!pagecheck::PageSound(page.data(), seg * kRelSegBlocks + blk, checksums, why)) {
            ++bad;
            r.log.Error(fmt::format("{} block {}: {}", path, blk, why));
          }
        }
        return {};
      });
    }
    if (auto err = group.Wait()) return err;
    if (bad) return core::Errorf("data files hold {} damaged pages", bad.load());
    r.log.Info("data files are valid");
  }
  if (o.amcheck) {
    // Beside the utility, else in the installation's tool directory, else
    // on the search path.
    std::string prog = ProgramDir() + "/pg_amcheck";
    if (::access(prog.c_str(), X_OK) != 0) prog = std::string(VVZ_KORVANE_BIN_PATH) + "/pg_amcheck";
    // A name without a slash makes execvp search PATH.
    if (::access(prog.c_str(), X_OK) != 0) prog = "pg_amcheck";
    std::vector<std::string> argv = {prog, "--all", "--install-missing", "--no-strict-names"};
    if (!o.pgport.empty()) argv.insert(argv.end(), {"-p", o.pgport});
    if (!o.pghost.empty()) argv.insert(argv.end(), {"-h", o.pghost});
    if (!o.pguser.empty()) argv.insert(argv.end(), {"-U", o.pguser});
    if (o.heapallindexed) argv.push_back("--heapallindexed");
    if (o.threads > 1) argv.insert(argv.end(), {"-j", std::to_string(o.threads)});
    int rc = Spawn(argv);
    // 127 is the status the child in Spawn exits with when the exec fails.
    if (rc == 127) return core::New("pg_amcheck cannot be run");
    if (rc != 0) return core::Errorf("pg_amcheck found problems (exit status {})", rc);
    r.log.Info("amcheck found no problems");
  }
  return {};
}

}  // namespace vvz::tidekeep
