// Signals arriving while a line read blocks on a pipe: a keyboard
// interrupt ends the read (and ends the prompt's line on standard error);
// another signal lets the read go on, but the callbacks it queued run at
// once rather than after the next line arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "core/memory.h"
#include "eval/periodic.h"
#include "frontend/parse_error.h"
#include "frontend/tokenizer.h"

namespace quelm {
namespace {

// Saves a signal's disposition and puts it back at the end of a test.
struct SavedAction {
  int signum;
  struct sigaction old;
  explicit SavedAction(int s) : signum(s) { sigaction(s, nullptr, &old); }
  ~SavedAction() { sigaction(signum, &old, nullptr); }
};

struct Pipe {
  int fds[2] = {-1, -1};
  FILE* reader = nullptr;
  Pipe() {
    if (pipe(fds) == 0) reader = fdopen(fds[0], "r");
  }
  ~Pipe() {
    if (reader) fclose(reader);
    if (fds[1] >= 0) close(fds[1]);
  }
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(FrontendReadSignal, InterruptEndsThePromptLine) {
  SavedAction saved(SIGINT);
  ASSERT_EQ(install_signal_trip(SIGINT), 0);
  Pipe p;
  ASSERT_NE(p.reader, nullptr);
  pthread_t reader = pthread_self();
  std::thread sender([reader] {
    pause_ms(200);
    pthread_kill(reader, SIGINT);
  });
  size_t len = 0;
  int st = 0;
  testing::internal::CaptureStderr();
  char* line = stream_read_line(p.reader, "in? ", &len, &st);
  std::string err = testing::internal::GetCapturedStderr();
  sender.join();
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(st, PARSE_INTERRUPTED);
  EXPECT_EQ(err, "in? \n");
  EXPECT_FALSE(interrupt_occurred());  // the read consumed the interrupt
  mem_free(line);
}

std::atomic<bool> callback_ran{false};
std::atomic<bool> line_written{false};
std::atomic<bool> ran_before_line{false};

int note_callback(void*) {
  callback_ran = true;
  ran_before_line = !line_written;
  return 0;
}

void queue_on_signal(int) { queue_pending_call(note_callback, nullptr); }

TEST(FrontendReadSignal, QueuedCallbacksRunDuringTheRead) {
  SavedAction saved(SIGUSR1);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = queue_on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the blocked read sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  callback_ran = false;
  line_written = false;
  ran_before_line = false;
  Pipe p;
  ASSERT_NE(p.reader, nullptr);
  pthread_t reader = pthread_self();
  int wfd = p.fds[1];
  std::thread sender([reader, wfd] {
    pause_ms(200);
    pthread_kill(reader, SIGUSR1);
    pause_ms(300);
    line_written = true;
    ssize_t n = write(wfd, "line\n", 5);
    (void)n;
  });
  size_t len = 0;
  int st = 0;
  char* line = stream_read_line(p.reader, nullptr, &len, &st);
  sender.join();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line, len), "line\n");
  EXPECT_EQ(st, PARSE_OK);
  EXPECT_TRUE(callback_ran);
  EXPECT_TRUE(ran_before_line);
  mem_free(line);
}

}  // namespace
}  // namespace quelm
