#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds.data()), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int Read() const { return fds[0]; }
  int Write() const { return fds[1]; }
  void CloseRead() { closeFd(0); }
  void CloseWrite() { closeFd(1); }

  // Everything until end of file.
  std::string ReadAll() const {
    std::string out;
    std::array<char, 65536> buf{};
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) return out;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // What arrives within timeout, until at least want bytes are there.
  std::string ReadFor(std::size_t want,
                      std::chrono::milliseconds timeout) const {
    std::string out;
    std::array<char, 4096> buf{};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void closeFd(int i) {
    if (fds[static_cast<std::size_t>(i)] >= 0) {
      ::close(fds[static_cast<std::size_t>(i)]);
      fds[static_cast<std::size_t>(i)] = -1;
    }
  }
  std::array<int, 2> fds{-1, -1};
};

std::string document(int producer, int seq) {
  // Big enough that a torn write would show inside a document.
  return "{\n    \"p\": " + std::to_string(producer) +
         ",\n    \"s\": " + std::to_string(seq) + ",\n    \"pad\": \"" +
         std::string(300, 'x') + "\"\n}\n";
}

TEST(Output, KeepsDocumentsWholeAndInOrderUnderConcurrentProducers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Pipe pipe;
  std::string got;
  std::thread reader([&] { got = pipe.ReadAll(); });
  {
    // A small limit makes the producers wait for the writer as well.
    Output out(pipe.Write(), 8192);
    std::vector<std::thread> producers;
    producers.reserve(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&out, p] {
        for (int s = 0; s < kPerProducer; ++s) out.Write(document(p, s));
      });
    }
    for (auto& t : producers) t.join();
    out.Close();
    EXPECT_FALSE(out.Failed());
  }
  pipe.CloseWrite();
  reader.join();

  std::array<int, kProducers> next{};
  std::size_t pos = 0;
  int count = 0;
  while (pos < got.size()) {
    auto end = got.find("\n}\n", pos);
    ASSERT_NE(end, std::string::npos) << "torn tail at " << pos;
    const std::string doc = got.substr(pos, end + 3 - pos);
    int p = -1;
    int s = -1;
    ASSERT_EQ(
        std::sscanf(doc.c_str(), "{\n    \"p\": %d,\n    \"s\": %d,", &p, &s),
        2)
        << doc;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    ASSERT_EQ(doc, document(p, s));
    ASSERT_EQ(s, next[static_cast<std::size_t>(p)]) << "producer " << p;
    ++next[static_cast<std::size_t>(p)];
    ++count;
    pos = end + 3;
  }
  EXPECT_EQ(count, kProducers * kPerProducer);
}

TEST(Output, ShowsADocumentAtOnceWhenFlushed) {
  Pipe pipe;
  Output out(pipe.Write());
  out.Write("{\n}\n");
  out.Flush();
  EXPECT_EQ(pipe.ReadFor(4, 10s), "{\n}\n");
  out.Write("[]\n");
  out.Flush();
  EXPECT_EQ(pipe.ReadFor(3, 10s), "[]\n");
}

TEST(Output, WritesALargeBacklogWithoutAFlush) {
  Pipe pipe;
  Output out(pipe.Write());
  std::size_t written = 0;
  for (int s = 0; written <= Output::kWakeBytes; ++s) {
    written += document(0, s).size();
    out.Write(document(0, s));
  }
  EXPECT_GE(pipe.ReadFor(Output::kWakeBytes, 10s).size(), Output::kWakeBytes);
}

TEST(Output, CloseWritesOutEverythingHandedOver) {
  Pipe pipe;
  std::string want;
  std::string got;
  std::thread reader([&] { got = pipe.ReadAll(); });
  {
    Output out(pipe.Write());
    for (int s = 0; s < 5000; ++s) {
      want += document(0, s);
      out.Write(document(0, s));
    }
    out.Close();
    // Nothing is written after closing.
    out.Write("late\n");
  }
  pipe.CloseWrite();
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Whether out reports a failed write within a bound far above any wait on a
// loaded machine.
bool failsSoon(const Output& out) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!out.Failed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return out.Failed();
}

TEST(Output, StopsWritingWhenTheReaderIsGone) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.CloseRead();
  {
    Output out(pipe.Write(), 1024);
    // Far more than the pending limit: would wait forever if a failed write
    // did not release the producers.
    for (int s = 0; s < 1000; ++s) out.Write(document(0, s));
    EXPECT_TRUE(failsSoon(out));
    out.Close();
  }
  std::signal(SIGPIPE, previous);
}

// What the kernel grants a pipe asked to become size bytes large.
int grantedPipeSize(int size) {
  Pipe probe;
  (void)::fcntl(probe.Write(), F_SETPIPE_SZ, size);
  return ::fcntl(probe.Write(), F_GETPIPE_SZ);
}

// A pipe grows to the size asked for where the system allows it, never
// shrinks, and carries the same bytes; what is not a pipe is left alone.
TEST(Output, WidenPipeGrowsOnlySmallerPipes) {
  const int granted = grantedPipeSize(kPipeBytes);
  // Sizes to give the pipe first (0: as created).
  for (const int before : {0, 4096, kPipeBytes, 2 * kPipeBytes}) {
    Pipe pipe;
    if (before > 0) (void)::fcntl(pipe.Write(), F_SETPIPE_SZ, before);
    const int was = ::fcntl(pipe.Write(), F_GETPIPE_SZ);
    ASSERT_GT(was, 0);
    WidenPipe(pipe.Write());
    const int now = ::fcntl(pipe.Write(), F_GETPIPE_SZ);
    // Where the system refuses the size, nothing changes.
    EXPECT_EQ(now, granted >= kPipeBytes ? std::max(was, granted) : was)
        << "from " << was;
    ASSERT_EQ(::write(pipe.Write(), "{}\n", 3), 3);
    EXPECT_EQ(pipe.ReadFor(3, 10s), "{}\n");
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  WidenPipe(null);
  EXPECT_EQ(::write(null, "x", 1), 1);
  ::close(null);
  WidenPipe(-1);
}

// Documents 0..count-1 of one producer, as one batch.
std::string batchOf(int producer, int first, int count) {
  std::string out;
  for (int s = first; s < first + count; ++s) out += document(producer, s);
  return out;
}

// Batches taken whole and batches copied, mixed with single documents,
// come out whole and in the order handed over; Take leaves its batch empty.
TEST(Output, TakeKeepsTheOrderOfEverythingHandedOver) {
  // Documents per hand-over; a negative count is a Write of one document
  // per entry instead of a Take.
  const std::vector<std::vector<int>> cases = {
      {1, 1, 1},
      {200, 200, 200},
      {200, -3, 1, 200, -1, 400},
      {-5, 300, 2, 2, 300},
      {1000, 1, 1000, 1},
  };
  for (const auto& steps : cases) {
    Pipe pipe;
    std::string got;
    std::thread reader([&] { got = pipe.ReadAll(); });
    std::string want;
    {
      Output out(pipe.Write(), 64 << 10);
      std::string batch;
      int seq = 0;
      for (const int n : steps) {
        if (n < 0) {
          for (int i = 0; i < -n; ++i) {
            want += document(1, seq);
            out.Write(document(1, seq++));
          }
          continue;
        }
        batch += batchOf(1, seq, n);
        want += batchOf(1, seq, n);
        seq += n;
        out.Take(batch);
        EXPECT_TRUE(batch.empty());
        out.Flush();
      }
      out.Close();
      EXPECT_FALSE(out.Failed());
    }
    pipe.CloseWrite();
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "case of " << steps.size() << " steps";
  }
}

// Batches taken whole count against the limit as well: with nobody
// reading, the producer stops long before it has handed everything over.
TEST(Output, TakeWaitsWhileTooMuchIsWaiting) {
  constexpr int kBatches = 64;
  constexpr int kPerBatch = 200;  // about 64 KiB
  constexpr std::size_t kLimit = std::size_t{256} << 10;
  Pipe pipe;
  std::atomic<int> handed{0};
  std::string want;
  for (int b = 0; b < kBatches; ++b) {
    want += batchOf(2, b * kPerBatch, kPerBatch);
  }
  Output out(pipe.Write(), kLimit);
  std::thread producer([&] {
    std::string batch;
    for (int b = 0; b < kBatches; ++b) {
      batch += batchOf(2, b * kPerBatch, kPerBatch);
      out.Take(batch);
      handed.fetch_add(1);
    }
    out.Flush();
  });
  std::this_thread::sleep_for(300ms);
  // The pipe, the batches being written and the limit hold far fewer.
  EXPECT_LT(handed.load(), kBatches / 2);
  const std::string got = pipe.ReadFor(want.size(), 30s);
  producer.join();
  EXPECT_EQ(handed.load(), kBatches);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  out.Close();
}

TEST(Output, TakeReturnsWhenTheReaderIsGone) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.CloseRead();
  {
    Output out(pipe.Write(), 1024);
    std::string batch;
    for (int b = 0; b < 100; ++b) {
      batch += batchOf(3, b * 100, 100);
      out.Take(batch);
    }
    EXPECT_TRUE(failsSoon(out));
    out.Close();
  }
  std::signal(SIGPIPE, previous);
}

// The writer thread carries a name of its own, so that its CPU time (mostly
// the kernel's copy into the pipe) can be told apart from the client's.
TEST(Output, NamesItsWriterThread) {
  const auto writerNamed = [] {
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "quillet-out") return true;
    }
    return false;
  };
  Pipe pipe;
  Output out(pipe.Write());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!writerNamed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(writerNamed());
  out.Close();
  EXPECT_FALSE(writerNamed());
}

}  // namespace
}  // namespace quillet
