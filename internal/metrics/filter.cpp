/*
 * Wraps a metrics handler so that a client sees just the lines of one service. The inner handler
 * writes into a buffer; its body is unpacked if it is gzip, filtered line by line, and then sent
 * with the recorded headers and status. Nothing reaches the real writer before the inner handler
 * has returned, which is what still allows a 500 when unpacking fails.
 */
#include <zlib.h>

#include "internal/metrics/meter.h"

namespace vvz::metrics {

namespace {

// The recording writer of the filter.
class metricWriter final : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header; }
  void WriteHeader(int code) override {
    // Later status codes are ignored, and a write without one settles it at 200.
    if (!wrote) statusCode = code;
    wrote = true;
  }
  core::Result<size_t> Write(std::string_view d) override {
    if (!wrote) WriteHeader(200);
    data.append(d);
    return d.size();
  }
  http::HeaderMap header;
  int statusCode = 200;
  bool wrote = false;
  std::string data;
};

core::Result<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  // The added 16 makes zlib accept gzip framing and nothing else.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::Fail(core::New("gzip: cannot start decompression"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // zlib can fail without setting a message, for instance on empty input.
      std::string msg = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return core::Fail(core::Errorf("gzip: {}", msg));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // The input is used up and the buffer was not filled, so no output is pending either: the
    // stream was cut short.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return core::Fail(core::New("gzip: unexpected end of data"));
    }
  }
  inflateEnd(&zs);
  return out;
}

// The search resumes behind the match in the source, so a replacement that contains the searched
// text, as prefix + stem does, is not replaced again. The searched text must not be empty, or the
// position would not advance.
std::string ReplaceAll(std::string_view line, const std::string& from, const std::string& to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = line.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(line.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
  }
  out.append(line.substr(pos));
  return out;
}

std::string Filter(std::string_view text, const std::string& prefix, bool withStats) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The prefix may stand anywhere in the line, which is how HELP and TYPE lines are kept too.
    // Testing it first also keeps a line that already has the prefix from getting it twice.
    if (line.find(prefix) != std::string_view::npos) {
      out.append(line);
      out += '\n';
      continue;
    }
    if (!withStats) continue;
    for (const auto& stem : RuntimeStems()) {
      if (line.find(stem) == std::string_view::npos) continue;
      out += ReplaceAll(line, stem, prefix + stem);
      out += '\n';
      // The first matching stem decides; going on could write the line a second time.
      break;
    }
  }
  return out;
}

}  // namespace

http::Handler FilteredHandler(http::Handler inner, std::string serviceName, bool withStats) {
  // An empty service name leaves "_", which matches nearly any metric line.
  std::string prefix = serviceName + "_";
  return [inner = std::move(inner), prefix, withStats](http::ResponseWriter& w, http::Request& r) {
    metricWriter rec;
    inner(rec, r);
    std::string body = std::move(rec.data);
    if (rec.header.Get("Content-Encoding") == "gzip") {
      auto plain = Gunzip(body);
      if (!plain) {
        w.WriteHeader(500);
        return;
      }
      body = std::move(*plain);
      // These two described the packed body and would be wrong for the plain text.
      rec.header.Del("Content-Encoding");
      rec.header.Del("Content-Length");
    }
    std::string filtered = Filter(body, prefix, withStats);
    // Deleting comes first in a loop of its own; done together with adding, a header with several
    // values would lose the earlier ones.
    for (const auto& [k, v] : rec.header.All()) w.Header().Del(k);
    for (const auto& [k, v] : rec.header.All()) w.Header().Add(k, v);
    w.WriteHeader(rec.statusCode);
    (void)w.Write(filtered);
  };
}

}  // namespace vvz::metrics
