// The agent protocol: requests and answers framed as
//   op (1 byte), length (4 bytes), payload
// where a payload is a sequence of length-prefixed words. Answers carry a
// status: 0 done, 1 failed (the payload is the error), 2 no such file.
#include "platform/tools/tidekeep/remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/core/errno_text.h"

namespace vvz::tidekeep {
namespace {

// Serves both as the fill level at which a writer's buffer goes out as a frame and as the cap on
// one read answer: 1 MiB, well below the 64 MiB that RecvFrame accepts.
constexpr size_t kChunk = 1 << 20;

// A pipe may deliver fewer bytes than asked, so this loops until n have arrived. End of stream
// before that is an error, and n of 0 succeeds without a read, as for an empty payload.
core::Error ReadExact(int fd, char* buf, size_t n) {
  while (n) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::New(got == 0 ? "connection closed" : "read failed: " + core::ErrnoText(errno));
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

core::Error WriteExact(int fd, const char* buf, size_t n) {
  while (n) {
    ssize_t got = ::write(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::New("write failed: " + core::ErrnoText(errno));
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

// The prefix lets a word hold any bytes, which CreateExclusive relies on to send file data. The
// length goes out in the machine's own byte order: on a little-endian one "ab" becomes 02 00 00 00
// 61 62.
void AddWord(std::string& p, std::string_view w) {
  uint32_t n = static_cast<uint32_t>(w.size());
  p.append(reinterpret_cast<const char*>(&n), 4);
  p.append(w);
}

std::vector<std::string> Words(std::string_view p) {
  std::vector<std::string> out;
  while (p.size() >= 4) {
    uint32_t n;
    std::memcpy(&n, p.data(), 4);
    p.remove_prefix(4);
    // A length that runs past the payload ends the parse: the words before it are kept, the rest
    // is dropped.
    if (n > p.size()) break;
    out.emplace_back(p.substr(0, n));
    p.remove_prefix(n);
  }
  return out;
}

// Header and payload are separate writes, so a descriptor may have only one sender at a time. In
// answers the op byte carries the status.
core::Error SendFrame(int fd, char op, std::string_view payload) {
  char head[5];
  head[0] = op;
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::memcpy(head + 1, &n, 4);
  if (auto err = WriteExact(fd, head, 5)) return err;
  return WriteExact(fd, payload.data(), payload.size());
}

core::Error RecvFrame(int fd, char& op, std::string& payload) {
  char head[5];
  if (auto err = ReadExact(fd, head, 5)) return err;
  op = head[0];
  uint32_t n;
  std::memcpy(&n, head + 1, 4);
  // Checked before the resize, so a garbled header cannot cause a huge allocation. A whole listing
  // has to fit as well, since the agent sends it as one frame.
  if (n > (64u << 20)) return core::New("agent protocol: frame too large");
  payload.resize(n);
  return ReadExact(fd, payload.data(), n);
}

// Six words for each entry and no separator, so entries can simply be appended to one another. The
// order must match DecodeEntries.
std::string EncodeEntry(const Entry& e) {
  std::string p;
  AddWord(p, e.path);
  AddWord(p, std::string(1, e.kind == Entry::Kind::Dir ? 'd' : e.kind == Entry::Kind::Link ? 'l' : 'f'));
  AddWord(p, std::to_string(e.size));
  AddWord(p, std::to_string(e.mode));
  AddWord(p, std::to_string(e.mtime));
  AddWord(p, e.target);
  return p;
}

std::vector<Entry> DecodeEntries(std::string_view payload) {
  auto w = Words(payload);
  std::vector<Entry> out;
  // Steps by whole entries: 12 words give two, and a 13th would be ignored.
  for (size_t i = 0; i + 6 <= w.size(); i += 6) {
    Entry e;
    e.path = w[i];
    e.kind = w[i + 1] == "d" ? Entry::Kind::Dir : w[i + 1] == "l" ? Entry::Kind::Link : Entry::Kind::File;
    e.size = std::stoull(w[i + 2]);
    e.mode = static_cast<uint32_t>(std::stoul(w[i + 3]));
    e.mtime = std::stoll(w[i + 4]);
    e.target = w[i + 5];
    out.push_back(std::move(e));
  }
  return out;
}

// One SSH session with the agent.
class Session {
 public:
  // Starts ssh with its stdin and stdout on two pipes and waits for the agent's greeting. Its
  // stderr is inherited, so messages from ssh still reach the user.
  static core::Result<std::unique_ptr<Session>> Open(const RemoteAccess& a) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of children that other threads start, where a stray copy
    // would hide the end of file. The dup2 calls below clear the flag on descriptors 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return core::Fail(core::New("cannot make pipes: " + core::ErrnoText(errno)));
    // With BatchMode ssh fails instead of asking for a password, as nobody is there to answer.
    std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=30"};
    if (!a.port.empty()) argv.insert(argv.end(), {"-p", a.port});
    if (!a.user.empty()) argv.insert(argv.end(), {"-l", a.user});
    // Extra options split at blanks (paths with blanks need an ssh config).
    for (size_t pos = 0; pos < a.ssh_options.size();) {
      size_t sp = a.ssh_options.find(' ', pos);
      std::string w = a.ssh_options.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
      // Blanks in a row give empty pieces, which are skipped.
      if (!w.empty()) argv.push_back(w);
      pos = sp == std::string::npos ? a.ssh_options.size() : sp + 1;
    }
    argv.push_back(a.host);
    const std::string program = (a.path.empty() ? std::string("pg_tidekeep") : a.path + "/pg_tidekeep");
    // The remote shell parses the command, so the program is put in single quotes. A quote inside
    // closes the string, is escaped and reopens it: the path /it's gives '/it'\''s/pg_tidekeep'
    // agent.
    std::string quoted = "'";
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    argv.push_back(quoted + "' agent");
    // Everything the child needs is made before the fork: the child of a
    // threaded process may only call async-signal-safe functions.
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must not change from here on.
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return core::Fail(core::New("cannot start ssh: " + core::ErrnoText(errno)));
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("ssh", args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The session now owns the child and both descriptors, so the error return below cleans up.
    // The parent has already closed the child's ends; with out[1] still open, the wait for the
    // greeting would not end when ssh exits.
    auto s = std::unique_ptr<Session>(new Session(pid, in[1], out[0]));
    // The agent greets first; a failed login ends the session here.
    char op;
    std::string payload;
    // Text printed by a login shell fails here too: "Welcome" reads as op W with a length made of
    // "elco", far above the frame limit.
    if (auto err = RecvFrame(s->rfd_, op, payload); err || op != 'H')
      return core::Fail(core::Errorf("cannot reach the agent on {} over ssh", a.host));
    return s;
  }
  // The pipes must close before the wait: end of input is what makes the agent leave its loop and
  // ssh exit. Waiting first could block forever.
  ~Session() {
    ::close(wfd_);
    ::close(rfd_);
    int ws;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  core::Result<std::string> Call(char op, const std::string& payload) {
    if (auto err = SendFrame(wfd_, op, payload)) return core::Fail(err);
    return Answer();
  }
  // Does not wait for an answer. Remote::Write uses it to stream frames that are answered once, at
  // the end.
  core::Error Send(char op, std::string_view payload) { return SendFrame(wfd_, op, payload); }
  // Turns a status back into a result. Status 2 is rebuilt on ErrNotFound, so a missing remote
  // file stays distinct from other failures.
  core::Result<std::string> Answer() {
    char status;
    std::string body;
    if (auto err = RecvFrame(rfd_, status, body)) return core::Fail(core::Errorw(err, "agent: {}", err));
    if (status == 0) return body;
    if (status == 2) return core::Fail(core::Errorw(ErrNotFound, "{}", body));
    return core::Fail(core::New(body));
  }

 private:
  Session(pid_t pid, int w, int r) : pid_(pid), wfd_(w), rfd_(r) {}
  pid_t pid_;
  int wfd_, rfd_;
};

class Remote;

// A lease on one session: the destructor hands it back to the pool. It holds a plain reference, so
// it must not outlive its Remote.
class Pooled {
 public:
  Pooled(Remote& fs, std::unique_ptr<Session> s) : fs_(fs), s_(std::move(s)) {}
  ~Pooled();
  Session* operator->() { return s_.get(); }

 private:
  Remote& fs_;
  std::unique_ptr<Session> s_;
};

// Each operation leases a session of its own, so threads can work in parallel over separate
// connections. Instances must be owned by a shared_ptr, as RemoteFs arranges, because Open calls
// shared_from_this.
class Remote : public Fs, public std::enable_shared_from_this<Remote> {
 public:
  explicit Remote(RemoteAccess a) : a_(std::move(a)) {}

  core::Result<std::unique_ptr<Pooled>> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return std::make_unique<Pooled>(*this, std::move(s));
      }
    }
    // Opened outside the lock, so a slow login does not hold up threads that take or return
    // sessions. The pool sets no cap: it grows to the peak number of sessions in use at once.
    auto s = Session::Open(a_);
    if (!s) return core::Fail(s.error());
    return std::make_unique<Pooled>(*this, std::move(*s));
  }
  void Give(std::unique_ptr<Session> s) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
  }

  core::Result<std::string> Call(char op, std::initializer_list<std::string_view> words) {
    std::string p;
    for (auto w : words) AddWord(p, w);
    auto s = Take();
    if (!s) return core::Fail(s.error());
    // Unwraps the Result, then the unique_ptr, to reach the Pooled, whose arrow gives the Session.
    return (**s)->Call(op, p);
  }
  core::Error Do(char op, std::initializer_list<std::string_view> words) {
    auto r = Call(op, words);
    return r ? core::Error() : r.error();
  }

  core::Result<Entry> Stat(const std::string& path) override {
    auto r = Call('S', {path});
    if (!r) return core::Fail(r.error());
    auto e = DecodeEntries(*r);
    if (e.empty()) return core::Fail(core::New("agent: bad answer"));
    return e.front();
  }
  core::Result<std::vector<Entry>> List(const std::string& dir, bool recursive) override {
    auto r = Call('L', {dir, recursive ? "1" : "0"});
    if (!r) return core::Fail(r.error());
    return DecodeEntries(*r);
  }
  core::Result<ReaderPtr> Open(const std::string& path, uint64_t offset) override;
  core::Error WriteAtomic(const std::string& path, uint32_t mode, const Fill& fill) override {
    return Write(path, mode, fill, true);
  }
  core::Error WriteFile(const std::string& path, uint32_t mode, const Fill& fill) override {
    return Write(path, mode, fill, false);
  }
  core::Error SyncTree(const std::string& path) override { return Do('Z', {path}); }
  core::Result<bool> CreateExclusive(const std::string& path, std::string_view data) override {
    auto r = Call('X', {path, data});
    if (!r) return core::Fail(r.error());
    // "Not created" travels in the body under status 0, so it arrives as false and not as an
    // error.
    return *r == "1";
  }
  core::Error MkdirAll(const std::string& path, uint32_t mode) override { return Do('M', {path, std::to_string(mode)}); }
  core::Error Remove(const std::string& path) override { return Do('D', {path}); }
  core::Error RemoveAll(const std::string& path) override { return Do('T', {path}); }
  core::Error Rename(const std::string& from, const std::string& to) override { return Do('N', {from, to}); }
  core::Error Symlink(const std::string& target, const std::string& path) override { return Do('Y', {target, path}); }
  core::Error SyncDir(const std::string& path) override { return Do('F', {path}); }
  std::string Where() const override { return "ssh " + a_.host; }

 private:
  // Streams a file over one leased session: 'B' with path, mode and the atomic flag, then 'C'
  // frames, then 'E' or 'A'. The agent answers only after the last of them.
  core::Error Write(const std::string& path, uint32_t mode, const Fill& fill, bool atomic) {
    auto s = Take();
    if (!s) return s.error();
    std::string p;
    AddWord(p, path);
    AddWord(p, std::to_string(mode));
    AddWord(p, atomic ? "1" : "0");
    if (auto err = (**s)->Send('B', p)) return err;
    class Chunks : public Sink {
     public:
      explicit Chunks(Session& s) : s_(s) {}
      core::Error Write(std::string_view d) override {
        buf_.append(d);
        // Small writes are gathered into one frame: with pieces of 400,000 bytes, the third brings
        // the buffer to 1,200,000 and sends it.
        if (buf_.size() >= kChunk) return Flush();
        return {};
      }
      core::Error Flush() {
        if (buf_.empty()) return {};
        auto err = s_.Send('C', buf_);
        buf_.clear();
        return err;
      }

     private:
      Session& s_;
      std::string buf_;
    };
    Pooled& pooled = **s;
    Chunks chunks(*pooled.operator->());
    core::Error err = fill(chunks);
    // Sends the tail that stayed below kChunk. An empty file sends no 'C' frame at all.
    if (!err) err = chunks.Flush();
    // The agent is told to give up and its answer is read and dropped, so that the session's next
    // request does not pick it up. The caller gets the original error.
    if (err) {
      (**s)->Send('A', "");
      (**s)->Answer();
      return err;
    }
    if (auto e = (**s)->Send('E', ""); e) return e;
    // A failure to write on the agent's side shows up only here, after all the data was sent.
    auto r = (**s)->Answer();
    return r ? core::Error() : r.error();
  }

  RemoteAccess a_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

// Defined down here because Give needs the complete Remote.
Pooled::~Pooled() { fs_.Give(std::move(s_)); }

// Fetches by path and offset, so no file stays open on the agent between reads. A file of 2.5 MiB
// takes fetches of 1, 1 and 0.5 MiB, then an empty one that marks the end.
class RemoteReader : public Reader {
 public:
  RemoteReader(std::shared_ptr<Remote> fs, std::string path, uint64_t offset) : fs_(std::move(fs)), path_(std::move(path)), off_(offset) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == have_.size()) {
      auto r = fs_->Call('R', {path_, std::to_string(off_), std::to_string(kChunk)});
      if (!r) return core::Fail(r.error());
      have_ = std::move(*r);
      pos_ = 0;
      // Advances by what arrived, not by what was asked, so a short answer leaves no gap.
      off_ += have_.size();
      if (have_.empty()) return size_t{0};
    }
    // May return less than n even before the end of the file; only 0 for a nonzero n means the
    // end.
    size_t take = std::min(n, have_.size() - pos_);
    std::memcpy(buf, have_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::shared_ptr<Remote> fs_;
  std::string path_;
  uint64_t off_;
  std::string have_;
  size_t pos_ = 0;
};

core::Result<ReaderPtr> Remote::Open(const std::string& path, uint64_t offset) {
  // Fails here, not at the first read, when the file is missing.
  if (auto st = Stat(path); !st) return core::Fail(st.error());
  return ReaderPtr(new RemoteReader(shared_from_this(), path, offset));
}

// ---- the agent ----

core::Error Reply(char status, std::string_view body) { return SendFrame(1, status, body); }

core::Error ReplyErr(const core::Error& err) { return Reply(Missing(err) ? 2 : 1, err.Text()); }

}  // namespace

FsPtr RemoteFs(const RemoteAccess& access) { return std::make_shared<Remote>(access); }

// Serves one client on stdin and stdout, one answer for each request in order, until the input
// ends. Nothing else may write to stdout, or the client loses the frame boundaries. With SIGPIPE
// ignored, a vanished client shows up as a write error instead of killing the process.
core::Error ServeAgent() {
  ::signal(SIGPIPE, SIG_IGN);
  Fs& fs = *LocalFs();
  if (auto err = SendFrame(1, 'H', "pg_tidekeep agent 1")) return err;
  char op;
  std::string payload;
  for (;;) {
    if (auto err = RecvFrame(0, op, payload)) return {};  // the client went away
    auto w = Words(payload);
    // A missing word reads as empty. The references point into w and last only for this request.
    auto arg = [&](size_t i) -> const std::string& {
      static const std::string empty;
      return i < w.size() ? w[i] : empty;
    };
    core::Error err;
    std::string body;
    switch (op) {
      case 'S': {
        auto e = fs.Stat(arg(0));
        if (!e) err = e.error();
        else body = EncodeEntry(*e);
        break;
      }
      case 'L': {
        auto l = fs.List(arg(0), arg(1) == "1");
        if (!l) err = l.error();
        else
          for (const auto& e : *l) body += EncodeEntry(e);
        break;
      }
      case 'R': {
        int fd = ::open(arg(0).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          err = errno == ENOENT ? core::Errorw(ErrNotFound, "open {}: {}", arg(0), ErrNotFound)
                                : core::Errorf("open {}: {}", arg(0), core::ErrnoText(errno));
          break;
        }
        // The client may get less than it asked for. An offset at or past the end gives an empty
        // body, which RemoteReader takes as the end of the file.
        body.resize(std::min<size_t>(std::stoull(arg(2)), kChunk));
        ssize_t n = ::pread(fd, body.data(), body.size(), static_cast<off_t>(std::stoull(arg(1))));
        if (n < 0) err = core::Errorf("read {}: {}", arg(0), core::ErrnoText(errno));
        else body.resize(static_cast<size_t>(n));
        ::close(fd);
        break;
      }
      case 'B': {
        // Chunks follow until the end ('E') or an abort ('A'); a failed
        // write still reads them all.
        bool ended = false, aborted = false;
        // Called by the file system's write, this pulls frames from stdin into its sink. An abort
        // returns an error, so the local write fails too, and ended records whether the closing
        // frame was consumed.
        auto fill = [&](Sink& out) -> core::Error {
          for (;;) {
            char cop;
            std::string chunk;
            if (auto e = RecvFrame(0, cop, chunk)) return e;
            if (cop == 'C') {
              if (auto e = out.Write(chunk)) return e;
            } else {
              ended = true;
              aborted = cop == 'A';
              return aborted ? core::New("the writer gave up") : core::Error();
            }
          }
        };
        const uint32_t mode = static_cast<uint32_t>(std::stoul(arg(1)));
        err = arg(2) == "1" ? fs.WriteAtomic(arg(0), mode, fill) : fs.WriteFile(arg(0), mode, fill);
        // If the disk fills up at the second chunk, the client is still sending. Without this loop
        // the remaining 'C' frames would be taken for new requests.
        while (!ended) {
          char cop;
          std::string chunk;
          if (RecvFrame(0, cop, chunk)) return {};
          ended = cop != 'C';
        }
        break;
      }
      case 'X': {
        auto made = fs.CreateExclusive(arg(0), arg(1));
        if (!made) err = made.error();
        else body = *made ? "1" : "0";
        break;
      }
      case 'M': err = fs.MkdirAll(arg(0), static_cast<uint32_t>(std::stoul(arg(1)))); break;
      case 'D': err = fs.Remove(arg(0)); break;
      case 'T': err = fs.RemoveAll(arg(0)); break;
      case 'N': err = fs.Rename(arg(0), arg(1)); break;
      case 'Y': err = fs.Symlink(arg(0), arg(1)); break;
      case 'F': err = fs.SyncDir(arg(0)); break;
      case 'Z': err = fs.SyncTree(arg(0)); break;
      // Answered as an error, so the session goes on.
      default: err = core::Errorf("agent: unknown request {}", static_cast<int>(op));
    }
    if (auto e = err ? ReplyErr(err) : Reply(0, body)) return e;
  }
}

}  // namespace vvz::tidekeep
