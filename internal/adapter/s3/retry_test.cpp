// The client against a stand-in service that fails on purpose: a service
// error of the 5xx kind is tried again, a refusal is not.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/adapter/s3/client.h"
#include "internal/logger/silent/silent.h"

namespace vvz::adapter::s3 {
namespace {

// Answers HEAD of any object: `failures` times with `status`, then 200.
class StandIn {
 public:
  StandIn(int status, int failures) {
    // HEAD is served by the GET handler.
    server_.Get(".*", [this, status, failures](const httplib::Request&, httplib::Response& res) {
      // The counter's old value is compared: with failures at 2, the requests that find 0 and 1
      // fail and the third gets the 200.
      if (requests_++ < failures) {
        res.status = status;
        return;
      }
      res.status = 200;
      res.set_content("abc", "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is set by the time Config() can read it.
    // The wait below holds the constructor until the server runs, so a test's first request does
    // not race its start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StandIn() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  S3Config Config() const {
    S3Config c;
    c.Host = "127.0.0.1";
    c.Port = std::to_string(port_);
    c.Bucket = "b";
    c.AccessKey = "key";
    c.SecretKey = "secret";
    c.HTTPS = "off";
    return c;
  }
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(S3Retry, ServiceErrorsAreTriedAgainRefusalsAreNot) {
  struct Case {
    const char* name;
    int status, failures;
    bool ok;
    int requests;
  };
  // The request counts include the first try: two failures and the answer make 3. A failure count
  // of 100 outlasts the client's tries, so the 4 requests seen there are the client's own limit.
  for (const auto& c : std::vector<Case>{
           {"two internal errors, then the answer", 500, 2, true, 3},
           {"unavailable three times, then the answer", 503, 3, true, 4},
           {"an internal error every time ends after four tries", 500, 100, false, 4},
           {"a refusal is the answer", 403, 1, false, 1},
       }) {
    StandIn service(c.status, c.failures);
    auto client = Client::New(logger::silent::New(), service.Config());
    ASSERT_TRUE(client) << client.error().Text();
    auto st = (*client)->StatObject(core::Context::Background(), "dir/name");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << ": " << (st ? "" : st.error().Text());
    EXPECT_EQ(service.Requests(), c.requests) << c.name;
  }
}

TEST(S3Retry, TheCallersContextEndsTheTries) {
  StandIn service(500, 100);
  auto client = Client::New(logger::silent::New(), service.Config());
  ASSERT_TRUE(client);
  // The 100 failures rule out a success, so the tries end either at the client's limit or with
  // this context. The check for fewer than 4 requests tells the two apart, and it needs four tries
  // with their pauses to take longer than 300 ms.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Millisecond * 300);
  auto st = (*client)->StatObject(ctx, "dir/name");
  cancel();
  EXPECT_FALSE(st);
  EXPECT_LT(service.Requests(), 4) << "tries after the context ended";
}

}  // namespace
}  // namespace vvz::adapter::s3
