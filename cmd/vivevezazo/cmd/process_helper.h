#pragma once
// Runs the tool as a child process for the tests: a clean environment
// (PATH and HOME, the sanitizers' settings of the test run, plus what the
// test gives), standard output and error
// captured in files, standard input from a pipe the test may write to.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vvz::clitest {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/vvz-child-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int in[2];
    if (::pipe(in) != 0) std::abort();
    std::vector<std::string> envs{"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root"};
    // The tool is built with the sanitizers of the test programs: it runs
    // with the settings the run chose (their defaults keep deep stacks of
    // every allocation and a large quarantine, which slows each start and
    // each login several times over).
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && !env.contains(name)) envs.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(in[1]);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) ::close(stdin_);
    std::system(("rm -rf " + dir_).c_str());
  }
  void Write(const std::string& text) { [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size()); }
  void CloseStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return Read("out"); }
  std::string Err() const { return Read("err"); }
  // True once the output holds text, within the limit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the child has ended, without waiting.
  bool Exited() {
    if (done_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) Finish(st);
    return done_;
  }
  Outcome Wait() {
    if (!done_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      Finish(st);
    }
    return {status_, Out(), Err()};
  }

 private:
  void Finish(int st) {
    done_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
  int status_ = -1;
};

inline Outcome RunTool(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  Child c(std::move(args), env);
  c.CloseStdin();
  return c.Wait();
}

}  // namespace vvz::clitest
