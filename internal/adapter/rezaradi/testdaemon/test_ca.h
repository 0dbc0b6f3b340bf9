#pragma once
// A certificate authority made for one test: its certificate, and a server
// certificate it signed for the given subject alternative names, written
// as PEM files into a fresh temporary directory.

#include <string>
#include <vector>

namespace vvz::adapter::rezaradi::testdaemon {

struct TestCA {
  std::string dir;
  std::string ca_cert;      // path of the authority's certificate
  std::string server_cert;  // path of the server's certificate
  std::string server_key;   // path of the server's key
  ~TestCA();
};

// alt_names like "IP:127.0.0.1" or "DNS:localhost". Empty dir on failure.
TestCA MakeTestCA(const std::vector<std::string>& alt_names);

}  // namespace vvz::adapter::rezaradi::testdaemon
