#include "internal/testsupport/cluster/store_writer.h"

#include <httplib.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace vvz::testsupport::cluster {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::string> Base64Decode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kAlphabet, c);
    if (c == '\0' || p == nullptr) return core::Fail(core::Errorf("bad base64 character {:d}", int(c)));
    acc = (acc << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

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
  nlohmann::json req = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  auto res = Call(ctx, "/v3/kv/put", req.dump());
  if (!res) return core::Wrap(res.error(), "put " + key);
  return {};
}

core::Result<std::optional<std::string>> StoreWriter::Get(const core::Context& ctx, const std::string& key) const {
  nlohmann::json req = {{"key", Base64Encode(key)}};
  auto res = Call(ctx, "/v3/kv/range", req.dump());
  if (!res) return core::Fail(core::Wrap(res.error(), "get " + key));
  auto doc = nlohmann::json::parse(*res, nullptr, false);
  if (doc.is_discarded()) return core::Fail(core::Errorf("get {}: bad reply {}", key, *res));
  if (!doc.contains("kvs") || doc["kvs"].empty()) return std::optional<std::string>();
  auto value = Base64Decode(doc["kvs"][0].value("value", ""));
  if (!value) return core::Fail(value.error());
  return std::optional<std::string>(*value);
}

}  // namespace vvz::testsupport::cluster
