/*
 * Checks the command history and the configuration revisions through a real store, seeding raw
 * documents and reading them back through the store's own methods. The history tests cover the
 * length limit, a write whose reply is lost, and appends racing from threads and spawned
 * processes. They work by giving entries distinct commands and comparing what is left. The spawned
 * program is the history appender, whose exit status tells whether its own appends succeeded.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/cluster/test_fixture.h"
#include "internal/json/json.h"

extern char** environ;

namespace vvz::cluster {
namespace {

using testing::ClusterStoreTest;

// The other fields are fixed, so two entries are equal exactly when their commands are.
CommandResult Entry(std::string command) {
  return {.Command = std::move(command), .Time = "2026-01-01T00:00:00", .Host = "h", .User = "u", .Error = {}};
}

// Numbers the entries from 0, oldest first as in the stored list, so the front entry shows how
// many were dropped.
std::vector<CommandResult> Entries(int n, const std::string& tag) {
  std::vector<CommandResult> out;
  for (int i = 0; i < n; ++i) out.push_back(Entry(tag + std::to_string(i)));
  return out;
}

class HistoryTest : public ClusterStoreTest {
 protected:
  // A failed read fails the test and yields an empty list, so the caller's later checks still run.
  std::vector<CommandResult> History() {
    auto h = cs_->GetCommandHistory(ctx_);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->first : std::vector<CommandResult>{};
  }
};

TEST_F(HistoryTest, AppendKeepsTheNewest200) {
  auto absent = cs_->GetCommandHistory(ctx_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ErrNoData);
  ASSERT_FALSE(cs_->AddCommandResult(ctx_, Entry("first")));
  EXPECT_EQ(History(), std::vector<CommandResult>{Entry("first")});

  // Below, at and above the limit: 199 grows to 200 and keeps "old0", while 200 and 203 each lose
  // "old0" and keep their length.
  for (int seeded : {199, 200, 203}) {
    Put(cs_->CommandHistoryPath(), json::Encode(Entries(seeded, "old")));
    ASSERT_FALSE(cs_->AddCommandResult(ctx_, Entry("new")));
    auto h = History();
    EXPECT_EQ(h.size(), seeded == 199 ? 200u : static_cast<size_t>(seeded)) << seeded;
    EXPECT_EQ(h.back(), Entry("new"));
    EXPECT_EQ(h.front(), Entry(seeded == 199 ? "old0" : "old1")) << seeded;
  }

  // A document that does not decode must make the append fail rather than start a new list over
  // it.
  Put(cs_->CommandHistoryPath(), "[{");
  EXPECT_TRUE(cs_->AddCommandResult(ctx_, Entry("x")));
  auto msgs = log_->Messages(logger::Level::Error);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "unmarshal command history error"), msgs.end());
}

// The reply of the first write is lost although the write committed: the
// entry must still land exactly once and the append report success.
TEST_F(HistoryTest, LostReplyWritesOnce) {
  // fetch_sub returns the value before the decrement, so the first successful Txn sees 1 and is
  // reported as UNAVAILABLE; later ones see 0 or less and pass unchanged.
  std::atomic<int> lose{1};
  adapter::etcd::ClientConfig config;
  config.CallHook = [&](std::string_view method, const grpc::Status& status) {
    if (method == "Txn" && status.ok() && lose.fetch_sub(1) > 0) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "reply lost");
    }
    return status;
  };
  // The hook sits on a client of its own, so History(), which reads through cs_, is not affected
  // by it.
  auto store = NewStore(NewClient(config));
  entities::store::ClusterStoreConnInfo info;
  info.ClusterName = ClusterName();
  auto cs = NewClusterStore(info, log_, store);
  ASSERT_TRUE(cs);
  Put(cs_->CommandHistoryPath(), json::Encode(Entries(3, "old")));
  ASSERT_FALSE((*cs)->AddCommandResult(ctx_, Entry("once")));
  auto h = History();
  // Three seeded entries plus one; appending again after the lost reply would give five.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h.back(), Entry("once"));
}

// Starts the program without waiting for it; the caller must reap the pid with waitpid. The
// argument pointers refer into args, which outlives the call, and the list must end in a null
// pointer. posix_spawn returns its error number instead of setting errno.
core::Result<pid_t> Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return core::Fail(core::Errorf("spawn: {}", rc));
  }
  return pid;
}

// Two processes of two threads each and two threads here append 30
// entries at once on top of 180: nothing is lost, nothing doubled, and
// the history stays at 200.
TEST_F(HistoryTest, ParallelAppendsFromThreadsAndProcesses) {
  Put(cs_->CommandHistoryPath(), json::Encode(Entries(180, "old")));
  std::vector<pid_t> children;
  for (std::string tag : {"p1", "p2"}) {
    // The children start before the local threads, so that all six writers compete for the same
    // key.
    auto pid = Spawn({HISTORY_APPENDER_PATH, server_->EndpointList(), ClusterName(), tag, "2", "5"});
    ASSERT_TRUE(pid) << pid.error().Text();
    children.push_back(*pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (cs_->AddCommandResult(ctx_, Entry("here-" + std::to_string(t) + "-" + std::to_string(i)))) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(failed, 0);

  auto h = History();
  ASSERT_EQ(h.size(), 200u);
  // A multiset keeps duplicates, so an entry written twice makes the comparison fail where a set
  // would hide it.
  std::multiset<std::string> news;
  for (const auto& e : h) {
    if (!e.Command.starts_with("old")) news.insert(e.Command);
  }
  std::multiset<std::string> want;
  for (std::string tag : {"p1", "p2", "here"}) {
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < 5; ++i) want.insert(tag + "-" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(news, want);
  // 180 seeded and 30 new entries make 210, so the ten oldest, "old0" to "old9", are gone.
  EXPECT_EQ(h.front().Command, "old10");
}

TEST_F(HistoryTest, RevisionDocuments) {
  auto absent = cs_->GetConfigHistory(ctx_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ErrNoData);
  auto noRev = cs_->GetSpecRevision(ctx_, "r");
  ASSERT_FALSE(noRev);
  EXPECT_EQ(noRev.error(), ErrNoData);

  ConfigHistory hist{.Limit = 7, .Revisions = {{"r1", "init", "c", "h", "u"}}};
  ASSERT_FALSE(cs_->PutConfigHistory(ctx_, hist));
  EXPECT_EQ(*cs_->GetConfigHistory(ctx_), hist);
  FullSpec spec;
  spec.TureenSpec.emplace();
  spec.TureenSpec->DataDir = "/d";
  ASSERT_FALSE(cs_->PutSpecRevision(ctx_, "r1", spec));
  EXPECT_EQ(*cs_->GetSpecRevision(ctx_, "r1"), spec);
  EXPECT_FALSE(cs_->DeleteSpecRevision(ctx_, "r1"));
  // Deleting a revision that was never stored also counts as success.
  EXPECT_FALSE(cs_->DeleteSpecRevision(ctx_, "never"));
  EXPECT_EQ(Value(cs_->SpecRevisionPath("r1")), "<absent>");
  EXPECT_EQ(*cs_->GetConfigHistory(ctx_), hist);  // the list is a separate key
}

}  // namespace
}  // namespace vvz::cluster
