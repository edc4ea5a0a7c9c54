#include "perf/proc_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "intercept/native_threads.h"

namespace quillbeam::perf {
namespace {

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

TEST(GetThreadStatus, MapsLettersAndAbsence) {
  EXPECT_EQ(get_thread_status('R'), ThreadStatus::Running);
  EXPECT_EQ(get_thread_status('S'), ThreadStatus::Waiting);
  EXPECT_EQ(get_thread_status('D'), ThreadStatus::Uninterruptible);
  for (char letter : std::string_view("TtZXxKWPI?")) EXPECT_EQ(get_thread_status(letter), ThreadStatus::Other);
  EXPECT_EQ(get_thread_status(std::nullopt), ThreadStatus::Other);
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadProcessTasks, ReadsAFakeProcessDirectory) {
  char pattern[] = "/tmp/perf-proc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  write_file(dir + "/stat", "40 (main) D 1 40");
  mkdir((dir + "/task").c_str(), 0700);
  for (auto [tid, stat] : {std::pair{"42", "42 (w (1)) S 1"}, std::pair{"40", "40 (main) R 1"},
                           std::pair{"41", "41 (broken"}}) {
    mkdir((dir + "/task/" + tid).c_str(), 0700);
    write_file(dir + "/task/" + tid + "/stat", stat);
  }
  // A task that ended between listing and reading has no stat file.
  mkdir((dir + "/task/43").c_str(), 0700);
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
  EXPECT_EQ(tasks->task_state(intercept::current_tid()), 'R');
}

}  // namespace
}  // namespace quillbeam::perf
