// The object-store client against a real S3 server on loopback, which
// checks every request's signature.

#include "internal/adapter/s3/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "internal/core/task_group.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/s3/server.h"

namespace vvz::adapter::s3 {
namespace {

using testsupport::s3::Server;

// The other fields keep their defaults, so listings still use the service's page limit and
// certificates the system's authorities.
Options PartOptions(size_t part) {
  Options o;
  o.PartSize = part;
  return o;
}
Options CAOptions(std::string file) {
  Options o;
  o.CAFile = std::move(file);
  return o;
}
testsupport::s3::Options TLSOptions() {
  testsupport::s3::Options o;
  o.tls = true;
  return o;
}

// A body of a length not told beforehand: bytes from a seeded generator,
// handed out in reads of odd sizes; it can be told to fail after a point.
class Generated final : public Reader {
 public:
  // With the default failAt, SIZE_MAX, given_ never reaches the limit and the source runs to its
  // ordinary end.
  Generated(size_t size, uint32_t seed, size_t failAt = SIZE_MAX) : left_(size), rng_(seed), failAt_(failAt) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // The limit is tested before a read and does not shorten one, so a source may hand out
    // somewhat more than failAt_ bytes; the error comes with the first read after the limit is
    // reached.
    if (given_ >= failAt_) return core::Fail(core::New("source broke"));
    // A read gives at most 100003 bytes, which does not divide a part evenly: 5 MiB is 52 such
    // reads and 42724 bytes more. Part boundaries therefore fall inside reads. Once left_ is 0, n
    // is 0 too, which Reader defines as the end.
    size_t n = std::min({buf.size(), left_, size_t(100003)});
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(rng_());
    left_ -= n;
    given_ += n;
    return n;
  }
  // Rebuilds the whole body for comparison. It matches Read because both take exactly one draw
  // from the generator per byte, in order, so the sizes of the reads make no difference; a change
  // to the drawing in one place needs the same change in the other.
  static std::string Expected(size_t size, uint32_t seed) {
    std::minstd_rand rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
  }

 private:
  size_t left_;
  std::minstd_rand rng_;
  size_t failAt_;
  size_t given_ = 0;
};

// The tests share one server, started once for the suite, while each gets a new client and a
// prefix made from its own name. Objects left behind by one test therefore stay out of the
// listings of another, as long as every name begins with prefix_.
class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = Server::Start(core::Context::Background());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    client_ = NewClient(server_->Config());
    ASSERT_TRUE(client_);
    // Each test works under its own prefix.
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  }

  // ASSERT_* needs a function returning void, so a failed creation is recorded with EXPECT_TRUE
  // and given back as null, which SetUp then turns into a fatal failure.
  static std::shared_ptr<Client> NewClient(const S3Config& cfg, Options opts = {}) {
    auto c = Client::New(logger::silent::New(), cfg, opts);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // By default the length is withheld (-1) although the text is at hand, so most puts here take
  // the path for bodies of unknown length.
  core::Error Put(const std::string& name, std::string_view data, int64_t size = -1) {
    StringReader r(data);
    return client_->PutObject(ctx_, name, r, size);
  }

  // Reads to the end of the object. An error is recorded as a test failure and ends the loop, and
  // the bytes received up to then are returned.
  static std::string ReadStream(ObjectReader& r) {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n) << n.error().Text();
      // The test for an error comes first because *n may be read only when the result holds a
      // value.
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  // Puts count small objects under dir, from eight tasks (not a thread
  // per object: under the address sanitizer a thread costs more than its
  // put).
  void PutMany(const std::string& dir, int count) {
    constexpr int kTasks = 8;
    core::TaskGroup g(ctx_, kTasks);
    for (int t = 0; t < kTasks; ++t) {
      g.Go([this, dir, t, count](const core::Context& c) -> core::Error {
        // Each task takes every eighth number from its own start: task 0 puts 0, 8, 16 and so on,
        // task 1 puts 1, 9, 17. No name is put twice and none is left out, even when count is no
        // multiple of eight.
        for (int i = t; i < count; i += kTasks) {
          // StringReader only views its text, so the string needs a name and must outlive the put.
          std::string body = std::to_string(i);
          StringReader r(body);
          // The number is padded to five digits so that the order of the names as text is also
          // their numeric order: k00009 comes before k00010. ManyPages compares the listing by
          // index and relies on this.
          if (auto err = client_->PutObject(c, fmt::format("{}k{:05}", dir, i), r, -1)) return err;
        }
        return {};
      });
    }
    auto err = g.Wait();
    ASSERT_FALSE(err) << err.Text();
  }

  void ManyPages(int count, int pageSize);

  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<Client> client_;
  std::string prefix_;
  // Static because the suite-wide set-up and tear-down run without a fixture object.
  static inline std::unique_ptr<Server> server_;
};

TEST_F(S3ClientTest, EveryOperationOnOneObject) {
  // The space and the two UTF-8 bytes of an accented letter must be encoded in the path, and the
  // signature must cover the same encoding.
  const std::string a = prefix_ + "dir/a b\xc3\xa9.txt";
  const std::string b = prefix_ + "dir/copy";
  ASSERT_FALSE(Put(a, "first", 5));
  ASSERT_FALSE(Put(a, "second version"));  // replaces it

  auto st = client_->StatObject(ctx_, a);
  ASSERT_TRUE(st) << st.error().Text();
  // The length of "second version", not the 5 of the first put, shows that the object was
  // replaced.
  EXPECT_EQ(st->Size, 14);
  // The two times may come from different clocks and the object is slightly older than now, so a
  // difference of up to five minutes either way is accepted.
  EXPECT_LT(std::abs(st->LastModified.Sub(core::Time::Now()).Seconds()), 300);

  auto full = client_->GetFullObject(ctx_, a);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(*full, "second version");
  auto stream = client_->GetObject(ctx_, a);
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(ReadStream(**stream), "second version");

  // The copy creates b, then replaces it; the source stays.
  auto copied = client_->CopyObject(ctx_, b, a);
  ASSERT_FALSE(copied) << copied.Text();
  // Changes the source between the copies; without this, b would hold "second version" either way
  // and a second copy that did nothing would go unnoticed.
  ASSERT_FALSE(Put(a, "third"));
  copied = client_->CopyObject(ctx_, b, a);
  ASSERT_FALSE(copied) << copied.Text();
  // A failed read becomes "?", which no object here contains, so it shows as a mismatch.
  EXPECT_EQ(client_->GetFullObject(ctx_, b).value_or("?"), "third");
  EXPECT_EQ(client_->GetFullObject(ctx_, a).value_or("?"), "third");

  auto listed = client_->GetObjectsMetadata(ctx_, prefix_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  // The listing is in name order, and "dir/a b" sorts before "dir/copy".
  EXPECT_EQ((*listed)[0].Key, a);
  EXPECT_EQ((*listed)[1].Key, b);
  EXPECT_FALSE((*listed)[0].LastModified.IsZero());

  ASSERT_FALSE(client_->RemoveObject(ctx_, a));
  EXPECT_EQ(client_->StatObject(ctx_, a).error(), ErrObjectNotExist);
  EXPECT_TRUE(client_->StatObject(ctx_, b));
  // An empty object, and removing what is not there.
  ASSERT_FALSE(Put(prefix_ + "empty", ""));
  EXPECT_EQ(client_->GetFullObject(ctx_, prefix_ + "empty").value_or("?"), "");
  EXPECT_FALSE(client_->RemoveObject(ctx_, prefix_ + "never"));

  // A name of characters the path encodes. (The test server escapes "&",
  // "'", "<" and ">" twice in its listings.)
  const std::string odd = prefix_ + "odd/+=;:@$,?#[]!()* %~\xe2\x98\xba";
  ASSERT_FALSE(Put(odd, "odd"));
  EXPECT_EQ(client_->GetFullObject(ctx_, odd).value_or("?"), "odd");
  auto oddList = client_->GetObjectsMetadata(ctx_, prefix_ + "odd/");
  // Both conditions must hold before the first element is read below.
  ASSERT_TRUE(oddList && oddList->size() == 1);
  EXPECT_EQ((*oddList)[0].Key, odd);
  // A bare "+" in a query is commonly read as a space. The prefix must be sent encoded, or it
  // would match nothing and the object would still be found afterwards.
  auto removed = client_->RemoveAll(ctx_, prefix_ + "odd/+");
  ASSERT_FALSE(removed) << removed.Text();
  EXPECT_EQ(client_->StatObject(ctx_, odd).error(), ErrObjectNotExist);
}

TEST_F(S3ClientTest, AMissingObjectIsOneErrorForEveryRead) {
  const std::string name = prefix_ + "absent";
  auto st = client_->StatObject(ctx_, name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrObjectNotExist);  // the value itself
  auto get = client_->GetObject(ctx_, name);
  ASSERT_FALSE(get);
  EXPECT_TRUE(core::Is(get.error(), ErrObjectNotExist));
  auto full = client_->GetFullObject(ctx_, name);
  ASSERT_FALSE(full);
  // Wrapping adds context for the reader of the message but must leave the cause recognisable to
  // callers.
  EXPECT_TRUE(core::Is(core::Wrap(full.error(), "read backup_info"), ErrObjectNotExist));
  // The exact text shows that the error arrives without a "failed to get object" in front, as
  // StatObject gave it.
  EXPECT_EQ(full.error().Text(), "object doesn't exist");
  // A copy from nothing is the service's own answer, still recognisable.
  auto cp = client_->CopyObject(ctx_, prefix_ + "to", name);
  // An Error is true when it holds a failure, the reverse of a Result, so this asserts that the
  // copy failed.
  ASSERT_TRUE(cp);
  EXPECT_TRUE(core::Is(cp, ErrObjectNotExist)) << cp.Text();
  EXPECT_EQ(ErrorCode(cp), "NoSuchKey");
}

// Listing and removal over many pages: count objects listed in pages of
// pageSize names.
void S3ClientTest::ManyPages(int count, int pageSize) {
  Options opts;
  opts.ListPageSize = pageSize;
  // A page size of 0 leaves the limit to the service. This client does the listing and removal;
  // the puts go through the fixture's client_.
  auto client = NewClient(server_->Config(), opts);
  const std::string dir = prefix_ + "wal/";
  PutMany(dir, count);
  // This name begins with "wal" but not with "wal/", so it would be listed and removed if the
  // prefix lost its closing slash.
  ASSERT_FALSE(Put(prefix_ + "walx", "outside the directory"));

  auto listed = client->GetObjectsMetadata(ctx_, "//" + dir);  // leading slashes are dropped
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), static_cast<size_t>(count));
  // Comparing by index finds a name lost, repeated or out of order where one page joins the next.
  for (int i = 0; i < count; ++i) ASSERT_EQ((*listed)[i].Key, fmt::format("{}k{:05}", dir, i));
  // A prefix may end inside a name: k0024 matches k00240 to k00249, ten names for both counts used
  // below.
  EXPECT_EQ(client->GetObjectsMetadata(ctx_, dir + "k0024")->size(), 10u);
  auto none = client->GetObjectsMetadata(ctx_, prefix_ + "nothing/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto removed = client->RemoveAll(ctx_, "/" + dir);
  ASSERT_FALSE(removed) << removed.Text();
  EXPECT_TRUE(client->GetObjectsMetadata(ctx_, dir)->empty());
  EXPECT_TRUE(client->StatObject(ctx_, prefix_ + "walx")) << "a name beside the prefix was removed";
  EXPECT_FALSE(client->RemoveAll(ctx_, dir));  // nothing left: still a success
}

// Pages of 100 names: continuation and one bulk deletion per page.
TEST_F(S3ClientTest, ListingAndRemovalOverManyPages) { ManyPages(350, 100); }

// The same over the service's own pages of 1000 names and bulk deletions of
// 1000.
TEST_F(S3ClientTest, ListingAndRemovalOf2500Keys) { ManyPages(2500, 0); }

TEST_F(S3ClientTest, PutsOfUnknownLength) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;
  };
  // The smallest part size Options allows, which keeps the bodies small. The 50 MB case still
  // makes nine full parts and a tenth of 2814080 bytes.
  const size_t part = 5 * 1024 * 1024;
  const std::vector<Case> cases = {
      {"50 MB in parts", 50 * 1000 * 1000, -1},
      {"exactly one part", part, -1},
      {"one byte over a part", part + 1, -1},
      {"a declared length over a part", 2 * part + 7, static_cast<int64_t>(2 * part + 7)},
      {"under a part", 1000, -1},
  };
  // The seed also names the object, so every case has its own name and its own content.
  uint32_t seed = 1;
  for (const auto& c : cases) {
    auto client = NewClient(server_->Config(), PartOptions(part));
    const std::string name = prefix_ + std::to_string(seed);
    Generated body(c.size, seed);
    ASSERT_FALSE(client->PutObject(ctx_, name, body, c.declared)) << c.name;
    auto st = client->StatObject(ctx_, name);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->Size, static_cast<int64_t>(c.size)) << c.name;
    auto stream = client->GetObject(ctx_, name);
    ASSERT_TRUE(stream) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadStream(**stream) == Generated::Expected(c.size, seed)) << c.name;
    ++seed;
  }
  // A source that breaks after two parts leaves no object behind.
  auto client = NewClient(server_->Config(), PartOptions(part));
  // The source holds four parts but breaks shortly after the second, so two whole parts have been
  // read and a third begun when the error comes.
  Generated broken(4 * part, 9, 2 * part + 10);
  auto err = client->PutObject(ctx_, prefix_ + "broken", broken, -1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to put object: source broke");
  EXPECT_EQ(client->StatObject(ctx_, prefix_ + "broken").error(), ErrObjectNotExist);
}

TEST_F(S3ClientTest, AWrongKeyIsRefused) {
  struct Case {
    std::string name;
    std::string access, secret;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"wrong secret", server_->AccessKey(), server_->SecretKey() + "x", "SignatureDoesNotMatch"},
      {"unknown access key", "nobody", server_->SecretKey(), "InvalidAccessKeyId"},
  };
  // Put with the right keys, so the object exists and "absent" would be a wrong answer to the
  // refused read below.
  ASSERT_FALSE(Put(prefix_ + "there", "x"));
  for (const auto& c : cases) {
    S3Config cfg = server_->Config();
    cfg.AccessKey = c.access;
    cfg.SecretKey = c.secret;
    auto bad = NewClient(cfg);
    StringReader r("x");
    auto put = bad->PutObject(ctx_, prefix_ + "denied", r, -1);
    EXPECT_EQ(ErrorCode(put), c.code) << c.name << ": " << put.Text();
    auto get = bad->GetFullObject(ctx_, prefix_ + "there");
    ASSERT_FALSE(get) << c.name;
    // A HEAD answer has no body: refused, and never taken for absent.
    EXPECT_FALSE(core::Is(get.error(), ErrObjectNotExist)) << c.name;
    auto list = bad->GetObjectsMetadata(ctx_, prefix_);
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(ErrorCode(list.error()), c.code) << c.name;
  }
  // Asked through the client with the right keys, since the refused one could not tell whether its
  // put left anything.
  EXPECT_EQ(client_->StatObject(ctx_, prefix_ + "denied").error(), ErrObjectNotExist);
}

TEST_F(S3ClientTest, OneClientServesParallelTasks) {
  std::atomic<int> mismatches{0};
  core::TaskGroup g(ctx_, 16);
  for (int i = 0; i < 64; ++i) {
    g.Go([&, i](const core::Context& c) -> core::Error {
      const std::string name = fmt::format("{}p{}", prefix_, i);
      // Bodies run from 1000 to 3331 bytes. The letters repeat after 26 tasks but the lengths
      // never do, so an answer delivered to the wrong task is always seen.
      const std::string body(1000 + i * 37, static_cast<char>('a' + i % 26));
      StringReader r(body);
      if (auto err = client_->PutObject(c, name, r, -1)) return err;
      auto back = client_->GetFullObject(c, name);
      if (!back) return back.error();
      // Counted, not returned as an error, so the other tasks run on and a mix-up is told apart
      // from a failed request.
      if (*back != body) ++mismatches;
      return {};
    });
  }
  ASSERT_FALSE(g.Wait());
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(S3ClientSettings, RefusedSettings) {
  S3Config good;
  good.Host = "127.0.0.1";
  good.Port = "9000";
  good.AccessKey = "a";
  good.SecretKey = "s";
  good.Bucket = "b";
  struct Case {
    std::string name;
    S3Config cfg;
    std::string error;
  };
  // Each case is a copy of the good settings with one change, so the expected error can come from
  // that field alone.
  auto with = [&](auto change) {
    S3Config c = good;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"no host", with([](S3Config& c) { c.Host.clear(); }), "failed to create s3 client: invalid endpoint host \"\""},
      {"a path in the host", with([](S3Config& c) { c.Host = "h/x"; }),
       "failed to create s3 client: invalid endpoint host \"h/x\""},
      {"a port that is no number", with([](S3Config& c) { c.Port = "90x"; }),
       "failed to create s3 client: invalid endpoint port \"90x\""},
      {"a port out of range", with([](S3Config& c) { c.Port = "70000"; }),
       "failed to create s3 client: invalid endpoint port \"70000\""},
      {"no bucket", with([](S3Config& c) { c.Bucket.clear(); }), "failed to create s3 client: empty bucket name"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(logger::silent::New(), c.cfg);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Text(), c.error) << c.name;
  }
  auto noLog = Client::New(nullptr, good);
  ASSERT_FALSE(noLog);
  // The missing logger is reported as the bare error, without the "failed to create s3 client" in
  // front.
  EXPECT_EQ(noLog.error(), ErrInvalidLogger);
  auto noCA = Client::New(logger::silent::New(), good, CAOptions("/nonexistent/ca.pem"));
  ASSERT_FALSE(noCA);
  // rfind with position 0 tests only the start of the text; what follows depends on how opening
  // the file failed.
  EXPECT_EQ(noCA.error().Text().rfind("failed to create s3 client: ", 0), 0u) << noCA.error().Text();
}

// TLS exactly when s3_secure is "on"; the server's certificate is checked.
TEST(S3ClientTLS, SecureOnlyWhenOn) {
  auto ctx = core::Context::Background();
  auto tls = Server::Start(ctx, TLSOptions());
  ASSERT_TRUE(tls) << tls.error().Text();
  auto plain = Server::Start(ctx);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto log = logger::silent::New();

  auto trusted = Client::New(log, (*tls)->Config(), CAOptions((*tls)->CAFile()));
  ASSERT_TRUE(trusted);
  StringReader r("over tls");
  ASSERT_FALSE((*trusted)->PutObject(ctx, "t", r, -1));
  EXPECT_EQ((*trusted)->GetFullObject(ctx, "t").value_or("?"), "over tls");

  // The system's authorities do not know the test's.
  auto untrusted = Client::New(log, (*tls)->Config());
  // Creating the client does not look at the server's certificate; the refusal comes with the
  // first request, when the connection is made.
  auto refused = (*untrusted)->StatObject(ctx, "t");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("https://"), std::string::npos) << refused.error().Text();

  // Any other value of s3_secure is plain HTTP.
  for (std::string secure : {"true", "ON", "", "off"}) {
    S3Config cfg = (*plain)->Config();
    cfg.HTTPS = secure;
    auto c = Client::New(log, cfg);
    StringReader body("plain");
    EXPECT_FALSE((*c)->PutObject(ctx, "p", body, -1)) << secure;
    // The second half of the proof: the same value that reaches the plain server must fail against
    // the TLS one, which shows that HTTPS was not used.
    S3Config toTLS = (*tls)->Config();
    toTLS.HTTPS = secure;
    auto wrong = Client::New(log, toTLS);
    EXPECT_FALSE((*wrong)->StatObject(ctx, "t")) << "plain HTTP reached the TLS server with " << secure;
  }
}

// A server that is gone answers nothing: every call ends with a clear
// error, at once when the port refuses, at the caller's deadline when the
// server hangs.
TEST(S3ClientOutage, CallsEndWithinTheirTime) {
  auto ctx = core::Context::Background();
  auto server = Server::Start(ctx);
  ASSERT_TRUE(server) << server.error().Text();
  auto client = Client::New(logger::silent::New(), (*server)->Config());
  ASSERT_TRUE(client);
  StringReader r("x");
  // The object exists before the outage, so the failures below cannot be mistaken for a missing
  // name.
  ASSERT_FALSE((*client)->PutObject(ctx, "k", r, -1));

  (*server)->Freeze();
  {
    auto [c, cancel] = core::WithTimeout(ctx, std::chrono::milliseconds(700));
    auto got = (*client)->GetFullObject(c, "k");
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Text();
    // A cancel ends a stuck listing too.
    auto [cc, cancel2] = core::WithCancel(ctx);
    // The group runs under ctx, not cc, so the cancel it issues does not touch its own task.
    core::TaskGroup canceller(ctx);
    canceller.Go([&](const core::Context& tc) {
      (void)tc.Sleep(std::chrono::milliseconds(300));
      // The pause before this lets the listing get stuck first, so the cancel meets a call already
      // waiting.
      cancel2();
      return core::Error();
    });
    auto list = (*client)->GetObjectsMetadata(cc, "");
    (void)canceller.Wait();
    ASSERT_FALSE(list);
    EXPECT_TRUE(core::Is(list.error(), core::ErrCanceled)) << list.error().Text();
  }
  (*server)->Kill();
  auto [c, cancel] = core::WithTimeout(ctx, std::chrono::seconds(30));
  auto start = std::chrono::steady_clock::now();
  auto got = (*client)->StatObject(c, "k");
  cancel();
  ASSERT_FALSE(got);
  // The text tells a refused connection from a spent deadline: the retries wait about 1.4 s
  // together, far less than the 30 s allowed.
  EXPECT_NE(got.error().Text().find("connection refused"), std::string::npos) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vvz::adapter::s3
