#include "common/core/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using common::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

TEST(UniqueFd, OwnsOneDescriptor) {
  Pipe p;
  ASSERT_TRUE(p.read && p.write);
  const int r = p.read.get(), w = p.write.get();

  UniqueFd moved(std::move(p.read));
  EXPECT_FALSE(p.read.valid());
  EXPECT_EQ(moved.get(), r);

  moved = std::move(p.write);  // closes the one it held
  EXPECT_FALSE(is_open(r));
  EXPECT_EQ(moved.get(), w);

  const int raw = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(is_open(raw));
  moved.reset(raw);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_FALSE(moved.valid());
  EXPECT_FALSE(is_open(w));
  EXPECT_EQ(moved.close(), 0);  // nothing held: nothing to report

  int copy = -1;
  {
    UniqueFd dropped(::dup(STDERR_FILENO));
    copy = dropped.get();
    ASSERT_TRUE(is_open(copy));
  }
  EXPECT_FALSE(is_open(copy));  // closed with its owner
}

void on_signal(int) {}

TEST(WriteAll, WritesEverythingThroughPartialAndInterruptedWrites) {
  // Much more than a pipe holds, read in small pieces: the writer is cut short
  // again and again, and a signal (without SA_RESTART) before every read
  // interrupts its waits.
  struct sigaction action {}, previous{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe p;
  // The pipe starts full, so that writes begin by waiting (where a signal
  // interrupts them before they transfer anything).
  const std::string filler(4096, 'f');
  ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(p.write.get(), filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(p.write.get(), F_SETFL, 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const pthread_t writer_thread = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      ::pthread_kill(writer_thread, SIGUSR1);
      const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto written = common::write_all(p.write.get(), data);
  p.write.reset();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_EQ(received.size(), filled + data.size());
  EXPECT_TRUE(received.compare(filled, data.size(), data) == 0);
  EXPECT_TRUE(common::write_all(p.write.get(), "").ok());  // nothing to write: no call at all
}

TEST(WriteAll, FailureIsTheSystemsError) {
  Pipe p;
  auto r = common::write_all(p.read.get(), "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), common::os_error_text(EBADF));
}

}  // namespace
