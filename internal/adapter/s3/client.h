#pragma once
// The object-store client: one bucket of an S3 service, reached over HTTP
// or HTTPS with path-style addresses and requests signed with Signature
// Version 4 under static keys. Object names are used exactly as given,
// but the two prefix operations drop leading "/" characters from their
// prefix. The client keeps no state between calls apart from its idle
// connections, and may be shared by parallel tasks. A request the service
// answers with a 5xx error ("Please try again"), or whose exchange was
// lost, is sent again up to three times, 0.2 s, 0.4 s and 0.8 s later,
// within the caller's context.
//
//   auto c = s3::Client::New(log, config);           // from the S3 settings file
//   s3::StringReader body(text);
//   if (auto err = (*c)->PutObject(ctx, "dir/name", body, -1)) ...
//   auto bytes = (*c)->GetFullObject(ctx, "dir/name");
//   if (!bytes && core::Is(bytes.error(), s3::ErrObjectNotExist)) ...

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/s3/errors.h"
#include "internal/adapter/s3/http.h"
#include "internal/adapter/s3/sigv4.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/entities/backup/backup_info.h"
#include "internal/entities/backup/s3_config.h"
#include "internal/logger/logger.h"

namespace vvz::adapter::s3 {

using entities::backup::ObjectInfo;
using entities::backup::S3Config;

// A source of bytes; Read gives 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

// Hands out a text it holds.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;  // not owned
};

// An object being read; destroying it ends the transfer.
class ObjectReader final : public Reader {
 public:
  core::Result<size_t> Read(std::span<char> buf) override { return stream_->Read(buf); }

 private:
  friend class Client;
  explicit ObjectReader(std::unique_ptr<ResponseStream> s) : stream_(std::move(s)) {}
  std::unique_ptr<ResponseStream> stream_;
};

// What the service says of one object.
struct ObjectAttrs {
  int64_t Size = 0;
  core::Time LastModified;
  std::string ETag;
};

// The operations on one bucket; Client is the service's implementation.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // ErrObjectNotExist itself when the object is absent.
  virtual core::Result<ObjectAttrs> StatObject(const core::Context& ctx, const std::string& name) = 0;
  // StatObject's error unchanged, then "failed to get object: %w".
  virtual core::Result<std::unique_ptr<ObjectReader>> GetObject(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) = 0;
  // size: the body's length, or -1 when it is not known beforehand.
  // Replaces an object of that name; "failed to put object: %w".
  virtual core::Error PutObject(const core::Context& ctx, const std::string& name, Reader& body, int64_t size) = 0;
  virtual core::Error RemoveObject(const core::Context& ctx, const std::string& name) = 0;
  // Every object whose name begins with the prefix, at any depth.
  virtual core::Error RemoveAll(const core::Context& ctx, std::string_view prefix) = 0;
  // The same objects, in the service's order.
  virtual core::Result<std::vector<ObjectInfo>> GetObjectsMetadata(const core::Context& ctx,
                                                                   std::string_view prefix) = 0;
  // Copies source to destination on the service side.
  virtual core::Error CopyObject(const core::Context& ctx, const std::string& destination,
                                 const std::string& source) = 0;
};
using ObjectStorePtr = std::shared_ptr<ObjectStore>;

struct Options {
  // PEM file of the authorities that verify the service's certificate;
  // the system's trusted ones when empty.
  std::string CAFile;
  // The length of the parts of an upload too long for one request (5 MiB
  // at least).
  size_t PartSize = 16 * 1024 * 1024;
  // Names asked for per listing page (and so per bulk deletion): the
  // service's own limit, 1000, when 0.
  int ListPageSize = 0;
};

class Client final : public ObjectStore {
 public:
  // "failed to create s3 client: %w" for settings no request can be made
  // with; "invalid logger" without a logger. TLS exactly when HTTPS is
  // "on".
  static core::Result<std::shared_ptr<Client>> New(logger::LoggerPtr log, const S3Config& config,
                                                   Options options = {});

  core::Result<ObjectAttrs> StatObject(const core::Context& ctx, const std::string& name) override;
  core::Result<std::unique_ptr<ObjectReader>> GetObject(const core::Context& ctx, const std::string& name) override;
  core::Result<std::string> GetFullObject(const core::Context& ctx, const std::string& name) override;
  core::Error PutObject(const core::Context& ctx, const std::string& name, Reader& body, int64_t size) override;
  core::Error RemoveObject(const core::Context& ctx, const std::string& name) override;
  core::Error RemoveAll(const core::Context& ctx, std::string_view prefix) override;
  core::Result<std::vector<ObjectInfo>> GetObjectsMetadata(const core::Context& ctx, std::string_view prefix) override;
  core::Error CopyObject(const core::Context& ctx, const std::string& destination, const std::string& source) override;

  const std::string& Bucket() const { return bucket_; }

 private:
  Client() = default;

  // One page of a listing.
  struct Page {
    std::vector<ObjectInfo> objects;
    std::string next;  // the continuation token, empty after the last page
  };
  core::Result<Page> listPage(const core::Context& ctx, std::string_view prefix, const std::string& token);
  core::Error deleteBatch(const core::Context& ctx, const std::vector<ObjectInfo>& objects);
  core::Error putOnce(const core::Context& ctx, const std::string& name, std::string_view data);
  core::Error putParts(const core::Context& ctx, const std::string& name, Reader& body, std::string& part);
  core::Error abortUpload(const core::Context& ctx, const std::string& name, const std::string& uploadId);

  // A signed request for the object (or the bucket when name is empty).
  HTTPRequest request(std::string method, const std::string* name, Pairs query, Pairs headers,
                      std::string_view body, bool signPayload = true) const;
  core::Result<HTTPResponse> exchange(const core::Context& ctx, const HTTPRequest& req);
  core::Error serviceError(const HTTPRequest& req, const HTTPResponse& resp) const;

  logger::LoggerPtr log_;
  std::string bucket_;
  std::string scheme_;
  std::string endpoint_;  // host:port as the Host header carries it
  std::string region_;
  Credentials creds_;
  size_t partSize_ = 0;
  int listPageSize_ = 0;
  std::unique_ptr<Transport> transport_;
};

}  // namespace vvz::adapter::s3
