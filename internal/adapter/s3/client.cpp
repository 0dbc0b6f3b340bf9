/*
 * Talks to an S3 service over HTTP: reads, writes, lists, copies and deletes objects of one
 * bucket. Public methods open a tracing span, build a signed request with request(), and mostly
 * send it through exchange(), which repeats passing failures. Answers other than 2xx become
 * ServiceError values, and a missing object is reported as ErrObjectNotExist. Uploads go out as
 * one request or in parts, depending on how much the body holds, and a multipart upload that fails
 * is aborted. Listings are followed page by page through continuation tokens.
 */
#include "internal/adapter/s3/client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/adapter/s3/xml.h"
#include "internal/tls/tls.h"
#include "internal/tracing/span.h"

namespace vvz::adapter::s3 {
namespace {

// S3 refuses smaller parts, except for the last one of an upload; New raises a smaller configured
// size to this.
constexpr size_t kMinPartSize = 5 * 1024 * 1024;
// The highest part number S3 accepts. With the smallest part size an upload can reach 10000 * 5
// MiB, about 48.8 GiB; larger objects need a larger part size.
constexpr int kMaxParts = 10000;
// Signed in place of the body's hash when request() is told not to sign the payload; the signature
// then does not cover the body.
constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";
// How long the abort of a failed upload may take once the caller's
// context has ended.
constexpr auto kAbortTimeout = std::chrono::seconds(30);
// Tries of one request, and the pause before the second (doubling).
constexpr int kAttempts = 4;
// With four tries the pauses are 200, 400 and 800 ms, 1.4 s in all.
constexpr auto kRetryPause = core::Millisecond * 200;

// Only leading slashes go: "/base/wal/" becomes "base/wal/". The closing slash matters, as without
// it the prefix would also match "base/wal2".
std::string_view TrimSlashes(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  return prefix;
}

bool Success(long status) { return status >= 200 && status < 300; }

// "Wed, 12 Oct 2009 17:50:00 GMT"
core::Time ParseHTTPDate(const std::string& text) {
  // The zone is not parsed; timegm reads the fields as UTC, which is what the GMT of HTTP dates
  // means. Text that does not fit the format gives a default Time.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return {};
  return core::Time::Unix(timegm(&tm));
}

// Gives a code to answers that bring none of their own, such as those to HEAD, which have no body.
// An unlisted status keeps its number: 500 gives "HTTP500".
std::string DefaultCode(long status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 403:
      return "AccessDenied";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 501:
      return "NotImplemented";
    case 503:
      return "SlowDown";
    default:
      return "HTTP" + std::to_string(status);
  }
}

// An answer of the service; NoSuchKey answers are also ErrObjectNotExist.
core::Error MakeServiceError(long status, std::string code, std::string message, std::string resource) {
  // Decided before code is moved into the error below.
  const bool missing = code == "NoSuchKey";
  auto err = core::MakeError<ServiceError>(status, std::move(code), std::move(message), std::move(resource));
  if (missing) return core::WrapText(err.Text(), err, ErrObjectNotExist);
  return err;
}

// An <Error> document answered with a success status (a copy or the
// completion of an upload that failed on the way).
core::Error EmbeddedError(const HTTPRequest& req, const HTTPResponse& resp) {
  auto doc = ParseXML(resp.Body);
  // An answer that cannot be parsed counts as a failure, since it does not show that the operation
  // succeeded.
  if (!doc) return core::Errorf("{} {}: unreadable answer: {}", req.Method, req.URL, doc.error());
  if (doc->Name != "Error") return {};
  return MakeServiceError(resp.Status, doc->ChildText("Code"), doc->ChildText("Message"), req.Method + " " + req.URL);
}

// Replaces out with up to limit bytes. ended is set only when a read returns 0, so a body of
// exactly limit bytes leaves it false and the caller finds the end on its next call.
core::Error ReadAll(Reader& body, std::string& out, size_t limit, bool* ended) {
  out.clear();
  *ended = false;
  // The buffer grows with what the body gives, so a small object costs a
  // small buffer, and the bytes are read straight into it, never zeroed
  // first.
  constexpr size_t kFirstChunk = 64 * 1024;
  constexpr size_t kMaxChunk = 4 * 1024 * 1024;
  size_t chunk = kFirstChunk;
  core::Error failed;
  while (out.size() < limit) {
    const size_t at = out.size();
    const size_t want = std::min(chunk, limit - at);
    size_t got = 0;
    // The callback returns the final length, so a short read leaves no unfilled tail. It cannot
    // return an error itself, hence failed; got is then 0 and out keeps the bytes of the earlier
    // reads.
    out.resize_and_overwrite(at + want, [&](char* p, size_t) {
      auto n = body.Read(std::span<char>(p + at, want));
      if (n) got = *n;
      else failed = n.error();
      return at + got;
    });
    if (failed) return failed;
    if (got == 0) {
      *ended = true;
      return {};
    }
    // Chunks grow from 64 KiB through 128 and 256 KiB up to 4 MiB.
    chunk = std::min(chunk * 2, kMaxChunk);
  }
  return {};
}

}  // namespace

// Without a message the code takes its place and so appears twice, as in "NotFound (NotFound,
// status 404)".
std::string ServiceError::Text() const {
  return fmt::format("{}: {} ({}, status {})", resource_, message_.empty() ? code_ : message_, code_, status_);
}

// Gives "" when err holds no ServiceError, for instance after a lost connection.
std::string ErrorCode(const core::Error& err) {
  const auto* e = core::As<ServiceError>(err);
  return e ? e->Code() : std::string();
}

// Returns 0 once the data is used up, which ReadAll takes as the end of the body.
core::Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

core::Result<std::shared_ptr<Client>> Client::New(logger::LoggerPtr log, const S3Config& config, Options options) {
  auto invalid = [](const std::string& why) {
    return core::Fail(core::Errorf("failed to create s3 client: {}", why));
  };
  // These characters would end the host part of the URL or change its meaning.
  if (config.Host.empty() || config.Host.find_first_of("/?#@ ") != std::string::npos)
    return invalid(fmt::format("invalid endpoint host {}", core::Quote(config.Host)));
  if (!config.Port.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(config.Port.data(), config.Port.data() + config.Port.size(), port);
    // The pointer must reach the end of the text: "90x" parses as 90 but stops at the x and is
    // refused.
    if (ec != std::errc() || p != config.Port.data() + config.Port.size() || port < 1 || port > 65535)
      return invalid(fmt::format("invalid endpoint port {}", core::Quote(config.Port)));
  }
  if (config.Bucket.empty()) return invalid("empty bucket name");
  std::string caPEM;
  if (!options.CAFile.empty()) {
    auto tls = tls::NewTLSConfig("", "", options.CAFile);
    if (!tls) return core::Fail(core::Errorw(tls.error(), "failed to create s3 client: {}", tls.error()));
    // A file without a certificate is refused here rather than at the first connection.
    if (tls->TrustsNothing()) return invalid("the CA file holds no certificate");
    caPEM = tls->RootCAsPEM();
  }
  if (!log) return core::Fail(ErrInvalidLogger);

  std::shared_ptr<Client> c(new Client());
  c->log_ = std::move(log);
  c->bucket_ = config.Bucket;
  // Only the exact text "on" selects https; other values, "ON" included, give http.
  c->scheme_ = config.HTTPS == "on" ? "https" : "http";
  std::string host = config.Host;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 9000
  // becomes "[::1]:9000".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  c->endpoint_ = config.Port.empty() ? host : host + ":" + config.Port;
  c->region_ = config.Region;
  c->creds_ = Credentials{config.AccessKey, config.SecretKey};
  c->partSize_ = std::max(options.PartSize, kMinPartSize);
  // 0 leaves max-keys out of the listing, so the service picks the page size; 1000 is the most S3
  // returns in a page.
  c->listPageSize_ = std::clamp(options.ListPageSize, 0, 1000);
  c->transport_ = std::make_unique<Transport>(std::move(caPEM));
  return c;
}

// Builds the URL and the signature from the same path and query, as the service recomputes the
// signature from what it receives. A null name addresses the bucket itself, as listings and bulk
// deletions do.
HTTPRequest Client::request(std::string method, const std::string* name, Pairs query, Pairs headers,
                            std::string_view body, bool signPayload) const {
  std::string path = "/" + URIEncode(bucket_, false);
  if (name) path += "/" + URIEncode(*name, true);
  // Must be computed before query is moved into the signing input below.
  const std::string qs = CanonicalQuery(query);
  HTTPRequest req;
  req.Method = std::move(method);
  req.URL = scheme_ + "://" + endpoint_ + path + (qs.empty() ? "" : "?" + qs);
  req.Body = body;
  // Added before signing because Signature Version 4 requires the host among the signed headers.
  headers.emplace_back("Host", endpoint_);
  if (!creds_.Anonymous()) {
    SigningInput in{req.Method, path, std::move(query), headers,
                    signPayload ? SHA256Hex(body) : std::string(kUnsigned)};
    for (auto& h : SignV4(in, creds_, region_, std::time(nullptr))) headers.push_back(std::move(h));
  }
  req.Headers = std::move(headers);
  return req;
}

core::Result<HTTPResponse> Client::exchange(const core::Context& ctx, const HTTPRequest& req) {
  // A service error of the 5xx kind ("Please try again") and a lost
  // exchange are tried again, after a growing pause: every request of
  // this client may be sent twice (objects are written whole; a repeated
  // delete or listing changes nothing more), and its signature holds for
  // minutes.
  core::Duration pause = kRetryPause;
  for (int attempt = 1;; ++attempt) {
    auto resp = transport_->Do(ctx, req);
    // An answer below 500 is final, 4xx included. A failed exchange is repeated only while the
    // caller's context is still live.
    const bool again = resp ? resp->Status >= 500 : !ctx.Err();
    if (!again || attempt == kAttempts) return resp;
    // If the context ends during the pause, the result of the last try is returned, not the
    // context's error.
    if (auto err = ctx.Sleep(pause)) return resp;
    pause = pause * 2;
  }
}

// Prefers the code and message of an <Error> document and falls back to a code derived from the
// status when the body is empty, unreadable or something else.
core::Error Client::serviceError(const HTTPRequest& req, const HTTPResponse& resp) const {
  std::string code, message;
  if (auto doc = ParseXML(resp.Body); doc && doc->Name == "Error") {
    code = doc->ChildText("Code");
    message = doc->ChildText("Message");
  }
  if (code.empty()) code = DefaultCode(resp.Status);
  return MakeServiceError(resp.Status, std::move(code), std::move(message), req.Method + " " + req.URL);
}

core::Result<ObjectAttrs> Client::StatObject(const core::Context& parent, const std::string& name) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto req = request("HEAD", &name, {}, {}, {});
  auto resp = exchange(ctx, req);
  if (!resp) return core::Fail(span->SetError(resp.error()));
  // The answer to a HEAD has no body to name the cause, so the status alone decides that the
  // object is missing.
  if (resp->Status == 404) return core::Fail(span->SetError(ErrObjectNotExist));
  if (!Success(resp->Status)) {
    auto err = serviceError(req, *resp);
    if (ErrorCode(err) == "NoSuchKey") err = ErrObjectNotExist;
    return core::Fail(span->SetError(err));
  }
  ObjectAttrs attrs;
  const std::string length = resp->Header("content-length");
  // A missing or unreadable length leaves Size as it was initialised; it is not treated as an
  // error.
  std::from_chars(length.data(), length.data() + length.size(), attrs.Size);
  attrs.LastModified = ParseHTTPDate(resp->Header("last-modified"));
  attrs.ETag = resp->Header("etag");
  return attrs;
}

core::Result<std::unique_ptr<ObjectReader>> Client::GetObject(const core::Context& parent, const std::string& name) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // Asking first makes a missing object come back as plain ErrObjectNotExist, without the "failed
  // to get object" text, at the cost of one more request.
  if (auto st = StatObject(ctx, name); !st) return core::Fail(span->SetError(st.error()));
  auto req = request("GET", &name, {}, {}, {});
  auto failed = [&](const core::Error& err) {
    return core::Fail(span->SetError(core::Errorw(err, "failed to get object: {}", err)));
  };
  // The stream keeps reading under the caller's context, not the span's.
  auto stream = transport_->Open(parent, req);
  // Open bypasses exchange, so a failure here or later in the stream is not repeated.
  if (!stream) return failed(stream.error());
  if (!Success((*stream)->Status())) {
    HTTPResponse resp;
    resp.Status = (*stream)->Status();
    char buf[16384];
    for (;;) {
      auto n = (*stream)->Read(buf);
      // Collects the error document, stopping once it has passed 1 MiB. A read that fails just
      // ends the loop, and the error is made from what has arrived.
      if (!n || *n == 0 || resp.Body.size() > (1 << 20)) break;
      resp.Body.append(buf, *n);
    }
    return failed(serviceError(req, resp));
  }
  return std::unique_ptr<ObjectReader>(new ObjectReader(std::move(*stream)));
}

// Unlike GetObject, holds the whole object in memory, which lets exchange repeat a download that
// broke off.
core::Result<std::string> Client::GetFullObject(const core::Context& parent, const std::string& name) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  if (auto st = StatObject(ctx, name); !st) return core::Fail(span->SetError(st.error()));
  auto req = request("GET", &name, {}, {}, {});
  auto resp = exchange(ctx, req);
  // Turns a refusal into a failed result, so both kinds of failure get the same wrapping below.
  if (resp && !Success(resp->Status)) resp = core::Fail(serviceError(req, *resp));
  if (!resp) return core::Fail(span->SetError(core::Errorw(resp.error(), "failed to get object: {}", resp.error())));
  return std::move(resp->Body);
}

core::Error Client::putOnce(const core::Context& ctx, const std::string& name, std::string_view data) {
  auto req = request("PUT", &name, {}, {}, data);
  auto resp = exchange(ctx, req);
  if (!resp) return resp.error();
  if (!Success(resp->Status)) return serviceError(req, *resp);
  return {};
}

// Runs on a detached context, because the upload may have failed precisely because ctx ended.
// Without an abort the service would keep the parts already sent.
core::Error Client::abortUpload(const core::Context& ctx, const std::string& name, const std::string& uploadId) {
  auto [actx, cancel] = core::Detached(ctx, kAbortTimeout);
  auto req = request("DELETE", &name, {{"uploadId", uploadId}}, {}, {});
  auto resp = exchange(actx, req);
  cancel();
  if (!resp) return resp.error();
  if (!Success(resp->Status)) return serviceError(req, *resp);
  return {};
}

// The first part is in `part`, full; the rest comes from body.
core::Error Client::putParts(const core::Context& ctx, const std::string& name, Reader& body, std::string& part) {
  auto createReq = request("POST", &name, {{"uploads", ""}}, {}, {});
  auto created = exchange(ctx, createReq);
  if (!created) return created.error();
  if (!Success(created->Status)) return serviceError(createReq, *created);
  auto doc = ParseXML(created->Body);
  if (!doc) return core::Errorw(doc.error(), "initiate multipart upload: {}", doc.error());
  const std::string uploadId = doc->ChildText("UploadId");
  // Without an id neither sending parts nor aborting is possible, so this returns before the code
  // that aborts.
  if (uploadId.empty()) return core::New("initiate multipart upload: no upload id in the answer");

  // Gathers the steps that follow the creation of the upload, so an error from whichever of them
  // leads to the single abort below.
  auto upload = [&]() -> core::Error {
    std::string complete = "<CompleteMultipartUpload>";
    bool ended = false;
    for (int number = 1; !part.empty(); ++number) {
      // part already holds data here, so the object really does need one part too many.
      if (number > kMaxParts) return core::Errorf("the object needs more than {} parts", kMaxParts);
      auto req = request("PUT", &name, {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}}, {}, part);
      auto resp = exchange(ctx, req);
      if (!resp) return resp.error();
      if (!Success(resp->Status)) return serviceError(req, *resp);
      // The completion must list the parts in ascending order, each with the ETag the service gave
      // it.
      complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                              EscapeXML(resp->Header("etag")));
      // Set by the read that produced this part, which was therefore the last. With 5 MiB parts,
      // 12 MiB go out as 5, 5 and 2; 10 MiB go out as 5 and 5, and the next read gives an empty
      // part that ends the loop.
      if (ended) break;
      if (auto err = ReadAll(body, part, partSize_, &ended)) return err;
    }
    complete += "</CompleteMultipartUpload>";
    auto req = request("POST", &name, {{"uploadId", uploadId}}, {{"Content-Type", "application/xml"}}, complete);
    auto resp = exchange(ctx, req);
    if (!resp) return resp.error();
    if (!Success(resp->Status)) return serviceError(req, *resp);
    return EmbeddedError(req, *resp);
  };
  core::Error err = upload();
  if (err) {
    // A failed abort is only logged, so the caller gets the error that broke the upload.
    if (auto aerr = abortUpload(ctx, name, uploadId))
      log_->Warnw("failed to abort multipart upload", "objectName", name, "error", aerr);
  }
  return err;
}

core::Error Client::PutObject(const core::Context& parent, const std::string& name, Reader& body, int64_t size) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto put = [&]() -> core::Error {
    std::string part;
    bool ended = false;
    // A negative size means unknown and reads up to a full part. A known size that fits limits the
    // read to just that many bytes: size 0 reads nothing and stores an empty object. A size equal
    // to the part size still goes through putParts, unless the body ends early.
    const size_t first = size >= 0 && static_cast<uint64_t>(size) <= partSize_ ? static_cast<size_t>(size) : partSize_;
    if (auto err = ReadAll(body, part, first, &ended)) return err;
    // A body that fits one part goes in one request.
    if (!ended && first < partSize_) ended = true;
    if (ended) return putOnce(ctx, name, part);
    return putParts(ctx, name, body, part);
  };
  if (auto err = put()) {
    log_->Errorw("PutObject", "error", err, "objectName", name);
    return span->SetError(core::Errorw(err, "failed to put object: {}", err));
  }
  return {};
}

// S3 also answers success for a name that does not exist, so success does not prove there was an
// object.
core::Error Client::RemoveObject(const core::Context& parent, const std::string& name) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  auto req = request("DELETE", &name, {}, {}, {});
  auto resp = exchange(ctx, req);
  if (!resp) return span->SetError(resp.error());
  if (!Success(resp->Status)) return span->SetError(serviceError(req, *resp));
  return {};
}

// Fetches one page. An empty token asks for the first, and an empty next in the result marks the
// last.
core::Result<Client::Page> Client::listPage(const core::Context& ctx, std::string_view prefix,
                                            const std::string& token) {
  Pairs query{{"list-type", "2"}, {"prefix", std::string(prefix)}};
  if (!token.empty()) query.emplace_back("continuation-token", token);
  if (listPageSize_ > 0) query.emplace_back("max-keys", std::to_string(listPageSize_));
  auto req = request("GET", nullptr, std::move(query), {}, {});
  auto resp = exchange(ctx, req);
  if (!resp) return core::Fail(resp.error());
  if (!Success(resp->Status)) return core::Fail(serviceError(req, *resp));
  auto doc = ParseXML(resp->Body);
  if (!doc) return core::Fail(core::Errorw(doc.error(), "list objects: {}", doc.error()));
  if (doc->Name != "ListBucketResult") return core::Fail(core::Errorf("list objects: unexpected answer <{}>", doc->Name));
  Page page;
  for (const auto& c : doc->Children) {
    if (c.Name != "Contents") continue;
    ObjectInfo info;
    info.Key = c.ChildText("Key");
    // A date that does not parse leaves LastModified at its default; the object is listed all the
    // same.
    if (auto t = core::Time::ParseRFC3339(c.ChildText("LastModified"))) info.LastModified = *t;
    page.objects.push_back(std::move(info));
  }
  if (doc->ChildText("IsTruncated") == "true") {
    page.next = doc->ChildText("NextContinuationToken");
    // The callers stop at an empty token, so letting this through would pass off a partial listing
    // as complete.
    if (page.next.empty()) return core::Fail(core::New("list objects: a truncated page without a continuation token"));
  }
  return page;
}

// Holds the entire listing in memory. If a later page fails, the pages already read are dropped
// and only the error is returned.
core::Result<std::vector<ObjectInfo>> Client::GetObjectsMetadata(const core::Context& parent, std::string_view prefix) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  prefix = TrimSlashes(prefix);
  std::vector<ObjectInfo> out;
  std::string token;
  do {
    auto page = listPage(ctx, prefix, token);
    if (!page) return core::Fail(span->SetError(page.error()));
    for (auto& o : page->objects) out.push_back(std::move(o));
    token = std::move(page->next);
  } while (!token.empty());
  return out;
}

core::Error Client::deleteBatch(const core::Context& ctx, const std::vector<ObjectInfo>& objects) {
  // In quiet mode the answer names only the objects that could not be deleted.
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const auto& o : objects) body += "<Object><Key>" + EscapeXML(o.Key) + "</Key></Object>";
  body += "</Delete>";
  // The MD5 must be that of the exact body sent, so it is taken once the document is finished.
  auto req = request("POST", nullptr, {{"delete", ""}},
                     {{"Content-Type", "application/xml"}, {"Content-MD5", MD5Base64(body)}}, body);
  auto resp = exchange(ctx, req);
  if (!resp) return resp.error();
  if (!Success(resp->Status)) return serviceError(req, *resp);
  auto doc = ParseXML(resp->Body);
  if (!doc) return core::Errorw(doc.error(), "delete objects: {}", doc.error());
  if (doc->Name == "Error") return EmbeddedError(req, *resp);
  // A success status can still carry failures of single objects. The first one is logged and
  // returned, while other objects of the batch may already be gone.
  for (const auto& c : doc->Children) {
    if (c.Name != "Error") continue;
    auto err = MakeServiceError(resp->Status, c.ChildText("Code"), c.ChildText("Message"),
                                "DELETE " + bucket_ + "/" + c.ChildText("Key"));
    log_->Errorw("failed to delete object", "object", c.ChildText("Key"), "err", err);
    return err;
  }
  return {};
}

core::Error Client::RemoveAll(const core::Context& parent, std::string_view prefix) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // An empty prefix, or one made only of slashes, matches every object in the bucket.
  prefix = TrimSlashes(prefix);
  // Each listed page (at most 1000 names, the most one bulk deletion
  // takes) is deleted before the next is asked for.
  std::string token;
  do {
    auto page = listPage(ctx, prefix, token);
    if (!page) return span->SetError(page.error());
    if (!page->objects.empty())
      if (auto err = deleteBatch(ctx, page->objects)) return span->SetError(err);
    // The token marks a place in the order of names, so deleting the page just read does not
    // disturb the next one. After a failure, the pages deleted before it stay deleted.
    token = std::move(page->next);
  } while (!token.empty());
  return {};
}

core::Error Client::CopyObject(const core::Context& parent, const std::string& destination,
                               const std::string& source) {
  auto [ctx, span] = tracing::Start(parent);
  tracing::SpanEnd end(span);
  // The service copies within the bucket by itself, so no object data passes through this client.
  // The header names the source as bucket and key, both encoded.
  auto req = request("PUT", &destination, {},
                     {{"x-amz-copy-source", URIEncode(bucket_, false) + "/" + URIEncode(source, true)}}, {});
  auto resp = exchange(ctx, req);
  if (!resp) return span->SetError(resp.error());
  if (!Success(resp->Status)) return span->SetError(serviceError(req, *resp));
  // S3 may send the success status before the copy is finished and report a later failure in the
  // body, so the status alone is not enough.
  if (auto err = EmbeddedError(req, *resp)) return span->SetError(err);
  log_->Debugf("object {} was copied", destination);
  return {};
}

}  // namespace vvz::adapter::s3
