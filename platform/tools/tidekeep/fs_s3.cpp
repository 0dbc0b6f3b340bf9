// The catalog in a bucket of an object store. A path names the object of
// that name without its leading "/"; a directory is the common prefix of
// the objects below it, and MkdirAll leaves an empty marker object
// "<dir>/.dir" so that a directory exists before anything is in it.
//
// An object is replaced whole by one upload, so every write is atomic; what
// a writer produces is spooled into an unnamed local temporary file first
// and uploaded when it is complete. Objects have no links and no
// permission bits, and a rename is a copy followed by a removal.
#include "platform/tools/tidekeep/fs_s3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "internal/adapter/s3/client.h"
#include "internal/core/errno_text.h"
#include "internal/entities/backup/s3_config.h"
#include "internal/logger/silent/silent.h"

namespace vvz::tidekeep {
namespace {

namespace s3 = adapter::s3;

// Maps the file system operations onto requests to an object store, where a tree exists only as
// key prefixes. Key turns a path into an object name, and Stat, List and Rename work out
// directories from the keys below a prefix. Written data flows from the caller's Fill through
// SpoolSink into a Spool, and SpoolBody then feeds it to one upload; reads come back through
// ObjectRead. S3Fs checks the settings and builds the client that all requests of an S3 share. The
// marker object makes an otherwise empty directory visible and is left out of listings.
constexpr const char* kMarker = ".dir";

// Strips slashes at both ends and keeps the inner ones: "/backups/main/" becomes "backups/main",
// and "/" becomes an empty key. Callers add "/" themselves when they mean a directory.
std::string Key(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Gives a missing object the same error identity as a missing local file, so Missing works for
// both file systems.
core::Error NotFound(const std::string& path) { return core::Errorw(ErrNotFound, "{}: {}", path, ErrNotFound); }

// An unnamed temporary file that holds one object's bytes.
class Spool {
 public:
  static core::Result<std::unique_ptr<Spool>> Make() {
    // O_TMPFILE creates the file without a name, so the system frees its space once the descriptor
    // is closed, even if the process dies.
    int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return core::Fail(core::Errorf("cannot make a temporary file in /tmp: {}", core::ErrnoText(errno)));
    return std::unique_ptr<Spool>(new Spool(fd));
  }
  ~Spool() { ::close(fd_); }
  int fd() const { return fd_; }
  // Counted by SpoolSink as it writes; WriteAtomic passes it on because the upload needs its
  // length up front.
  uint64_t size = 0;

 private:
  explicit Spool(int fd) : fd_(fd) {}
  int fd_;
};

// Appends to the spool at the descriptor's own position and advances size by what was really
// written, so short writes are counted correctly.
class SpoolSink : public Sink {
 public:
  explicit SpoolSink(Spool& s) : s_(s) {}
  core::Error Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t n = ::write(s_.fd(), d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Errorf("write to a temporary file: {}", core::ErrnoText(errno));
      d.remove_prefix(static_cast<size_t>(n));
      s_.size += static_cast<uint64_t>(n);
    }
    return {};
  }

 private:
  Spool& s_;
};

// The spooled bytes from the start, as the client's body.
class SpoolBody : public s3::Reader {
 public:
  explicit SpoolBody(Spool& s) : s_(s) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      // pread uses at_ rather than the descriptor's position, which stands at the end after
      // spooling. Reading thus starts at byte 0 without a rewind.
      ssize_t n = ::pread(s_.fd(), buf.data(), buf.size(), static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::Errorf("read a temporary file: {}", core::ErrnoText(errno)));
      at_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
  }

 private:
  Spool& s_;
  uint64_t at_ = 0;
};

// Starts reading at an offset by fetching the bytes before it and throwing them away, so a large
// offset costs the transfer of everything in front of it.
class ObjectRead : public Reader {
 public:
  ObjectRead(std::unique_ptr<s3::ObjectReader> r, uint64_t skip) : r_(std::move(r)), skip_(skip) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Runs on the first Read that follows opening. An offset of 100000 takes at least two rounds,
    // 65536 and then 34464 bytes; min keeps the last one from eating wanted data.
    while (skip_ > 0) {
      char waste[65536];
      auto got = r_->Read(std::span<char>(waste, std::min<uint64_t>(sizeof waste, skip_)));
      if (!got) return got;
      // The object ends before the offset: reported as the end of the file, as a local read past
      // the end would be.
      if (*got == 0) return size_t{0};
      skip_ -= *got;
    }
    return r_->Read(std::span<char>(buf, n));
  }

 private:
  std::unique_ptr<s3::ObjectReader> r_;
  uint64_t skip_;
};

// Holds one client and one context, and runs each request under that context. Modes passed in are
// ignored, and those reported are fixed: 0600 for files and 0700 for directories.
class S3 : public Fs {
 public:
  S3(const core::Context& ctx, std::shared_ptr<s3::Client> client) : ctx_(ctx), client_(std::move(client)) {}

  // Looks for an object of that very name first and only then for objects below it, so a path that
  // is both counts as a file.
  core::Result<Entry> Stat(const std::string& path) override {
    const std::string key = Key(path);
    auto attrs = client_->StatObject(ctx_, key);
    if (attrs) {
      Entry e;
      e.kind = Entry::Kind::File;
      e.size = static_cast<uint64_t>(attrs->Size);
      e.mode = 0600;
      e.mtime = attrs->LastModified.UnixSeconds();
      return e;
    }
    if (!core::Is(attrs.error(), s3::ErrObjectNotExist)) return core::Fail(attrs.error());
    // The slash keeps "main" from matching the objects of "main2".
    auto below = client_->GetObjectsMetadata(ctx_, key + "/");
    if (!below) return core::Fail(below.error());
    if (below->empty()) return core::Fail(NotFound(path));
    Entry e;
    e.kind = Entry::Kind::Dir;
    e.mode = 0700;
    return e;
  }

  // Rebuilds a tree from flat keys. For prefix "b/" the key "b/x/y/f" gives, when recursive, the
  // directories "x" and "x/y" and the file "x/y/f"; otherwise just the directory "x". The prefix
  // request covers the whole subtree in both cases.
  core::Result<std::vector<Entry>> List(const std::string& dir, bool recursive) override {
    const std::string prefix = Key(dir) + "/";
    auto objects = client_->GetObjectsMetadata(ctx_, prefix);
    if (!objects) return core::Fail(objects.error());
    // An empty directory made by MkdirAll still has its marker below the prefix, so it yields an
    // empty list here and not this error.
    if (objects->empty()) return core::Fail(NotFound(dir));
    std::vector<Entry> out;
    std::set<std::string> dirs;
    auto add_dir = [&](const std::string& rel) {
      // Many objects share a parent, so the set lets each directory through once. An empty rel is
      // the listed directory itself and is not an entry.
      if (!rel.empty() && dirs.insert(rel).second) {
        Entry e;
        e.path = rel;
        e.kind = Entry::Kind::Dir;
        e.mode = 0700;
        out.push_back(std::move(e));
      }
    };
    for (const auto& o : *objects) {
      if (!o.Key.starts_with(prefix)) continue;
      std::string rel = o.Key.substr(prefix.size());
      const size_t slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      if (!recursive) {
        if (slash != std::string::npos) add_dir(rel.substr(0, rel.find('/')));
        else if (name != kMarker) out.push_back(FileEntry(rel, o));
        continue;
      }
      // Adds the ancestors from the outermost in, so a directory comes before what it contains, as
      // it does in the local listing.
      for (size_t at = parent.find('/'); at != std::string::npos; at = parent.find('/', at + 1)) add_dir(parent.substr(0, at));
      add_dir(parent);
      // The marker itself is hidden, but its parent has just been added, which is how an empty
      // subdirectory gets listed.
      if (name != kMarker) out.push_back(FileEntry(rel, o));
    }
    return out;
  }

  core::Result<ReaderPtr> Open(const std::string& path, uint64_t offset) override {
    auto r = client_->GetObject(ctx_, Key(path));
    if (!r) {
      if (core::Is(r.error(), s3::ErrObjectNotExist)) return core::Fail(NotFound(path));
      return core::Fail(r.error());
    }
    return ReaderPtr(std::make_unique<ObjectRead>(std::move(*r), offset));
  }

  // If fill fails nothing has been uploaded, and an existing object stays as it was. The spool
  // must outlive the body, which only refers to it.
  core::Error WriteAtomic(const std::string& path, uint32_t, const Fill& fill) override {
    auto spool = Spool::Make();
    if (!spool) return spool.error();
    SpoolSink sink(**spool);
    if (auto err = fill(sink)) return err;
    SpoolBody body(**spool);
    return client_->PutObject(ctx_, Key(path), body, static_cast<int64_t>((*spool)->size));
  }

  core::Error WriteFile(const std::string& path, uint32_t mode, const Fill& fill) override {
    return WriteAtomic(path, mode, fill);
  }

  // Nothing to do: the writes above return only after their upload has, so no data waits on this
  // side.
  core::Error SyncTree(const std::string&) override { return {}; }

  // The object store has no conditional creation: the check and the upload
  // are two requests, and two writers racing in between both succeed.
  core::Result<bool> CreateExclusive(const std::string& path, std::string_view data) override {
    auto st = client_->StatObject(ctx_, Key(path));
    if (st) return false;
    // Only a clear "does not exist" leads to the upload. After another error the object might be
    // there, and uploading could overwrite it.
    if (!core::Is(st.error(), s3::ErrObjectNotExist)) return core::Fail(st.error());
    s3::StringReader body(data);
    if (auto err = client_->PutObject(ctx_, Key(path), body, static_cast<int64_t>(data.size()))) return core::Fail(err);
    return true;
  }

  // One marker is enough for a whole path: "a/b/c/.dir" lies below "a/" and "a/b/" as well, so
  // those exist too.
  core::Error MkdirAll(const std::string& path, uint32_t) override {
    s3::StringReader body("");
    return client_->PutObject(ctx_, Key(path) + "/" + kMarker, body, 0);
  }

  // The path may name a file or a directory, so both the object and the marker are tried, and a
  // missing one is no error. A directory with other objects below it still exists afterwards.
  core::Error Remove(const std::string& path) override {
    if (auto err = client_->RemoveObject(ctx_, Key(path)); err && !core::Is(err, s3::ErrObjectNotExist)) return err;
    if (auto err = client_->RemoveObject(ctx_, Key(path) + "/" + kMarker); err && !core::Is(err, s3::ErrObjectNotExist))
      return err;
    return {};
  }

  // The trailing slash spares neighbours: removing "x" does not touch "x2/...". Remove then takes
  // care of an object named exactly like the path.
  core::Error RemoveAll(const std::string& path) override {
    if (auto err = client_->RemoveAll(ctx_, Key(path) + "/")) return err;
    return Remove(path);
  }

  // Not atomic: a reader can meanwhile see both names, or a directory copied in part.
  core::Error Rename(const std::string& from, const std::string& to) override {
    const std::string src = Key(from), dst = Key(to);
    if (client_->StatObject(ctx_, src)) {
      if (auto err = client_->CopyObject(ctx_, dst, src)) return err;
      return client_->RemoveObject(ctx_, src);
    }
    auto objects = client_->GetObjectsMetadata(ctx_, src + "/");
    if (!objects) return objects.error();
    if (objects->empty()) return core::Errorw(ErrNotFound, "rename {}: {}", from, ErrNotFound);
    // All copies are made before anything is removed, so a failed copy leaves the source complete,
    // though some objects may already exist under the new name. With src "a" and dst "b", the key
    // "a/x/f" keeps "/x/f" and becomes "b/x/f".
    for (const auto& o : *objects)
      if (auto err = client_->CopyObject(ctx_, dst + o.Key.substr(src.size()), o.Key)) return err;
    return client_->RemoveAll(ctx_, src + "/");
  }

  core::Error Symlink(const std::string&, const std::string& path) override {
    return core::Errorf("cannot make the link {}: an object store has no links", path);
  }

  core::Error SyncDir(const std::string&) override { return {}; }

  std::string Where() const override { return "s3 bucket " + client_->Bucket(); }

 private:
  static Entry FileEntry(const std::string& rel, const entities::backup::ObjectInfo& o) {
    Entry e;
    e.path = rel;
    e.kind = Entry::Kind::File;
    e.mode = 0600;
    e.mtime = o.LastModified.UnixSeconds();
    return e;
  }

  core::Context ctx_;
  std::shared_ptr<s3::Client> client_;
};

}  // namespace

core::Result<FsPtr> S3Fs(const core::Context& ctx, const std::string& flavour, const std::string& config_file) {
  if (flavour != "minio") return core::Fail(core::Errorf("unknown S3 flavour \"{}\" (want minio)", flavour));
  if (config_file.empty()) return core::Fail(core::New("required parameter not specified: --s3-config-file"));
  auto config = entities::backup::ReadS3Config(config_file);
  if (!config) return core::Fail(core::Errorw(config.error(), "S3 settings file {}: {}", config_file, config.error()));
  s3::Options options;
  // BufferSize counts MiB. A value of 16 gives parts of 16 MiB, while 1 is raised to 5 MiB, the
  // smallest size S3 accepts for a part other than the last. Without a positive value the client's
  // default stays.
  if (config->BufferSize > 0) options.PartSize = std::max<size_t>(5u << 20, static_cast<size_t>(config->BufferSize) << 20);
  auto client = s3::Client::New(logger::silent::New(), *config, options);
  if (!client) return core::Fail(client.error());
  return FsPtr(std::make_shared<S3>(ctx, std::move(*client)));
}

}  // namespace vvz::tidekeep
