#include "internal/pg/connect/scram.h"

#include <libpq-fe.h>

#include <memory>

namespace vvz::pg::connect {

core::Result<std::string> ScramVerifier(std::string_view password) {
  // libpq builds a verifier of a named algorithm without asking a server,
  // but only for a connection object: one that never connected serves
  // (a socket directory that does not exist fails at once, off the network).
  const char* keys[] = {"host", "connect_timeout", nullptr};
  const char* values[] = {"/nonexistent", "1", nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keys, values, 0), &PQfinish);
  if (!conn) return core::Fail(core::New("scram verifier: out of memory"));
  const std::string text(password);
  std::unique_ptr<char, decltype(&PQfreemem)> verifier(
      PQencryptPasswordConn(conn.get(), text.c_str(), "", "scram-sha-256"), &PQfreemem);
  if (!verifier) return core::Fail(core::Errorf("scram verifier: {}", PQerrorMessage(conn.get())));
  return std::string(verifier.get());
}

}  // namespace vvz::pg::connect
