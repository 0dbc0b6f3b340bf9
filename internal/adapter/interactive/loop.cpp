#include "internal/adapter/interactive/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/core/errno_text.h"

namespace vvz::adapter::interactive {

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

core::Error Errno(std::string_view step) { return core::Errorf("{}: {}", step, core::ErrnoText(errno)); }

// Raw input for the life of the object: no echo, no line editing, no
// signals from ^C; output processing stays, so "\n" still starts a line.
class RawMode {
 public:
  core::Error Enter(int fd) {
    if (::tcgetattr(fd, &saved_) != 0) return Errno("read terminal settings");
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Errno("set terminal to raw mode");
    fd_ = fd;
    return {};
  }
  ~RawMode() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_ = -1;
  struct termios saved_ {};
};

// A pipe that a context's end writes to, so that poll wakes up.
class WakePipe {
 public:
  core::Error Open() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return Errno("create wake-up pipe");
    return {};
  }
  ~WakePipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ReadEnd() const { return fds_[0]; }
  void Wake() const {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// Characters of a line, counting each UTF-8 sequence once.
std::size_t Characters(std::string_view line) {
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Redraws in place: back to the first row of the previous view, clear to
// the end of the screen, write the new one. Rows are counted as the
// terminal shows them, a line wider than the terminal taking more than one;
// a view taller than the terminal is shown as the part around the focus
// line that fits, so that nothing scrolls away from under the next redraw.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}
  void Draw(const std::string& view, std::size_t focus) {
    std::size_t rows = 24, cols = 80;
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows = ws.ws_row;
      cols = ws.ws_col;
    }
    std::vector<std::string_view> lines;
    for (std::string_view rest = view; !rest.empty();) {
      auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    auto height = [&](std::string_view line) { return std::max<std::size_t>(1, (Characters(line) + cols - 1) / cols); };
    // One row stays free for the cursor after the last line.
    const std::size_t budget = rows > 1 ? rows - 1 : 1;
    std::size_t first = 0, last = lines.size(), used = 0;
    for (auto line : lines) used += height(line);
    if (used > budget && !lines.empty()) {
      first = std::min(focus, lines.size() - 1);
      last = first + 1;
      used = height(lines[first]);
      for (bool grew = true; grew;) {
        grew = false;
        if (last < lines.size() && used + height(lines[last]) <= budget) {
          used += height(lines[last++]);
          grew = true;
        }
        if (first > 0 && used + height(lines[first - 1]) <= budget) {
          used += height(lines[--first]);
          grew = true;
        }
      }
    }
    std::string out;
    if (rows_ > 0) out += fmt::format("\r\x1b[{}A", rows_);
    out += "\r\x1b[J";
    for (std::size_t i = first; i < last; ++i) {
      out += lines[i];
      out += '\n';
    }
    WriteAll(fd_, out);
    rows_ = used;
  }

 private:
  int fd_;
  std::size_t rows_ = 0;
};

}  // namespace

core::Error RunLoop(const core::Context& ctx, const TerminalIO& io, const std::function<std::string()>& view,
                    const std::function<Cmd(const KeyEvent&)>& update, const std::function<std::size_t()>& focus) {
  auto focusLine = [&] { return focus ? focus() : std::size_t{0}; };
  if (auto err = ctx.Err()) return err;
  if (::isatty(io.in) != 1) return ErrNotATerminal;
  WakePipe wake;
  if (auto err = wake.Open()) return err;
  RawMode raw;
  if (auto err = raw.Enter(io.in)) return err;
  auto onDone = ctx.OnDone([&wake] { wake.Wake(); });

  constexpr std::string_view kHideCursor = "\x1b[?25l", kShowCursor = "\x1b[?25h";
  WriteAll(io.out, kHideCursor);
  struct ShowCursor {
    int fd;
    std::string_view seq;
    ~ShowCursor() { WriteAll(fd, seq); }
  } showCursor{io.out, kShowCursor};

  Screen screen(io.out);
  screen.Draw(view(), focusLine());
  for (;;) {
    struct pollfd fds[2] = {{io.in, POLLIN, 0}, {wake.ReadEnd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Errno("wait for terminal input");
    }
    if (auto err = ctx.Err()) return err;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[256];
    ssize_t n = ::read(io.in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno("read terminal input");
    }
    if (n == 0) return core::New("terminal input closed");
    for (const auto& key : ParseKeys(std::string_view(buf, static_cast<std::size_t>(n)))) {
      Cmd cmd = update(key);
      screen.Draw(view(), focusLine());
      if (cmd == Cmd::Quit) return {};
    }
  }
}

}  // namespace vvz::adapter::interactive
