// What the running server refuses of the files the manager writes.

#include "internal/keeper/pgmanager/instance_test_fixture.h"

namespace vvz::keeper::pgmanager {
namespace {

using testing::Instance;

TEST_F(Instance, FileSettingErrorsAreTheValuesTheServerRefuses) {
  InitAndStart();
  auto found = m_->FileSettingErrors(ctx_, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->empty()) << found->size();

  // An unknown parameter: the server reads nothing else of the files (and
  // a reload applies none of them) until it is gone.
  auto params = BaseParameters();
  params["work_mem"] = "lots";
  params["no_such_parameter"] = "1";
  params["max_connections"] = "77";
  params["log_min_duration_statement"] = "10 weeks";
  m_->SetParameters(params);
  ASSERT_FALSE(m_->Reload(ctx_));
  found = m_->FileSettingErrors(ctx_, false);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).Name, "no_such_parameter");
  EXPECT_EQ(found->at(0).Reason, "unrecognized configuration parameter");

  // Values of the wrong kind, and a valid new value of a parameter that
  // only a restart applies, which is no refusal.
  params.erase("no_such_parameter");
  m_->SetParameters(params);
  ASSERT_FALSE(m_->Reload(ctx_));
  found = m_->FileSettingErrors(ctx_, false);
  ASSERT_TRUE(found) << found.error().Text();
  std::map<std::string, FileSettingError> by_name;
  for (const auto& e : *found) by_name[e.Name] = e;
  ASSERT_EQ(by_name.size(), 2u) << found->size();
  const std::string conf = m_->DataDir() + "/postgresql.conf";
  const auto& work_mem = by_name["work_mem"];
  EXPECT_EQ(work_mem.Setting, "lots");
  EXPECT_EQ(work_mem.File, conf);
  EXPECT_GT(work_mem.Line, 0);
  // The server's own words, asked of a session where the parameter is one
  // a session may set.
  EXPECT_EQ(work_mem.Reason, "invalid value for parameter \"work_mem\": \"lots\"");
  EXPECT_EQ(by_name["log_min_duration_statement"].Reason,
            "invalid value for parameter \"log_min_duration_statement\": \"10 weeks\" (Valid units for this parameter "
            "are \"us\", \"ms\", \"s\", \"min\", \"h\", and \"d\".)");
  EXPECT_EQ(by_name.count("max_connections"), 0u);

  // The running server kept its values; a file without the refused ones
  // is taken whole.
  EXPECT_EQ(Query("SHOW work_mem").value_or(""), "4MB");
  params.erase("work_mem");
  params.erase("log_min_duration_statement");
  m_->SetParameters(params);
  ASSERT_FALSE(m_->Reload(ctx_));
  found = m_->FileSettingErrors(ctx_, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->empty());
  auto configured = m_->ConfiguredParameters();
  ASSERT_TRUE(configured) << configured.error().Text();
  EXPECT_EQ(configured->at("max_connections"), "77");
  EXPECT_EQ(configured->count("work_mem"), 0u);
}

}  // namespace
}  // namespace vvz::keeper::pgmanager
