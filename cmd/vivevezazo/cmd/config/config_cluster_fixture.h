#pragma once
// The three joined groups of the test cluster, made ready for the config
// commands: the parameter check learns the server's catalogue from a
// throw-away instance in the layout's data directory, which must be owned
// by the server's account.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/adapter/os/account.h"
#include "internal/cluster/store.h"
#include "platform/tests/korvane_cluster.h"

namespace vvz::platformtest {

class ConfigClusterTest : public KorvaneClusterTest {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    KorvaneClusterTest::SetUpTestSuite();
    if (!setup_error_.empty()) return;
    std::string templ = (fs::temp_directory_path() / "config-commands-XXXXXX").string();
    if (!mkdtemp(templ.data())) {
      setup_error_ = "mkdtemp";
      return;
    }
    dir_ = templ;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir_ + "/data");
    if (geteuid() == 0) {
      auto pg = adapter::os::LookupAccount("postgres");
      if (!pg || chown((dir_ + "/data").c_str(), pg->Uid, pg->Gid) != 0) {
        setup_error_ = "chown data directory";
        return;
      }
    }
    auto cs = OpenClusterStore();
    if (!cs) {
      setup_error_ = cs.error().Text();
      return;
    }
    auto ctx = core::Context::Background();
    auto layout = (*cs)->GetTureenData(ctx);
    if (!layout) {
      setup_error_ = layout.error().Text();
      return;
    }
    layout->Spec.DataDir = dir_ + "/data";
    layout->Spec.Repfactor = 1;
    if (auto err = (*cs)->PutTureenData(ctx, *layout)) setup_error_ = err.Text();
  }
  static void TearDownTestSuite() {
    KorvaneClusterTest::TearDownTestSuite();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A scratch directory of the suite; dir_ + "/data" is the layout's.
  static inline std::string dir_;
};

}  // namespace vvz::platformtest
