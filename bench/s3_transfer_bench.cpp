// S3 put and get of 1 GB in 16 MB parts on loopback: the object-store
// client beside curl signing with its own Signature Version 4
// (--aws-sigv4), on the same test server in the same run. curl runs the
// same requests: the multipart upload's start, one PUT per part (its
// payload hashed and signed, as the client does) over one connection in
// one process, the completion, then one GET of the whole object.
//
//   s3_transfer_bench [MB] [ROUNDS]     (defaults 1024 and 2)
//
// Prints MB/s of each side per round, the best of each, and the ratio
// client / curl.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "internal/adapter/s3/client.h"
#include "internal/adapter/s3/sigv4.h"
#include "internal/logger/silent/silent.h"
#include "internal/testsupport/s3/server.h"

using namespace vvz;

namespace {

constexpr size_t kPart = 16 * 1024 * 1024;

// count parts of the same 16 MB of data.
class Repeated final : public adapter::s3::Reader {
 public:
  Repeated(const std::string& part, size_t count) : part_(part), left_(part.size() * count) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), left_);
    for (size_t done = 0; done < n;) {
      size_t at = (total_ + done) % part_.size();
      size_t k = std::min(n - done, part_.size() - at);
      std::memcpy(buf.data() + done, part_.data() + at, k);
      done += k;
    }
    left_ -= n;
    total_ += n;
    return n;
  }

 private:
  const std::string& part_;
  size_t left_;
  size_t total_ = 0;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "s3_transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command line; its failure ends the benchmark.
void Run(const std::string& line) {
  if (std::system(line.c_str()) != 0) Die("failed: " + line);
}

// curl takes the payload's hash from the request (it signs it, as the
// client signs its own): it is worked out here, within the timed run.
std::string HashHeader(std::string_view body) {
  return " -H 'x-amz-content-sha256: " + adapter::s3::SHA256Hex(body) + "'";
}

struct CurlSide {
  std::string dir, base, common, opts;  // common: "curl" and opts
  const std::string* part = nullptr;

  // The upload through curl: one process for the start, one for every part
  // over one kept connection, one for the completion.
  void Put(const std::string& name, size_t parts) {
    const std::string url = base + "/" + name;
    Run(common + HashHeader("") + " -X POST -o " + dir + "/init.xml '" + url + "?uploads='");
    std::smatch m;
    const std::string init = ReadFile(dir + "/init.xml");
    if (!std::regex_search(init, m, std::regex("<UploadId>([^<]+)</UploadId>"))) Die("no upload id: " + init);
    const std::string id = m[1];
    std::string line = common;
    for (size_t i = 1; i <= parts; ++i) {
      if (i > 1) line += " --next" + opts;
      line += HashHeader(*part) + " -X PUT --data-binary @" + dir + "/part -D " + dir + "/h" + std::to_string(i) + " -o /dev/null '" +
              url + "?partNumber=" + std::to_string(i) + "&uploadId=" + id + "'";
    }
    Run(line);
    std::string complete = "<CompleteMultipartUpload>";
    for (size_t i = 1; i <= parts; ++i) {
      const std::string headers = ReadFile(dir + "/h" + std::to_string(i));
      if (!std::regex_search(headers, m, std::regex("[Ee][Tt]ag: *(\"[^\"]+\")"))) Die("no etag: " + headers);
      complete += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>" + std::string(m[1]) +
                  "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    std::ofstream(dir + "/complete.xml") << complete;
    Run(common + HashHeader(complete) + " -X POST --data-binary @" + dir + "/complete.xml -o /dev/null '" + url + "?uploadId=" + id + "'");
  }
  void Get(const std::string& name) { Run(common + HashHeader("") + " -o /dev/null '" + base + "/" + name + "'"); }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const size_t parts = std::max<size_t>(1, mb / 16);
  const double total = static_cast<double>(parts * kPart) / (1024 * 1024);
  auto ctx = core::Context::Background();

  auto server = testsupport::s3::Server::Start(ctx);
  if (!server) Die("start the S3 server: " + server.error().Text());
  adapter::s3::Options options;
  options.PartSize = kPart;
  auto client = adapter::s3::Client::New(logger::silent::New(), (*server)->Config(), options);
  if (!client) Die(client.error().Text());

  std::string part(kPart, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 2654435761u) >> 13);

  char tmpl[] = "/tmp/vvz-s3-bench-XXXXXX";
  CurlSide curl;
  curl.dir = ::mkdtemp(tmpl);
  curl.part = &part;
  std::ofstream(curl.dir + "/part", std::ios::binary) << part;
  // The keys in a private configuration file, never on a command line.
  const std::string config = curl.dir + "/curl.config";
  {
    std::ofstream out(config);
    out << "user = \"" << (*server)->AccessKey() << ":" << (*server)->SecretKey() << "\"\n";
  }
  ::chmod(config.c_str(), 0600);
  curl.base = "http://" + (*server)->Host() + ":" + std::to_string((*server)->Port()) + "/" + (*server)->Bucket();
  curl.opts = " -sS -f -K " + config + " --aws-sigv4 aws:amz:us-east-1:s3";
  curl.common = "curl" + curl.opts;

  std::printf("%zu MB in %zu parts of 16 MB, %d rounds\n", parts * 16, parts, rounds);
  std::printf("%-6s %-6s %10s %10s\n", "round", "op", "client", "curl");
  double best[2][2] = {{0, 0}, {0, 0}};  // [put|get][client|curl], MB/s
  for (int r = 1; r <= rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    Repeated body(part, parts);
    if (auto err = (*client)->PutObject(ctx, "bench/client", body, -1)) Die(err.Text());
    const double clientPut = total / Seconds(start);

    start = std::chrono::steady_clock::now();
    curl.Put("bench/curl", parts);
    const double curlPut = total / Seconds(start);

    start = std::chrono::steady_clock::now();
    auto stream = (*client)->GetObject(ctx, "bench/client");
    if (!stream) Die(stream.error().Text());
    std::string buf(1 << 20, '\0');
    size_t got = 0;
    for (;;) {
      auto n = (*stream)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) Die(n.error().Text());
      if (*n == 0) break;
      got += *n;
    }
    stream->reset();
    const double clientGet = total / Seconds(start);
    if (got != parts * kPart) Die("short read");

    start = std::chrono::steady_clock::now();
    curl.Get("bench/curl");
    const double curlGet = total / Seconds(start);

    std::printf("%-6d %-6s %10.1f %10.1f\n", r, "put", clientPut, curlPut);
    std::printf("%-6d %-6s %10.1f %10.1f\n", r, "get", clientGet, curlGet);
    std::fflush(stdout);
    best[0][0] = std::max(best[0][0], clientPut);
    best[0][1] = std::max(best[0][1], curlPut);
    best[1][0] = std::max(best[1][0], clientGet);
    best[1][1] = std::max(best[1][1], curlGet);
  }
  std::printf("best MB/s: put client %.1f curl %.1f ratio %.2f; get client %.1f curl %.1f ratio %.2f\n", best[0][0],
              best[0][1], best[0][0] / best[0][1], best[1][0], best[1][1], best[1][0] / best[1][1]);
  std::system(("rm -rf " + curl.dir).c_str());
  return 0;
}
