// A program run as a child process for a test, with pipes on its standard
// input and output (and, when asked, its standard error). The destructor
// kills a child that has not exited.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace irc::test {

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs argv[0] with argv. Without captureStderr the child writes its
  // standard error to the test's own.
  Process(std::vector<std::string> argv, bool captureStderr) {
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::array<int, 2> in{};
    std::array<int, 2> outPipe{};
    std::array<int, 2> errPipe{-1, -1};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 ||
        ::pipe2(outPipe.data(), O_CLOEXEC) != 0 ||
        (captureStderr && ::pipe2(errPipe.data(), O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(outPipe[1], 1);
      if (captureStderr) ::dup2(errPipe[1], 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(outPipe[1]);
    if (captureStderr) ::close(errPipe[1]);
    stdinFd = in[1];
    stdoutFd = outPipe[0];
    stderrFd = errPipe[0];
    if (pid < 0) ADD_FAILURE() << "fork: " << errno;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int s = 0;
      ::waitpid(pid, &s, 0);
    }
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
  }

  // Writes all of text to the child's standard input.
  void Type(const std::string& text) {
    ASSERT_EQ(::write(stdinFd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() { closeFd(stdinFd); }

  // Appends what is available on standard output (or error) to Stdout() (or
  // Stderr()), waiting until deadline at most. False at end of file, on
  // error, or when the deadline passed with nothing to read.
  bool ReadStdout(Clock::time_point deadline) {
    return readSome(stdoutFd, out, deadline);
  }
  bool ReadStderr(Clock::time_point deadline) {
    return readSome(stderrFd, err, deadline);
  }

  // Waits for the exit; the status code, or nullopt on timeout or signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (pid <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!status) {
      int s = 0;
      const pid_t r = ::waitpid(pid, &s, WNOHANG);
      if (r == pid) {
        status = s;
        break;
      }
      if (r < 0 || Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  const std::string& Stdout() const { return out; }
  const std::string& Stderr() const { return err; }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static bool readSome(int fd, std::string& buf, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) return false;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid = -1;
  std::optional<int> status;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string out;
  std::string err;
};

}  // namespace irc::test
