/*
 * Checks that the silent logger keeps the level text it is given, counts nothing and still exits
 * on fatal calls.
 */
#include "internal/logger/silent/silent.h"

#include <gtest/gtest.h>

namespace vvz::logger::silent {
namespace {

TEST(SilentLogger, KeepsLevelTextAndDiscards) {
  auto log = New();
  EXPECT_EQ(log->GetLevel(), "debug");
  auto derived = log->With("shard", "shard-1");
  derived->SetLevel("verbose");
  EXPECT_EQ(log->GetLevel(), "verbose") << "With returns the logger itself";
  EXPECT_FALSE(log->SetFormat("xml"));
  log->Info("a", 1, core::New("b"));
  log->Warnf("{} of {}", 1, 2);
  // The level is disabled, so the call returns before its fields are built.
  log->Errorw("message", "key", 1, "dangling");
  EXPECT_EQ(log->LogCount(), 0u);
}

TEST(SilentLoggerDeathTest, FatalWithoutValuesExits) {
  auto log = New();
  // The fatal call runs in a child process, leaving this one alive.
  EXPECT_EXIT(log->Fatal(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(log->Fatalf("x {}", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vvz::logger::silent
