#include "internal/port/http/test_client.h"
#include "internal/testsupport/net/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vvz::port::http::testing {

namespace {
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

int FreePort() {
  auto port = testsupport::net::FreePort();
  // 0 tells the caller that no port was found.
  return port ? *port : 0;
}

bool CanConnect(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WaitListening(int port) {
  // 500 tries with 10 ms between them make up the 5 s. Each successful try is a real connection
  // that the server sees opened and closed.
  for (int i = 0; i < 500; ++i) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds wait,
                        std::chrono::milliseconds* elapsed) {
  int fd = Connect(port);
  if (fd < 0) return "<connect failed>";
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of ending the test
  // process by SIGPIPE.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + wait;
  std::string out;
  char buf[4096];
  while (true) {
    // Worked out anew each round, so a peer that trickles bytes cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the peer's close and a negative value an error; what was read before is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (elapsed)
    *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  return out;
}

std::string StreamExchange(int port, const std::string& head, const std::function<std::string_view()>& more,
                           std::chrono::milliseconds wait) {
  int fd = Connect(port);
  if (fd < 0) return "<connect failed>";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A view and not a copy, so head must stay alive during the call.
  std::string_view pending = head;
  std::string out;
  bool sending = true;
  char buf[4096];
  while (true) {
    // The next piece is asked for only once the last one is fully sent, which lets more reuse its
    // buffer. An empty function means that head is all there is.
    if (sending && pending.empty()) {
      pending = more ? more() : std::string_view();
      if (pending.empty()) sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is dropped once sending ends; a writable socket would otherwise wake poll at once
    // and make the loop spin.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        // Reading goes before sending, so a peer stuck on its own unread answer is drained and can
        // take more input.
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // send may take only a part: if 4 of 10 bytes go out, the other 6 stay pending for the next
      // round.
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sending = false;  // the peer stopped taking it
    }
  }
  ::close(fd);
  return out;
}

Running::Running(Server srv) : srv_(std::move(srv)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Set before the thread starts, so Cancel works from the first moment. The thread uses this
  // object through this, so it must not outlive it.
  cancel_ = cancel;
  thread_ = std::thread([this, ctx] { srv_.Start(ctx); });
}

Running::~Running() { Stop(); }

void Running::Cancel() {
  if (cancel_) cancel_();
}

void Running::Join() {
  // The check allows repeated calls, as when the destructor follows an explicit Stop. Destroying a
  // thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.join();
}

void Running::Stop() {
  Cancel();
  Join();
}

void CaptureLogger::Write(logger::Level level, std::string message, logger::Fields fields,
                          const std::source_location&) {
  std::lock_guard lock(mu_);
  entries_.push_back({level, std::move(message), std::move(fields)});
}

uint64_t CaptureLogger::LogCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<Entry> CaptureLogger::Entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while logging goes on.
  return entries_;
}

bool CaptureLogger::Contains(logger::Level level, std::string_view text) const {
  // The level must match exactly, the text only in part: "deadline" finds "context deadline
  // exceeded".
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  return false;
}

TestCert MakeTestCert() {
  char tmpl[] = "/tmp/vvz-http-cert-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  TestCert tc{tmpl, std::string(tmpl) + "/cert.pem", std::string(tmpl) + "/key.pem"};

  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same, as the certificate signs itself.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, pkey, EVP_sha256());

  FILE* f = std::fopen(tc.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(tc.key.c_str(), "w");
  // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return tc;
}

}  // namespace vvz::port::http::testing
