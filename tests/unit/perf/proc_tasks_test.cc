/*
 * Tests reading the state of a process's threads from its stat files. The parsers get literal
 * lines first, then whole reads run on a fake directory and on this process. The reader that keeps
 * its descriptors open is checked by listing the process's descriptors before and after reads,
 * with a helper thread that can be made to sleep, spin or end. As the kernel shows a new state
 * with some delay, several tests read repeatedly until it appears.
 */
#include "perf/proc_tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "intercept/native_threads.h"
#include "support/thread.h"

namespace quillbeam::perf {
namespace {

// A thread name may itself hold spaces and parentheses, so the first closing one proves nothing.
// In "12 (evil) Z) R 1" the name is "evil) Z" and the state is R, not Z. Text without a closing
// parenthesis, or with no letter after it, gives no state.
TEST(ParseStatStateLetter, ReadsTheFieldAfterTheLastParenthesis) {
  struct Case {
    std::string_view stat;
    std::optional<char> letter;
  };
  const Case cases[] = {
      {"1517 (cat) R 1507 1507 30781 0", 'R'},
      {"12 (python3.7) S 1 12", 'S'},
      {"12 (a b) c) D 1 12", 'D'},
      {"12 ((x) (y)) T 1", 'T'},
      {"12 (evil) Z) R 1", 'R'},
      {"12 () I 0", 'I'},
      {"12 (noclose S 1", std::nullopt},
      {"12 (cut)", std::nullopt},
      {"12 (cut) ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat_state_letter(c.stat), c.letter) << c.stat;
}

// The state letter counts as field 3, so 250000000 is field 23 and 6102 field 24. The name is
// skipped up to its last parenthesis; otherwise the numbers in "a) 1 2 3) b" would shift the
// count. A line that ends early or has "x61" in that place gives no value.
TEST(ParseStatResidentPages, ReadsTheTwentyFourthField) {
  // A real stat line (fields 3..24 after the name), with a name that looks like fields.
  const std::string tail = " S 1 5 5 0 -1 4194560 1000 0 0 0 12 3 0 0 20 0 4 0 100 250000000 6102";
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> pages;
  };
  const Case cases[] = {
      {"5 (python3.7)" + tail + " 18446744073709551615 1 1 0 0 0", 6102},
      {"5 (a) 1 2 3) b)" + tail + " 1", 6102},
      {"5 (short) S 1 5", std::nullopt},
      {"5 (bad)" + std::string(" S 1 5 5 0 -1 4194560 1000 0 0 0 12 3 0 0 20 0 4 0 100 250000000 x61"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stat_resident_pages(c.stat), c.pages) << c.stat;
  // This process's own stat file reads as a plausible size.
  auto own = read_process_tasks();
  ASSERT_TRUE(own);
  EXPECT_GT(own->resident_bytes, 1024u * 1024u);
}

TEST(GetThreadStatus, MapsLettersAndAbsence) {
  EXPECT_EQ(get_thread_status('R'), ThreadStatus::Running);
  EXPECT_EQ(get_thread_status('S'), ThreadStatus::Waiting);
  EXPECT_EQ(get_thread_status('D'), ThreadStatus::Uninterruptible);
  // Letters without a status of their own, even one that is no known state, share Other with a
  // missing letter, so the mapping has a result for any input.
  for (char letter : std::string_view("TtZXxKWPI?")) EXPECT_EQ(get_thread_status(letter), ThreadStatus::Other);
  EXPECT_EQ(get_thread_status(std::nullopt), ThreadStatus::Other);
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadProcessTasks, ReadsAFakeProcessDirectory) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/perf-proc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  write_file(dir + "/stat", "40 (main) D 1 40");
  mkdir((dir + "/task").c_str(), 0700);
  // Made out of order on purpose: 42 comes before 40, yet the result is expected by ascending id.
  // The stat of 41 has no closing parenthesis, so that task is left out without failing the read.
  for (auto [tid, stat] : {std::pair{"42", "42 (w (1)) S 1"}, std::pair{"40", "40 (main) R 1"},
                           std::pair{"41", "41 (broken"}}) {
    mkdir((dir + "/task/" + tid).c_str(), 0700);
    write_file(dir + "/task/" + tid + "/stat", stat);
  }
  // A task that ended between listing and reading has no stat file.
  mkdir((dir + "/task/43").c_str(), 0700);
  // An entry whose name is not a number must not be taken for a thread.
  mkdir((dir + "/task/self").c_str(), 0700);

  auto tasks = read_process_tasks(dir);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->process_state, 'D');
  std::vector<std::pair<GlobalThreadId, char>> expected{{40, 'R'}, {42, 'S'}};
  EXPECT_EQ(tasks->tasks, expected);
  EXPECT_EQ(tasks->task_state(42), 'S');
  EXPECT_EQ(tasks->task_state(41), std::nullopt);
  std::system(("rm -rf " + dir).c_str());
  EXPECT_FALSE(read_process_tasks(dir).has_value());
}

TEST(ReadProcessTasks, SeesTheCallingThreadRunning) {
  auto tasks = read_process_tasks();
  ASSERT_TRUE(tasks.has_value());
  // A thread that reads its own state is on a CPU at that moment, so R is certain here.
  EXPECT_EQ(tasks->task_state(support::current_thread_id()), 'R');
}

// The descriptors open in this process, and what each names.
std::vector<std::pair<int, std::string>> open_descriptors() {
  std::vector<std::pair<int, std::string>> out;
  // The iterator has a descriptor open itself, which is part of the listing. Every call adds one
  // in the same way, so two listings can still be compared.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    out.emplace_back(std::stoi(entry.path().filename().string()), ec ? std::string() : target.string());
  }
  return out;
}

// A thread that sleeps until told to spin, then spins until told to stop.
class TestThread {
 public:
  TestThread()
      : thread_([this] {
          tid_.store(support::current_thread_id());
          {
            std::unique_lock lock(mutex_);
            // stop() without spin() sets the phase to 2, which also ends this wait; the loop below
            // is then skipped and the thread ends.
            wake_.wait(lock, [&] { return phase_ > 0; });
          }
          while (phase_.load() == 1) {
          }
        }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~TestThread() { stop(); }
  void spin() {
    // The phase is atomic for the spinning loop, which reads it without the lock. The lock is
    // still needed so that the waiting thread cannot miss the change.
    std::lock_guard lock(mutex_);
    phase_ = 1;
    wake_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      phase_ = 2;
      wake_.notify_all();
    }
    // Makes a second call harmless: tests stop the thread themselves, and the destructor stops it
    // again.
    if (thread_.joinable()) thread_.join();
  }
  GlobalThreadId tid() const { return tid_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> phase_{0};
  std::atomic<GlobalThreadId> tid_{0};
  // Declared last, because the thread starts during construction and uses the members above at
  // once.
  std::thread thread_;
};

// Reads up to 500 times, 2 ms apart, so it gives up after about a second. It returns the last
// state seen, which a failed check then prints, or nothing as soon as a read fails. The callback
// runs after every successful read, not just the last.
template <class F>
std::optional<char> eventually(ProcessTaskReader& reader, GlobalThreadId tid, char wanted, F&& also) {
  std::optional<char> seen;
  for (int i = 0; i < 500; ++i) {
    auto tasks = reader.read();
    if (!tasks) return std::nullopt;
    also(*tasks);
    seen = tasks->task_state(tid);
    if (seen == wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return seen;
}

TEST(ProcessTaskReader, ReadsAgainInPlaceAndOpensOnlyForNewThreads) {
  ProcessTaskReader reader("/proc/self", 0);
  TestThread thread;
  // Waiting for S also makes sure the reader has already opened this thread's file, so the listing
  // taken next includes it.
  ASSERT_EQ(eventually(reader, thread.tid(), 'S', [](const ProcessTasks&) {}), 'S');
  auto before = open_descriptors();
  std::size_t held = reader.held_descriptors();
  // The same descriptors, read again, show the thread's new state.
  thread.spin();
  EXPECT_EQ(eventually(reader, thread.tid(), 'R', [&](const ProcessTasks&) {
              EXPECT_EQ(open_descriptors(), before);
            }),
            'R');
  EXPECT_EQ(reader.held_descriptors(), held);
  // A thread that is gone gives its descriptor back.
  thread.stop();
  auto tasks = reader.read();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->task_state(thread.tid()), std::nullopt);
  EXPECT_EQ(reader.held_descriptors(), held - 1);
  EXPECT_EQ(open_descriptors().size(), before.size() - 1);
}

TEST(ProcessTaskReader, KeepsItsDescriptorsAboveTheFloor) {
  int floor = support::descriptor_floor();
  // With a floor of 2 or less, the comparison below would not even cover the three standard
  // streams.
  ASSERT_GT(floor, 2);
  auto below = [&] {
    std::vector<std::pair<int, std::string>> out;
    for (auto& entry : open_descriptors()) {
      if (entry.first < floor) out.push_back(entry);
    }
    return out;
  };
  // Taken before the reader exists, so that descriptors opened by its constructor are covered too.
  auto before = below();
  ProcessTaskReader reader("/proc/self", floor);
  TestThread thread;
  auto tasks = reader.read();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->task_state(thread.tid()), 'S');
  EXPECT_GE(reader.held_descriptors(), 4u);
  EXPECT_EQ(below(), before);
}

TEST(ProcessTaskReader, ANumberTheProgramTookBackIsNeitherReadNorClosed) {
  ProcessTaskReader reader("/proc/self", 0);
  TestThread thread;
  ASSERT_TRUE(reader.read().has_value());
  std::string held_file = "/task/" + std::to_string(thread.tid()) + "/stat";
  int taken = -1;
  // The reader does not tell its numbers, so the one for this thread is found by the path it
  // names.
  for (auto& [fd, target] : open_descriptors()) {
    if (target.ends_with(held_file)) taken = fd;
  }
  ASSERT_GE(taken, 0);
  // The program closes that number and puts a pipe with unread data there.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  // dup2 closes the reader's file and puts the pipe on the same number in one step, without the
  // reader being told.
  ASSERT_EQ(dup2(pipe_fds[0], taken), taken);
  close(pipe_fds[0]);

  auto tasks = reader.read();
  ASSERT_TRUE(tasks.has_value());
  // The state cannot come from the pipe, so the reader must have noticed the change and opened the
  // thread's file again.
  EXPECT_EQ(tasks->task_state(thread.tid()), 'S');
  thread.stop();
  ASSERT_TRUE(reader.read().has_value());
  // The pipe is still there, its data unread.
  char byte = 0;
  // Had the reader closed the number, this read would fail. Had it consumed the byte, the read
  // would block, since the write end is still open.
  EXPECT_EQ(read(taken, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(taken);
  close(pipe_fds[1]);
}

TEST(ReadOwnProcessTasks, ReadsWithoutADescriptorInTheProgramsTable) {
  TestThread thread;
  auto before = open_descriptors();
  std::optional<char> state;
  // The thread may not have blocked yet at the first read, so this repeats until it has, comparing
  // the descriptor table after each read.
  for (int i = 0; i < 500 && state != 'S'; ++i) {
    auto tasks = read_own_process_tasks();
    ASSERT_TRUE(tasks.has_value());
    state = tasks->task_state(thread.tid());
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_EQ(state, 'S');
}

}  // namespace
}  // namespace quillbeam::perf
