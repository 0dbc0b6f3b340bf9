// The writer that passes a tool's output on to the daemon's streams: what
// it passes on and what it keeps are masked, a secret split between two
// writes included.

#include "internal/keeper/pgmanager/tee.h"

#include <gtest/gtest.h>

namespace vvz::keeper::pgmanager {
namespace {

TEST(TeeWriter, PassesOnAndKeepsMaskedOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain lines", {"one\ntwo\n"}, "one\ntwo\n"},
           {"a secret split between writes", {"conn pass", "word=hunt", "er2 ok\nnext\n"}, "conn password=****** ok\nnext\n"},
           {"an unfinished last line", {"token=abc"}, "token=******"},
       }) {
    exec::BufferWriter through;
    std::string kept;
    {
      TeeWriter tee(through);
      for (const auto& w : c.writes) EXPECT_FALSE(tee.Write(w));
      kept = tee.Captured();
    }
    EXPECT_EQ(through.String(), c.want) << c.name;
    EXPECT_EQ(kept, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
