/*
 * Checks the spans that Start hands out while no tracer is installed, and the rule that turns a
 * function signature into a span name. The tests install no tracer, so they rely on the process
 * having none.
 */
#include "internal/tracing/span.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vvz::tracing {
namespace {

struct Widget {
  std::string Run() {
    auto [ctx, span] = Start(core::Context::Background());
    return span->GetName();
  }
};

TEST(Span, NoopSpanIdsAndName) {
  auto base = core::Context::Background();
  auto [ctx, span] = Start(base);
  SpanEnd end(span);
  EXPECT_EQ(span->ID().size(), 16u);
  EXPECT_EQ(span->TraceID().size(), 32u);
  // The trace identifier is the MD5 of the span identifier's 16 characters as text, not of the
  // bytes they spell; 16 digest bytes give the 32 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string id = span->ID();
  EVP_Digest(id.data(), id.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(span->TraceID(), hex);
  EXPECT_EQ(Widget().Run(), "{anonymous}::Widget::Run") << "the last three name parts";
}

TEST(Span, NameRule) {
  EXPECT_EQ(SpanName("vvz::core::Error vvz::cluster::ClusterStore::GetMaster(const vvz::core::Context&)"),
            "cluster::ClusterStore::GetMaster");
  EXPECT_EQ(SpanName("void vvz::pg::broadcast::Broadcaster::Exec()"), "broadcast::Broadcaster::Exec");
  EXPECT_EQ(SpanName("int main()"), "main");
  EXPECT_EQ(SpanName(""), "unknown");
}

TEST(Span, NoopErrors) {
  auto [ctx, span] = Start(core::Context::Background());
  // Recording an empty error must not turn it into a failure.
  EXPECT_FALSE(span->SetError(core::Error()));
  core::Error cause = core::New("boom");
  core::Error err = span->SetErrorf(cause, "step failed: {}", cause);
  EXPECT_EQ(err.Text(), "step failed: boom");
  // The cause stays recognisable although the text shows it only once.
  EXPECT_TRUE(core::Is(err, cause));
}

}  // namespace
}  // namespace vvz::tracing
