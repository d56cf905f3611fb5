// The Linux build's INI layer (linux/ini_file_in_place.cpp) through its interface, ini_file.h:
// what is read, what a save leaves on disk, and what a failed save leaves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ini_file.h"

// The writer's flock, replaced at link time (-Wl,--wrap=flock): a test may run something in
// the moment between a save's open and its lock, where another process's save can come in.
extern "C" int __real_flock(int fd, int operation);
namespace {
std::function<void()> before_next_lock;
}  // namespace
extern "C" int __wrap_flock(int fd, int operation) {
  if (before_next_lock) std::exchange(before_next_lock, nullptr)();
  return __real_flock(fd, operation);
}

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The layer's two calls in the tests' terms; no value reads as `fallback`.
std::string read_value(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& fallback) {
  const HeapText value = platform::ini_read(path.c_str(), section.c_str(), key.c_str(), 64 * 1024);
  return value ? std::string(value.view()) : fallback;
}
bool write_value(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value) {
  return platform::ini_write(path.c_str(), section.c_str(), key.c_str(), value.c_str());
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What a folder holds: each name with its kind and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  for (const std::string& name : entries(folder)) {
    const fs::path path = folder / name;
    contents[name] = fs::is_symlink(path)        ? "symlink"
                     : fs::is_regular_file(path) ? "file " + get(path)
                     : fs::is_directory(path)    ? "folder"
                                                 : "other";
  }
  return contents;
}

// How a child process is set up before it calls the INI layer.
struct Environment {
  rlim_t file_size_limit = RLIM_INFINITY;  // what a full disk looks like to write()
  bool unprivileged = false;               // root ignores permissions, so become nobody
  std::function<bool()> set_up = nullptr;  // runs first, still privileged; false: cannot
};

// Sets or clears a folder's immutable flag, under which not even root adds a file to it.
bool set_immutable(const fs::path& folder, bool immutable) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done && ((flags & FS_IMMUTABLE_FL) != 0) != immutable) {
    flags ^= FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

enum class ChildResult { yes, no, cannot_set_up };

// Runs `call` in a child process, so limits and a changed user stay there, and a hang ends.
ChildResult in_child(const Environment& environment, const std::function<bool()>& call) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{environment.file_size_limit, RLIM_INFINITY};
    if (environment.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(2);
    }
    if (environment.set_up && !environment.set_up()) _exit(2);
    if (environment.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(2);
    }
    _exit(call() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "child process failed or hung";
    return ChildResult::no;
  }
  const int code = WEXITSTATUS(status);
  return code == 0 ? ChildResult::yes : code == 1 ? ChildResult::no : ChildResult::cannot_set_up;
}

class LinuxIniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ini_file_in_place_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::permissions(folder_, fs::perms(0755));  // nobody must reach into it
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder_, ignored)) {
      if (!entry.is_directory()) continue;
      set_immutable(entry.path(), false);
      fs::permissions(entry.path(), fs::perms(0755), ignored);
    }
    fs::remove_all(folder_, ignored);
  }

  // A fresh folder, so that each case sees only its own files.
  fs::path new_folder() {
    const fs::path folder = folder_ / std::to_string(++folders_);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    return folder;
  }

  // The path as the module builds it: its folder, "\" and the file name.
  static std::string settings_path(const fs::path& folder) { return folder.string() + "\\PNX.ini"; }

  fs::path folder_;
  int folders_ = 0;
};

TEST_F(LinuxIniFile, ReadingNeverCreatesOrChangesTheFile) {
  const fs::path folder = new_folder();
  EXPECT_EQ(read_value(settings_path(folder), "Main", "AutoActivate", "fallback"), "fallback");
  EXPECT_TRUE(entries(folder).empty());

  const std::string bytes = "[main]\r\n autoactivate = 1 \r\n";
  put(folder / "PNX.ini", bytes);
  EXPECT_EQ(read_value(settings_path(folder), "Main", "AutoActivate", "fallback"), "1");
  EXPECT_EQ(read_value(settings_path(folder), "Main", "Missing", "fallback"), "fallback");
  EXPECT_EQ(get(folder / "PNX.ini"), bytes);
}

TEST_F(LinuxIniFile, WriteCreatesTheFileThenEditsItInPlace) {
  const fs::path folder = new_folder();
  const std::string path = settings_path(folder);
  ASSERT_TRUE(write_value(path, "Main", "AutoActivate", "1"));
  EXPECT_EQ(get(folder / "PNX.ini"), "[Main]\r\nAutoActivate=1\r\n");
  EXPECT_EQ(read_value(path, "Main", "AutoActivate", ""), "1");

  put(folder / "PNX.ini", "; hand-made\n[Other]\nx = 1\n\n[Main]\nAutoActivate = 1 \n\n");
  ASSERT_TRUE(write_value(path, "Main", "AutoActivate", "0"));
  ASSERT_TRUE(write_value(path, "Main", "Added", "2"));
  EXPECT_EQ(get(folder / "PNX.ini"),
            "; hand-made\n[Other]\nx = 1\n\n[Main]\nAutoActivate = 0 \nAdded=2\n\n");
  EXPECT_EQ(entries(folder), std::set<std::string>{"PNX.ini"});
}

TEST_F(LinuxIniFile, BackslashesAreSeparators) {
  const fs::path folder = new_folder();
  std::string all_backslashes = folder.string() + "/PNX.ini";
  for (char& c : all_backslashes) c = c == '/' ? '\\' : c;
  const std::vector<std::string> paths = {
      folder.string() + "\\PNX.ini",
      folder.string() + "\\\\PNX.ini",  // folder given with a trailing separator
      all_backslashes,
  };
  int value = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string written = std::to_string(++value);
    ASSERT_TRUE(write_value(path, "Main", "AutoActivate", written));
    EXPECT_EQ(read_value((folder / "PNX.ini").string(), "Main", "AutoActivate", ""), written);
    EXPECT_EQ(read_value(path, "Main", "AutoActivate", ""), written);
  }
  EXPECT_EQ(entries(folder), std::set<std::string>{"PNX.ini"});
}

TEST_F(LinuxIniFile, WrittenFileKeepsModeAndOwner) {
  const fs::path folder = new_folder();
  const fs::path file = folder / "PNX.ini";
  put(file, "[Main]\nAutoActivate=0\n");
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  }

  ASSERT_TRUE(write_value(settings_path(folder), "Main", "AutoActivate", "1"));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(info.st_uid, kNobody);
  }
  EXPECT_EQ(get(file), "[Main]\nAutoActivate=1\n");

  // A new file is made like any other: 0666 less the umask, even when that leaves it
  // read-only.
  for (const mode_t mask : {mode_t{027}, mode_t{0222}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    const fs::path other = new_folder();
    const mode_t old_umask = umask(mask);
    const bool written = write_value(settings_path(other), "Main", "AutoActivate", "1");
    umask(old_umask);
    EXPECT_TRUE(written);
    EXPECT_EQ(get(other / "PNX.ini"), "[Main]\r\nAutoActivate=1\r\n");
    ASSERT_EQ(stat((other / "PNX.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  }
}

TEST_F(LinuxIniFile, FailedWriteLeavesEverythingAsItWas) {
  const std::string original = "[Main]\r\nAutoActivate=0\r\n" + std::string(10000, ';') + "\r\n";
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& folder)> prepare;  // gives the path to write
    Environment environment = {};
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path& f) { return (f / "missing").string() + "\\PNX.ini"; }},
      {"path is a folder",
       [](const fs::path& f) {
         fs::create_directory(f / "PNX.ini");
         return settings_path(f);
       }},
      {"read-only file",
       [&](const fs::path& f) {
         put(f / "PNX.ini", original);
         fs::permissions(f / "PNX.ini", fs::perms(0444));
         return settings_path(f);
       }},
      {"disk full",
       [&](const fs::path& f) {
         put(f / "PNX.ini", original);
         return settings_path(f);
       },
       {0}},
      {"disk full after a short write",
       [&](const fs::path& f) {
         put(f / "PNX.ini", original);
         return settings_path(f);
       },
       {4096}},
      {"path is a pipe",
       [](const fs::path& f) {
         EXPECT_EQ(mkfifo((f / "PNX.ini").c_str(), 0666), 0);
         return settings_path(f);
       }},
      {"unreadable file in a writable folder",
       [&](const fs::path& f) {
         put(f / "PNX.ini", original);
         fs::permissions(f / "PNX.ini", fs::perms(0222));
         if (geteuid() == 0) {
           EXPECT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
         }
         return settings_path(f);
       },
       {RLIM_INFINITY, true}},
      {"read-only folder without the file",
       [&](const fs::path& f) {
         fs::permissions(f, fs::perms(0555));
         return settings_path(f);
       },
       {RLIM_INFINITY, true}},
      // A file the save made goes again.
      {"disk full, no file yet", [](const fs::path& f) { return settings_path(f); }, {0}},
      // Never written through a link, not even into a file that may be written.
      {"the file a link to a writable one",
       [&](const fs::path& f) {
         put(f / "linked.ini", original);
         fs::permissions(f / "linked.ini", fs::perms(0666));
         fs::create_symlink("linked.ini", f / "PNX.ini");
         return settings_path(f);
       }},
      {"the file a link to a missing one",
       [&](const fs::path& f) {
         fs::create_symlink("missing.ini", f / "PNX.ini");
         return settings_path(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = new_folder();
    const std::string path = c.prepare(folder);
    const auto before = snapshot(folder);

    const ChildResult result =
        in_child(c.environment, [&] { return write_value(path, "Main", "AutoActivate", "1"); });
    if (result == ChildResult::cannot_set_up) {
      std::cout << "skipped '" << c.name << "': cannot set up its environment\n";
      continue;
    }
    EXPECT_EQ(result, ChildResult::no);
    EXPECT_EQ(snapshot(folder), before);
  }
}

// The file is written in place, as on Windows, whether or not its folder takes new files.
TEST_F(LinuxIniFile, FileIsWrittenInPlaceWhateverTheFolder) {
  const std::string old_text = "[Main]\r\nAutoActivate=0\r\n; kept\r\n";
  const std::string new_text = "[Main]\r\nAutoActivate=1\r\n; kept\r\n";
  struct Case {
    const char* name;
    // Fills the folder and returns the file the save ends up in.
    std::function<fs::path(const fs::path& folder, Environment& environment)> prepare;
  };
  const std::vector<Case> cases = {
      {"writable folder",
       [&](const fs::path& folder, Environment&) {
         put(folder / "PNX.ini", old_text);
         return folder / "PNX.ini";
       }},
      {"folder without write permission",  // EACCES
       [&](const fs::path& folder, Environment& environment) {
         put(folder / "PNX.ini", old_text);
         fs::permissions(folder / "PNX.ini", fs::perms(0666));
         fs::permissions(folder, fs::perms(0555));
         environment.unprivileged = true;
         return folder / "PNX.ini";
       }},
      {"immutable folder",  // EPERM, even for root
       [&](const fs::path& folder, Environment& environment) {
         put(folder / "PNX.ini", old_text);
         environment.set_up = [folder] { return set_immutable(folder, true); };
         return folder / "PNX.ini";
       }},
      {"read-only mount of the folder, the file mounted writable on it",  // EROFS
       [&](const fs::path& folder, Environment& environment) {
         const fs::path writable = new_folder() / "PNX.ini";
         put(writable, old_text);
         put(folder / "PNX.ini", "the mount point");
         // In a mount namespace of the child's own: nothing stays mounted.
         environment.set_up = [folder, writable] {
           const std::string point = (folder / "PNX.ini").string();
           return unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                  mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) == 0 &&
                  mount(writable.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
         };
         return writable;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = new_folder();
    Environment environment;
    const fs::path file = c.prepare(folder, environment);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    const ChildResult result = in_child(environment, [&] {
      return write_value(settings_path(folder), "Main", "AutoActivate", "1");
    });
    if (result == ChildResult::cannot_set_up) {
      std::cout << "skipped '" << c.name << "': cannot set up its environment (needs root)\n";
      continue;
    }
    EXPECT_EQ(result, ChildResult::yes);
    EXPECT_EQ(get(file), new_text);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written in place";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries(folder), std::set<std::string>{"PNX.ini"});
  }
}

// Saves from several processes at once, each adding keys of its own: each save reads the file
// as the one before it left it, so no key goes missing.
TEST_F(LinuxIniFile, ConcurrentSavesLoseNothing) {
  const fs::path folder = new_folder();
  const std::string path = settings_path(folder);
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 40;
  const auto key = [](int writer, int number) {
    return "Key" + std::to_string(writer) + "_" + std::to_string(number);
  };
  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(60);
      for (int number = 0; number < kKeysEach; ++number) {
        if (!write_value(path, "Main", key(writer, number), "1")) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    writers.push_back(child);
  }
  for (const pid_t writer : writers) {
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  }
  std::string missing;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int number = 0; number < kKeysEach; ++number) {
      if (read_value(path, "Main", key(writer, number), "") != "1") {
        missing += key(writer, number) + " ";
      }
    }
  }
  EXPECT_EQ(missing, "");
  EXPECT_EQ(entries(folder), std::set<std::string>{"PNX.ini"});
}

// Save A creates the file; before A takes its lock, save B opens the new file, writes it and
// reports success; then A fails. A must not remove the file B's save is in.
TEST_F(LinuxIniFile, FailedSaveKeepsTheFileAnotherSaveWroteMeanwhile) {
  const fs::path folder = new_folder();
  const std::string path = settings_path(folder);
  const ChildResult result = in_child({}, [&] {
    bool b_saved = false;
    before_next_lock = [&] {
      b_saved = write_value(path, "Main", "AutoActivate", "1");
      // Whatever A writes now is over the limit, so A fails.
      const rlimit limit{1, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    };
    const bool a_saved = write_value(path, "Main", "Other", "0");
    return b_saved && !a_saved && !before_next_lock;
  });
  ASSERT_EQ(result, ChildResult::yes) << "B's save must succeed, and A's fail";
  EXPECT_EQ(get(folder / "PNX.ini"), "[Main]\r\nAutoActivate=1\r\n");
  EXPECT_EQ(entries(folder), std::set<std::string>{"PNX.ini"});
}

TEST_F(LinuxIniFile, UnreadableFileReadsAsMissing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
    Environment environment = {};
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& file) { fs::create_directory(file); }},
      {"pipe", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0666), 0); }},
      {"no read permission",
       [](const fs::path& file) {
         put(file, "[Main]\nAutoActivate=1\n");
         fs::permissions(file, fs::perms(0222));
       },
       {RLIM_INFINITY, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = new_folder();
    c.prepare(folder / "PNX.ini");
    const ChildResult result = in_child(c.environment, [&] {
      return read_value(settings_path(folder), "Main", "AutoActivate", "fallback") == "fallback";
    });
    if (result == ChildResult::cannot_set_up) {
      std::cout << "skipped '" << c.name << "': cannot set up its environment\n";
      continue;
    }
    EXPECT_EQ(result, ChildResult::yes);
  }
}

}  // namespace
