/*
 * Runs a command on another host over SSH. Connect dials a TCP socket, hands it to libssh, checks
 * the host key, logs in with the private key and opens one channel. Run then sends environment and
 * command line as one text, and Exchange moves the streams until the remote side has ended. Exit
 * status and signal arrive through libssh callbacks that fill outcome_, from which Exchange builds
 * its result. Environment and streams have to be set before Run, and a command runs once, because
 * Run closes the session when it finishes.
 */
#include "internal/exec/remote.h"
#include "internal/core/errno_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "internal/adapter/os/account.h"
#include "internal/exec/quote.h"
#include "internal/tracing/span.h"

namespace vvz::exec {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled remote command may take to go away after the KILL
// signal before the session is dropped anyway.
constexpr auto kKillGrace = std::chrono::seconds(3);

// Connect and LoadPrivateKey both call this before their first libssh call; call_once makes
// concurrent first callers wait until ssh_init has returned.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// SSH sends signal names without the SIG prefix. An unknown name gives 0, which OnExitSignal turns
// into a plain status of 128.
int SignalNumber(std::string_view name) {
  static const std::map<std::string_view, int> numbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},   {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

std::string DefaultKnownHosts() {
  if (auto pw = adapter::os::CurrentAccount(); pw && !pw->HomeDir.empty()) return pw->HomeDir + "/.ssh/known_hosts";
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.ssh/known_hosts";
  return "";
}

// Opens a TCP connection to host:port bounded by the time-out and the
// context; the connected socket or an error in the form of the system's
// dialler.
core::Result<int> Dial(const core::Context& ctx, std::string_view host, int port, core::Duration timeout) {
  // The joined form serves the messages only; getaddrinfo gets the bare host, since it does not
  // take an IPv6 literal in brackets.
  auto address = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  if (int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list); rc != 0) {
    return core::Fail(core::Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  // One deadline covers all addresses: with 5 seconds, a first address that uses up 4 leaves 1 for
  // the next.
  auto deadline = Clock::now() + timeout.chrono();
  // Stands if no address is tried; otherwise each failure overwrites it and the caller sees the
  // last one.
  core::Error last = core::Errorf("dial tcp {}: no address", address);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the loop below can watch the deadline and
    // the context. Close-on-exec keeps the socket out of programs this process starts.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = core::Errorf("dial tcp {}: socket: {}", address, core::ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect and is followed up by polling.
    if (rc != 0 && errno != EINPROGRESS) {
      last = core::Errorf("dial tcp {}: connect: {}", address, core::ErrnoText(errno));
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      // An ended context gives up the whole dial, so the socket and list are released here; a
      // time-out or refusal only leaves this loop and moves on to the next address.
      if (auto err = ctx.Err()) {
        ::close(fd);
        freeaddrinfo(list);
        return core::Fail(core::Errorw(err, "dial tcp {}: {}", address, err));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        last = core::Errorf("dial tcp {}: i/o timeout", address);
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of at most 100 ms so that a cancellation is noticed while the socket stays
      // silent; with 30 ms left the slice is 30. A slice that runs out or is interrupted just goes
      // round again.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (n < 0 && errno != EINTR) {
        last = core::Errorf("dial tcp {}: poll: {}", address, core::ErrnoText(errno));
        break;
      }
      if (n > 0) {
        // A writable socket only says that the attempt is over; SO_ERROR says whether it
        // succeeded.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = core::Errorf("dial tcp {}: connect: {}", address, core::ErrnoText(soerr));
          break;
        }
        connected = true;
      }
    }
    if (connected) {
      freeaddrinfo(list);
      // libssh works on a blocking socket.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  freeaddrinfo(list);
  return core::Fail(last);
}

// Covers the error returns in Connect until release() passes the session on to the RemoteCommand.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionHolder = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// The SSH handshake on a connected socket, the host-key check and the
// public-key login.
core::Error Handshake(const core::Context& ctx, ssh_session s, int fd, const SSHSettings& settings) {
  // A cancelled context breaks the blocking handshake by shutting the
  // socket down.
  auto on_done = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  // After a cancellation libssh only sees a broken socket, so the context is asked first and its
  // error is the one reported.
  if (ssh_connect(s) != SSH_OK) {
    if (auto err = ctx.Err()) return core::Errorw(err, "ssh: handshake failed: {}", err);
    return core::Errorf("ssh: handshake failed: {}", ssh_get_error(s));
  }
  // Checked before the login, so the key is not offered to a host that fails here. A known host
  // with a different key, or with a key of another type only, is a mismatch; an unlisted host or a
  // missing file is refused too, and nothing is added to the file.
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return core::New("ssh: handshake failed: knownhosts: key mismatch");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return core::New("ssh: handshake failed: knownhosts: key is unknown");
    default:
      return core::Errorf("ssh: handshake failed: knownhosts: {}", ssh_get_error(s));
  }
  // The null user name makes libssh take the one set through SSH_OPTIONS_USER. Partial success,
  // where the server wants a further method, counts as failure.
  int rc = ssh_userauth_publickey(s, nullptr, settings.signer.get());
  if (rc != SSH_AUTH_SUCCESS) {
    if (auto err = ctx.Err()) return core::Errorw(err, "ssh: handshake failed: {}", err);
    return core::New(
        "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none publickey], no supported "
        "methods remain");
  }
  return {};
}

// Called by libssh while it handles packets inside the calls made by Exchange, thus on the same
// thread; outcome_ needs no lock.
void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  auto* out = static_cast<RemoteCommand::Outcome*>(userdata);
  out->has_status = true;
  out->status = status;
}

// A command ended by a signal gets the shell's convention of 128 plus the number: KILL gives 128 +
// 9 = 137. It also sets has_status, because a server sends this report in place of an exit status.
void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  auto* out = static_cast<RemoteCommand::Outcome*>(userdata);
  out->has_status = true;
  out->signal = signal ? signal : "";
  out->status = 128 + SignalNumber(out->signal);
}

}  // namespace

std::string RemoteExitError::Text() const {
  auto text = "Process exited with status " + std::to_string(status_);
  if (!signal_.empty()) text += " from signal " + signal_;
  return text;
}

// A colon alone marks the host as IPv6, so pass it without port or brackets: "[::1]" would end up
// in two pairs.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The command stays unquoted so that pipes, globs and several commands work in it; anything that
// must stay one word belongs in args.
std::string RemoteCommandLine(std::string_view command, const std::vector<std::string>& args) {
  std::string line(command);
  for (const auto& a : args) {
    line += ' ';
    line += ShellQuote(a);
  }
  return line;
}

// The entries become assignments in front of the command, so in a line like "a; b" the shell
// applies them to a alone. One bad entry fails the whole text.
core::Result<std::string> RemoteCommandText(const std::vector<std::string>& envs, const std::string& command_line) {
  std::string text;
  for (const auto& e : envs) {
    auto quoted = QuoteEnvEntry(e);
    if (!quoted) return core::Fail(quoted.error());
    text += *quoted;
    text += ' ';
  }
  text += command_line;
  return text;
}

core::Result<SSHKey> LoadPrivateKey(std::string_view path) {
  InitLibrary();
  std::string file(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::Fail(core::Errorf("open {}: {}", file, core::ErrnoText(errno)));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ssh_key key = nullptr;
  // No passphrase and no prompt: an encrypted key is refused.
  if (ssh_pki_import_privkey_base64(content.c_str(), "", nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return core::Fail(core::Errorf("ssh: cannot parse private key {}", file));
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return core::Fail(core::Errorf("ssh: {} holds no private key", file));
  }
  // The key type is opaque here, so the shared pointer needs libssh's own release function; the
  // last holder frees the key.
  return SSHKey(key, [](ssh_key k) { ssh_key_free(k); });
}

core::Result<std::unique_ptr<RemoteCommand>> RemoteCommand::Connect(const core::Context& ctx,
                                                                    const SSHSettings& settings,
                                                                    std::string_view host, std::string command_line) {
  // Refused before any network use, and returned without the "ssh connect to" prefix that later
  // failures get.
  if (!settings.signer) return core::Fail(ErrPrivateKeyNotSet);
  InitLibrary();
  std::string host_text(host);

  // A lambda keeps the tracing span to the dial and handshake, and lets each failure be recorded
  // on it before the host prefix is added below.
  auto connect = [&]() -> core::Result<SessionHolder> {
    auto [cctx, span] = tracing::Start(ctx);
    tracing::SpanEnd end(span);
    span->AddAttrs({{"host", host_text}, {"port", std::to_string(settings.port)}});
    auto fd = Dial(cctx, host_text, settings.port, settings.timeout);
    if (!fd) return core::Fail(span->SetError(fd.error()));
    SessionHolder s(ssh_new());
    // The session does not know the socket yet, so it has to be closed by hand here.
    if (!s) {
      ::close(*fd);
      return core::Fail(span->SetError(core::New("ssh: cannot allocate a session")));
    }
    bool no_config = false;
    // libssh takes whole seconds, so fractions round up: 2.5 + 0.999 = 3.499 becomes 3, while 5
    // stays 5. The lower bound of 1 keeps a tiny time-out from turning into 0.
    long timeout_sec = std::max<long>(1, static_cast<long>(settings.timeout.Seconds() + 0.999));
    std::string known = settings.known_hosts.empty() ? DefaultKnownHosts() : settings.known_hosts;
    socket_t sock = *fd;
    // Without this, ssh_connect would also read the ssh configuration files, whose entries could
    // affect the settings made here.
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    // The socket is already connected; host and port are still needed to find the entry in the
    // known-hosts file.
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, host_text.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &settings.port);
    ssh_options_set(s.get(), SSH_OPTIONS_USER, settings.user.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout_sec);
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    // Only the user's own known hosts count.
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock);  // the session owns the socket from here on
    if (auto err = Handshake(cctx, s.get(), sock, settings)) return core::Fail(span->SetError(err));
    return s;
  };
  auto client = connect();
  if (!client) return core::Fail(core::Errorw(client.error(), "ssh connect to {} error: {}", host, client.error()));

  ssh_channel channel = ssh_channel_new(client->get());
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    // The message lives in the session, so it is copied before the channel and, on return, the
    // session are freed.
    auto err = core::Errorf("ssh: {}", ssh_get_error(client->get()));
    if (channel) ssh_channel_free(channel);
    return core::Fail(core::Errorw(err, "host {} create new ssh session error: {}", host, err));
  }
  // From here Close is responsible for both handles. The constructor is private, which rules out
  // make_unique.
  return std::unique_ptr<RemoteCommand>(
      new RemoteCommand(ctx, host_text, client->release(), channel, std::move(command_line)));
}

RemoteCommand::RemoteCommand(core::Context ctx, std::string host, ssh_session client, ssh_channel session,
                             std::string command)
    : ctx_(std::move(ctx)), host_(std::move(host)), client_(client), session_(session), command_(std::move(command)) {}

RemoteCommand::~RemoteCommand() { Close(); }

// Reached from Run and again from the destructor; call_once lets only the first call act. The
// channel belongs to the session and has to go first, as ssh_free would leave session_ dangling.
void RemoteCommand::Close() {
  std::call_once(once_, [this] {
    closed_ = true;
    if (session_) {
      ssh_channel_close(session_);
      ssh_channel_free(session_);
      session_ = nullptr;
    }
    if (client_) {
      ssh_disconnect(client_);
      ssh_free(client_);
      client_ = nullptr;
    }
  });
}

// Shows the command line only; the entries given to WithEnvs do not appear.
std::string RemoteCommand::String() const { return MaskSecrets(command_); }

Command& RemoteCommand::WithDir(std::string) {
  std::fputs("unsupported method\n", stderr);
  std::abort();
}

// Repeated calls add up, whereas a stream setter replaces the earlier stream.
Command& RemoteCommand::WithEnvs(std::vector<std::string> envs) {
  for (auto& e : envs) envs_.push_back(std::move(e));
  return *this;
}

// Like the other stream setters it keeps only a pointer, so the stream must live until Run has
// returned.
Command& RemoteCommand::WithStderr(Writer& w) {
  stderr_ = &w;
  return *this;
}

Command& RemoteCommand::WithStdin(Reader& r) {
  stdin_ = &r;
  return *this;
}

Command& RemoteCommand::WithStdout(Writer& w) {
  stdout_ = &w;
  return *this;
}

// Before Run this is 0 without an error, the same as after a success. A run that ended without a
// RemoteExitError, such as a lost connection, gives ErrUnknownExitStatus.
std::pair<int, core::Error> RemoteCommand::ExitStatus() const { return {exit_code_, code_error_}; }

// Replaces any earlier stdout writer. The pointer to the local buffer remains set afterwards, but
// a later Run stops at the closed check before using it. Output received before a failure is
// returned along with the error.
std::pair<std::string, core::Error> RemoteCommand::Output() {
  BufferWriter buf;
  stdout_ = &buf;
  auto err = Run();
  return {buf.String(), err};
}

// Both streams share a buffer in the order Exchange reads them, standard output first in each
// pass, which need not be the order in which the remote command wrote them.
std::pair<std::string, core::Error> RemoteCommand::CombinedOutput() {
  BufferWriter buf;
  stdout_ = &buf;
  stderr_ = &buf;
  auto err = Run();
  return {buf.String(), err};
}

core::Error RemoteCommand::Run() {
  if (closed_) return core::New("ssh: session already closed");
  core::Error err = Exchange();
  if (!err) {
    code_error_ = {};
  } else if (auto* exit = core::As<RemoteExitError>(err)) {
    exit_code_ = exit->Status();
  } else {
    code_error_ = ErrUnknownExitStatus;
  }
  Close();
  return err;
}

// One loop on one thread: each pass checks for cancellation, feeds input, drains both outputs, and
// waits for packets only if nothing moved.
core::Error RemoteCommand::Exchange() {
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &outcome_;
  callbacks.channel_exit_status_function = OnExitStatus;
  callbacks.channel_exit_signal_function = OnExitSignal;
  // Fills in the structure's size, which libssh checks before it accepts the callbacks. They are
  // registered ahead of the exec request so that the status of a very short command is not missed.
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(session_, &callbacks);
  // The callbacks live on this frame: take them off on every way out.
  struct Unset {
    ssh_channel channel;
    ssh_channel_callbacks cb;
    ~Unset() { ssh_remove_channel_callbacks(channel, cb); }
  } unset{session_, &callbacks};

  // A context that has already ended stops here, before anything is started remotely.
  if (auto err = ctx_.Err()) return err;
  auto text = RemoteCommandText(envs_, command_);
  if (!text) return text.error();
  if (ssh_channel_request_exec(session_, text->c_str()) != SSH_OK) {
    return core::Errorf("ssh: exec: {}", ssh_get_error(client_));
  }

  // Output nobody asked for must still be read, or the channel window would fill up and stall the
  // remote command.
  DiscardWriter discard;
  Writer* out = stdout_ ? stdout_ : &discard;
  Writer* errw = stderr_ ? stderr_ : &discard;
  // Keeps the first failure of a local stream. The loop goes on so that the remote command can
  // finish and report its status, but further output is dropped.
  core::Error write_err;
  std::string pending;
  size_t pending_off = 0;
  bool input_done = stdin_ == nullptr;
  // Without this a command that reads its input, such as cat, would wait for it forever.
  if (input_done) ssh_channel_send_eof(session_);
  bool killed = false;
  Clock::time_point kill_deadline;
  std::array<char, 32 * 1024> buf;
  // Packets that arrive after the end of the output (the exit status)
  // are handled by polling the session through an event.
  std::unique_ptr<ssh_event_struct, void (*)(ssh_event)> event(ssh_event_new(), [](ssh_event e) { ssh_event_free(e); });
  ssh_event_add_session(event.get(), client_);
  // Declared after event and so destroyed before it: the session is taken off while the event
  // still exists.
  struct RemoveSession {
    ssh_event ev;
    ssh_session s;
    ~RemoveSession() { ssh_event_remove_session(ev, s); }
  } remove_session{event.get(), client_};

  for (;;) {
    // The signal is only a request that the server may ignore, hence the deadline. The flag makes
    // sure it is sent once.
    if (!killed && ctx_.Done()) {
      ssh_channel_request_send_signal(session_, "KILL");
      killed = true;
      kill_deadline = Clock::now() + kKillGrace;
    }
    // A killed command may leave children that hold its output open: its
    // exit is enough.
    if (killed && (outcome_.has_status || Clock::now() > kill_deadline)) break;
    bool busy = false;

    // Standard input, as far as the remote window allows.
    if (!input_done) {
      // Equal offsets mean the last block is fully sent, or that none has been read yet; only then
      // is the next one fetched.
      if (pending_off == pending.size()) {
        pending.resize(buf.size());
        auto n = stdin_->Read(std::span<char>(pending.data(), pending.size()));
        pending_off = 0;
        // A read error ends the input just as the end of the stream does, so the remote command is
        // not left waiting; the error is kept for the result.
        if (!n || *n == 0) {
          if (!n && !write_err) write_err = n.error();
          pending.clear();
          input_done = true;
          ssh_channel_send_eof(session_);
        } else {
          pending.resize(*n);
        }
      }
      // Sending no more than the window holds keeps the write from blocking while unread output
      // piles up, which could leave both sides waiting for each other. With 32768 bytes pending
      // and a window of 10000, 10000 go now and 22768 in later passes.
      uint32_t window = ssh_channel_window_size(session_);
      if (!input_done && window > 0) {
        size_t chunk = std::min<size_t>(window, pending.size() - pending_off);
        int n = ssh_channel_write(session_, pending.data() + pending_off, static_cast<uint32_t>(chunk));
        // Only the input ends here: the command may have stopped reading and still have output and
        // a status to deliver.
        if (n == SSH_ERROR) {
          input_done = true;
        } else {
          pending_off += static_cast<size_t>(n);
          busy = busy || n > 0;
        }
      }
    }

    // Standard output and error.
    for (int is_stderr : {0, 1}) {
      // No data yet and end of file are neither SSH_ERROR nor positive, so they count as no
      // progress.
      int n = ssh_channel_read_nonblocking(session_, buf.data(), buf.size(), is_stderr);
      if (n == SSH_ERROR) return core::Errorf("ssh: {}", ssh_get_error(client_));
      if (n > 0) {
        busy = true;
        if (!write_err) write_err = (is_stderr ? errw : out)->Write(std::string_view(buf.data(), n));
      }
    }
    // The end of output is not enough, as the exit status may follow it. A closed channel can
    // bring nothing more, so it ends the loop even without a status.
    if (!busy && (ssh_channel_is_eof(session_) || ssh_channel_is_closed(session_))) {
      if (outcome_.has_status || ssh_channel_is_closed(session_)) break;
    }
    // Waits up to 50 ms and handles arriving packets, which is also how the exit callbacks get to
    // run. A busy pass skips the wait.
    if (!busy && ssh_event_dopoll(event.get(), 50) == SSH_ERROR && ssh_channel_is_closed(session_)) break;
  }

  core::Error result;
  if (!outcome_.has_status) {
    result = core::New("wait: remote command exited without exit status or exit signal");
  } else if (outcome_.status != 0 || !outcome_.signal.empty()) {
    result = core::MakeError<RemoteExitError>(outcome_.status, outcome_.signal);
  }
  // Keeps the remote report as text and attaches the context's error, so callers can find both. If
  // the command had ended with 0 by then, the context's error is returned alone.
  if (killed) {
    auto ctx_err = ctx_.Err();
    if (!result) return ctx_err;
    return core::WrapText(result.Text(), result, ctx_err);
  }
  // A non-zero exit takes precedence over a failed local stream, which is reported only when the
  // command itself succeeded.
  if (!result) result = write_err;
  return result;
}

}  // namespace vvz::exec
