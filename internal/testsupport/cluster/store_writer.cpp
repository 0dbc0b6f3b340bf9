/*
 * Reads and writes single etcd keys by posting JSON to the gateway's /v3/kv paths. Put and Get
 * encode the key as base64, the form in which the gateway takes bytes, and send it through Call.
 * Call opens a new connection for each request and turns transport errors and any status other
 * than 200 into an error.
 */
#include "internal/testsupport/cluster/store_writer.h"

#include "internal/json/base64.h"

#include <httplib.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace vvz::testsupport::cluster {

StoreWriter::StoreWriter(std::string endpoint) : endpoint_(std::move(endpoint)) {}

core::Result<std::string> StoreWriter::Call(const core::Context& ctx, const std::string& path,
                                            const std::string& body) const {
  if (auto err = ctx.Err()) return core::Fail(err);
  httplib::Client client(endpoint_);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  client.set_write_timeout(5, 0);
  auto res = client.Post(path, body, "application/json");
  if (!res) return core::Fail(core::Errorf("etcd {}{}: {}", endpoint_, path, httplib::to_string(res.error())));
  if (res->status != 200) return core::Fail(core::Errorf("etcd {}{}: status {}: {}", endpoint_, path, res->status, res->body));
  return res->body;
}

core::Error StoreWriter::Put(const core::Context& ctx, const std::string& key, const std::string& value) const {
  nlohmann::json req = {{"key", json::EncodeBase64(key)}, {"value", json::EncodeBase64(value)}};
  auto res = Call(ctx, "/v3/kv/put", req.dump());
  if (!res) return core::Wrap(res.error(), "put " + key);
  return {};
}

core::Result<std::optional<std::string>> StoreWriter::Get(const core::Context& ctx, const std::string& key) const {
  nlohmann::json req = {{"key", json::EncodeBase64(key)}};
  auto res = Call(ctx, "/v3/kv/range", req.dump());
  if (!res) return core::Fail(core::Wrap(res.error(), "get " + key));
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, tested
  // next.
  auto doc = nlohmann::json::parse(*res, nullptr, false);
  if (doc.is_discarded()) return core::Fail(core::Errorf("get {}: bad reply {}", key, *res));
  // etcd leaves kvs out when no key matches, so a missing key gives an empty optional and not an
  // error.
  if (!doc.contains("kvs") || doc["kvs"].empty()) return std::optional<std::string>();
  auto value = json::DecodeBase64(doc["kvs"][0].value("value", ""));
  if (!value) return core::Fail(value.error());
  return std::optional<std::string>(*value);
}

}  // namespace vvz::testsupport::cluster
