// Saves that survive the worst moments on Linux: a process killed in the middle of a
// save, and a disk that is full or refuses to let the file grow.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "module_harness.h"
#include "small_file_system.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A settings file with the setting among other sections, keys and comments.
std::string settings_text(bool on, std::size_t padding_lines = 0) {
  std::string text =
      "; kept by hand\r\n"
      "[Display]\r\n"
      "Colour = blue\r\n"
      "AutoActivate=1\r\n"
      "\r\n"
      "[Main]\r\n"
      "Other=x\r\n"
      "AutoActivate=";
  text += on ? "1" : "0";
  text += "\r\n[Later]\r\nKey=\"quoted value\"\r\n";
  for (std::size_t i = 0; i < padding_lines; ++i) {
    text += "Line" + std::to_string(i) + "=the rest of a long file, kept as it is\r\n";
  }
  return text;
}

// Everything in the folder besides PNX.ini: what interrupted or failed saves left.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "PNX.ini") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new empty folder, removed with everything in it when the test ends.
class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The save loop program, running on a folder, with its standard output on a pipe.
class SaveLoop {
 public:
  SaveLoop(const fs::path& folder, const char* cycles) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::string program = SAVE_LOOP_PROGRAM;
    std::string folder_text = folder.string();
    std::string cycles_text = cycles != nullptr ? cycles : "";
    char* argv[] = {program.data(), folder_text.data(),
                    cycles != nullptr ? cycles_text.data() : nullptr, nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_fd_ = pipe_ends[0];
  }
  SaveLoop(const SaveLoop&) = delete;
  SaveLoop& operator=(const SaveLoop&) = delete;
  ~SaveLoop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
  }

  bool started() const { return pid_ > 0 && output_fd_ >= 0; }

  // Reads output until it holds `text`, or the program ends, or a minute passes.
  bool wait_for(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      pollfd readable{output_fd_, POLLIN, 0};
      if (poll(&readable, 1, 60000) <= 0 || !read_some()) return false;
    }
    return true;
  }

  // Kills the program (unless it already ended) and collects the rest of its output.
  // Returns the wait status.
  int kill_and_wait() {
    kill(pid_, SIGKILL);
    return finish();
  }

  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (read_some()) {
    }
    return status;
  }

  const std::string& output() const { return output_; }

 private:
  bool read_some() {
    char buffer[4096];
    ssize_t count;
    do {
      count = read(output_fd_, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// Checks the lines of a save loop's output against the file it started from: each start
// reads what the previous cycle saved. Stops at the first line that does not fit, since every
// line after it would fail for the same reason. Returns the number of starts.
int check_cycles(const std::string& output, bool started_on) {
  std::istringstream lines(output);
  bool expected_on = started_on;
  int starts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == "ready") continue;
    if (line != "enable -1" && line != "enable 0") {
      ADD_FAILURE() << "unexpected output: " << line;
      return starts;
    }
    if ((line == "enable -1") != expected_on) {
      ADD_FAILURE() << "start " << starts << " read a stale value: " << line;
      return starts;
    }
    expected_on = !expected_on;
    ++starts;
  }
  return starts;
}

// The random seed: PINNIX_CRASH_SEED when set, so that a failing run can be replayed.
unsigned crash_seed() {
  const char* given = std::getenv("PINNIX_CRASH_SEED");
  if (given == nullptr || *given == '\0') return std::random_device{}();
  unsigned seed = 0;
  const char* end = given + std::strlen(given);
  if (std::from_chars(given, end, seed).ptr != end) {
    ADD_FAILURE() << "PINNIX_CRASH_SEED is not a number: " << given;
  }
  return seed;
}

TEST(CrashSafetyTest, SaveKilledAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
  const TempFolder temp_folder("pinnix-crash");
  const fs::path& folder = temp_folder.path();
  ASSERT_FALSE(folder.empty());
  const fs::path file = folder / "PNX.ini";
  const std::string off = settings_text(false);
  const std::string on = settings_text(true);
  write_file(file, off);

  const unsigned seed = crash_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (replay with PINNIX_CRASH_SEED=" + std::to_string(seed) + ")");
  std::mt19937 random(seed);
  // Long enough for several cycles of start, toggle and stop; a kill lands anywhere in them.
  std::uniform_int_distribution<int> delay_us(0, 20000);

  // The rounds are bounded in time as well as in number, for a slow or busy machine.
  constexpr int MAX_ROUNDS = 200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int rounds = 0;
  int starts = 0;
  int kills_inside_save = 0;
  for (; rounds < MAX_ROUNDS && std::chrono::steady_clock::now() < deadline; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const std::string before = read_file(file).value_or("(missing)");
    const std::size_t leftovers_before = leftovers(folder).size();

    SaveLoop loop(folder, nullptr);
    ASSERT_TRUE(loop.started());
    ASSERT_TRUE(loop.wait_for("ready\n")) << loop.output();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const int status = loop.kill_and_wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the save loop ended by itself, status " << status << ": " << loop.output();

    const std::optional<std::string> after = read_file(file);
    ASSERT_TRUE(after == off || after == on) << "PNX.ini after the kill:\n"
                                             << after.value_or("(missing)");
    const int round_starts = check_cycles(loop.output(), before == on);
    if (round_starts == 0) {
      EXPECT_EQ(after, before) << "no start yet, so no save either";
    }
    starts += round_starts;

    // A killed writer may leave its temporary file behind, but no more than that one.
    const std::vector<std::string> left = leftovers(folder);
    EXPECT_LE(left.size(), leftovers_before + 1) << "one killed save left several files";
    if (left.size() > leftovers_before) ++kills_inside_save;
    if (HasFailure()) break;
  }

  // The rounds above already say what went wrong; the loop below would only repeat it.
  if (HasFailure()) return;
  // A save loop that runs to its end works over whatever the killed ones left, and clears
  // it away: those writers are gone.
  const std::string before = read_file(file).value_or("(missing)");
  const std::vector<std::string> left_by_kills = leftovers(folder);
  {
    SaveLoop loop(folder, "3");
    ASSERT_TRUE(loop.started());
    const int status = loop.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << loop.output();
    EXPECT_EQ(check_cycles(loop.output(), before == on), 3);
    EXPECT_EQ(read_file(file), before == on ? off : on);
    EXPECT_TRUE(leftovers(folder).empty()) << "stale temporary files stayed";
  }

  std::cout << "[ summary  ] " << rounds << " kills after " << starts << " starts; "
            << kills_inside_save << " of them inside a save, which left its temporary file; "
            << left_by_kills.size() << " such files in the folder before the last loop\n";
  RecordProperty("kills", rounds);
  RecordProperty("leftover_files", static_cast<int>(left_by_kills.size()));
}

class FullDiskTest : public ModuleTest {
 protected:
  fs::path settings_file() const { return fs::path(*folder) / "PNX.ini"; }
  std::string settings_path() const { return *folder + "\\PNX.ini"; }

  // Starts on a file with the setting off and toggles it, so the next stop writes it on.
  void start_with_toggled_setting(const std::string& off) {
    write_file(settings_file(), off);
    start(3);
    command({"pnx-auto"});
    take_calls();
  }

  // Stops twice while saving cannot work: the user hears of each failure once and the
  // old file stays whole.
  void expect_failed_saves_keep_the_file(const std::string& off) {
    for (int stop_number = 1; stop_number <= 2; ++stop_number) {
      SCOPED_TRACE("stop " + std::to_string(stop_number));
      EXPECT_EQ(stop(), 0);
      EXPECT_EQ(take_calls(),
                std::vector{speak_call("PNX: Unable to write to " + settings_path())});
      EXPECT_EQ(read_file(settings_file()), off);
      EXPECT_TRUE(leftovers(fs::path(*folder)).empty()) << "a failed save cleans up after itself";
    }
  }

  // Once saving works again, the setting kept in memory is written.
  void expect_next_save_succeeds(const std::string& on) {
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(read_file(settings_file()), on);
  }
};

// Lowers the largest file size this process may write, as a full quota would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the limit would otherwise kill the process instead of failing the write.
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_ = SIG_DFL;
  bool active_ = false;
};

TEST_F(FullDiskTest, FileSizeLimitKeepsTheOldFileAndIsReportedOncePerStop) {
  // Larger than the limit, so the new copy cannot be written whole.
  const std::string off = settings_text(false, 200);
  const std::string on = settings_text(true, 200);
  ASSERT_GT(off.size(), 8192u);
  start_with_toggled_setting(off);
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    expect_failed_saves_keep_the_file(off);
  }
  expect_next_save_succeeds(on);
}

TEST_F(FullDiskTest, FullFileSystemKeepsTheOldFileAndIsReportedOncePerStop) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path disk = fs::path(temp_folder) / "disk";
  fs::create_directory(disk);
  const SmallFileSystem small_disk(disk);
  if (!small_disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  folder = (disk / "module").string();
  fs::create_directory(*folder);

  const std::string off = settings_text(false);
  const std::string on = settings_text(true);
  start_with_toggled_setting(off);
  const fs::path filler = disk / "filler";
  ASSERT_TRUE(fill_file_system(filler));
  expect_failed_saves_keep_the_file(off);

  fs::remove(filler);
  expect_next_save_succeeds(on);
}

}  // namespace
