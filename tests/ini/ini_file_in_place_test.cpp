// The Linux build's INI layer (linux/ini_file_in_place.cpp) through its interface, ini_file.h:
// what is read, what a save leaves on disk, and what a failed save leaves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ini_file.h"

// Calls of the writer, replaced at link time (-Wl,--wrap=..., tests/CMakeLists.txt): a test
// may run something just before the writer's next call of one of them, where another program
// can come in, or have that call interrupted by a signal; it may also take locks away, make
// allocations fail, or choose the next random bytes. The replaced calls also see what the
// writer promises never to do, and whether it made a new name last.
namespace {
// flock; pread; linkat, renameat2; unlink(at); getrandom
enum class Call { lock, read, name, remove, random };
constexpr std::size_t kCalls = 5;
std::array<std::function<void()>, kCalls> before_next;
std::array<bool, kCalls> interrupt_next{};  // the next call fails with EINTR, as after a signal
bool no_locks = false;          // flock fails with ENOLCK, as on NFS without lock support
bool allocations_fail = false;  // operator new throws
std::optional<std::uint64_t> next_random;  // what the next getrandom gives
// What the writer did that it promises never to do; a child process reports it to the test.
std::string broken_promise;
// Whether a folder was synced while it held PNX.ini: only then does a new name outlast a power
// cut.
bool settings_name_synced = false;

// False, with errno EINTR, when the call is to be interrupted.
bool step_in(Call call) {
  const auto index = static_cast<std::size_t>(call);
  if (before_next[index]) std::exchange(before_next[index], nullptr)();
  if (!std::exchange(interrupt_next[index], false)) return true;
  errno = EINTR;
  return false;
}
}  // namespace
extern "C" {
int __real_flock(int fd, int operation);
ssize_t __real_pread(int fd, void* buffer, std::size_t size, off_t offset);
int __real_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags);
int __real_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                     unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int folder, const char* path, int flags);
ssize_t __real_getrandom(void* buffer, std::size_t size, unsigned flags);
int __real_openat(int folder, const char* path, int flags, ...);
int __real_fsync(int fd);
void* __real__Znwm(std::size_t size);

int __wrap_flock(int fd, int operation) {
  if (!step_in(Call::lock)) return -1;
  if (no_locks) {
    errno = ENOLCK;
    return -1;
  }
  return __real_flock(fd, operation);
}
ssize_t __wrap_pread(int fd, void* buffer, std::size_t size, off_t offset) {
  if (!step_in(Call::read)) return -1;
  return __real_pread(fd, buffer, size, offset);
}
int __wrap_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  if (!step_in(Call::name)) return -1;
  return __real_linkat(from_folder, from, to_folder, to, flags);
}
int __wrap_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                     unsigned flags) {
  if (!step_in(Call::name)) return -1;
  return __real_renameat2(from_folder, from, to_folder, to, flags);
}
int __wrap_unlink(const char* path) {
  if (!step_in(Call::remove)) return -1;
  return __real_unlink(path);
}
int __wrap_unlinkat(int folder, const char* path, int flags) {
  if (!step_in(Call::remove)) return -1;
  return __real_unlinkat(folder, path, flags);
}
ssize_t __wrap_getrandom(void* buffer, std::size_t size, unsigned flags) {
  if (!step_in(Call::random)) return -1;
  if (!next_random) return __real_getrandom(buffer, size, flags);
  const std::uint64_t bits = *std::exchange(next_random, std::nullopt);
  std::memset(buffer, 0, size);
  std::memcpy(buffer, &bits, std::min(size, sizeof bits));
  return static_cast<ssize_t>(size);
}
// Opening a FIFO completes another program's open of it waiting for the other end, and that
// program's data is then lost: the writer looks at what it has not yet opened (O_PATH) instead.
int __wrap_openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  const int fd = __real_openat(folder, path, flags, mode);
  struct stat info {};
  if (fd >= 0 && (flags & O_PATH) == 0 && fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    broken_promise = "opened the FIFO at PNX.ini";
  }
  return fd;
}
int __wrap_fsync(int fd) {
  const int result = __real_fsync(fd);
  struct stat info {};
  if (result == 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
      fstatat(fd, "PNX.ini", &info, AT_SYMLINK_NOFOLLOW) == 0) {
    settings_name_synced = true;
  }
  return result;
}
// operator new(std::size_t)
void* __wrap__Znwm(std::size_t size) {
  if (allocations_fail) throw std::bad_alloc();
  return __real__Znwm(size);
}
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

// A system call that fails with `error` when one of `bits` is set in its argument number
// `argument` (always, when `bits` is 0), as on a kernel or file system without the feature.
struct Refusal {
  long call;
  unsigned argument;
  std::uint32_t bits;
  int error;
};

// What the writer meets on file systems without O_TMPFILE, without naming a file by its
// descriptor (AT_EMPTY_PATH: without CAP_DAC_READ_SEARCH before Linux 6.10), without /proc,
// without renaming that refuses to replace, or without hard links.
const std::vector<Refusal> kNoTmpfile = {{SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP},
                                         {SYS_open, 1, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP}};
const Refusal kNoEmptyPath = {SYS_linkat, 4, AT_EMPTY_PATH, ENOENT};
const Refusal kNoProcLink = {SYS_linkat, 4, AT_SYMLINK_FOLLOW, ENOENT};  // /proc/self/fd/N
const Refusal kNoRenameWithoutReplacing = {SYS_renameat2, 4, RENAME_NOREPLACE, EINVAL};
const std::vector<Refusal> kNoHardLinks = {{SYS_linkat, 0, 0, EPERM}, {SYS_link, 0, 0, EPERM}};

// The file systems the writer makes a new file on in a way of its own.
struct FileSystem {
  const char* name;
  std::vector<Refusal> refusals;
};
std::vector<FileSystem> file_systems() {
  std::vector<Refusal> no_rename = kNoTmpfile;
  no_rename.push_back(kNoRenameWithoutReplacing);
  return {
      {"O_TMPFILE", {}},
      {"O_TMPFILE, named through /proc", {kNoEmptyPath}},
      {"O_TMPFILE, named neither by its descriptor nor through /proc", {kNoEmptyPath, kNoProcLink}},
      {"no O_TMPFILE", kNoTmpfile},
      {"no O_TMPFILE, nor renaming without replacing", no_rename}};
}

// Installs the refusals in this process (seccomp); false when it cannot.
bool refuse(const std::vector<Refusal>& refusals) {
  if (refusals.empty()) return true;
  std::vector<sock_filter> filter;
  for (const Refusal& refusal : refusals) {
    const bool always = refusal.bits == 0;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.call),
                              0, static_cast<std::uint8_t>(always ? 1 : 3)));
    if (!always) {
      // The argument's low 32 bits, which hold the flags (little-endian).
      filter.push_back(BPF_STMT(
          BPF_LD | BPF_W | BPF_ABS,
          static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * refusal.argument)));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.bits, 0, 1));
    }
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(refusal.error)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// How a child process is set up before it calls the INI layer.
struct Environment {
  rlim_t file_size_limit = RLIM_INFINITY;  // what a full disk looks like to write()
  bool unprivileged = false;               // root ignores permissions, so become nobody
  std::function<bool()> set_up = nullptr;  // runs first, still privileged; false: cannot
  std::vector<Refusal> refusals = {};      // system calls that fail as on some file systems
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

std::ostream& operator<<(std::ostream& out, ChildResult result) {
  return out << (result == ChildResult::yes  ? "yes"
                 : result == ChildResult::no ? "no"
                                             : "cannot set up");
}

// Runs `call` in a child process, so limits and a changed user stay there, and a hang ends. A
// promise the writer broke there fails the test with its words.
ChildResult in_child(const Environment& environment, const std::function<bool()>& call) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return ChildResult::no;
  }
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{environment.file_size_limit, RLIM_INFINITY};
    if (environment.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(2);
    }
    if (environment.set_up && !environment.set_up()) _exit(2);
    if (!refuse(environment.refusals)) _exit(2);
    if (environment.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(2);
    }
    const bool result = call();
    if (write(report[1], broken_promise.data(), broken_promise.size()) < 0) _exit(4);
    _exit(result ? 0 : 1);
  }
  close(report[1]);
  std::string broken;
  char buffer[256];
  for (ssize_t count; (count = read(report[0], buffer, sizeof buffer)) > 0;) {
    broken.append(buffer, static_cast<std::size_t>(count));
  }
  close(report[0]);
  if (!broken.empty()) ADD_FAILURE() << "the writer " << broken;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "child process failed or hung";
    return ChildResult::no;
  }
  const int code = WEXITSTATUS(status);
  if (code > 2) ADD_FAILURE() << "child process exited with " << code;
  return code == 0 ? ChildResult::yes : code == 2 ? ChildResult::cannot_set_up : ChildResult::no;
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

  // A new file is made like any other, whichever way the file system lets the writer make
  // it: 0666 less the umask, even when that leaves it read-only, and with the folder's group
  // in a set-group-ID folder. Its name is synced before the save is done, so that a power cut
  // cannot take it away.
  for (const FileSystem& file_system : file_systems()) {
    for (const mode_t mask : {mode_t{027}, mode_t{0222}}) {
      SCOPED_TRACE(testing::Message() << file_system.name << ", umask " << std::oct << mask);
      const fs::path other = new_folder();
      if (root) {
        ASSERT_EQ(chown(other.c_str(), 0, kNobody), 0);
        ASSERT_EQ(chmod(other.c_str(), 02755), 0);
      }
      Environment environment;
      environment.set_up = [mask] {
        umask(mask);
        return true;
      };
      environment.refusals = file_system.refusals;
      const ChildResult result = in_child(environment, [&] {
        const bool saved = write_value(settings_path(other), "Main", "AutoActivate", "1");
        if (saved && !settings_name_synced) {
          broken_promise =
              "reported a new PNX.ini saved without syncing its folder once it had the name";
        }
        return saved;
      });
      if (result == ChildResult::cannot_set_up) {
        std::cout << "skipped '" << file_system.name << "': cannot refuse its system calls\n";
        continue;
      }
      EXPECT_EQ(result, ChildResult::yes);
      EXPECT_EQ(entries(other), std::set<std::string>{"PNX.ini"});
      EXPECT_EQ(get(other / "PNX.ini"), "[Main]\r\nAutoActivate=1\r\n");
      if (stat((other / "PNX.ini").c_str(), &info) != 0) continue;  // failed above
      EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
      if (root) {
        EXPECT_EQ(info.st_gid, kNobody);
      }
    }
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
      // Never opened: that would complete another program's open waiting at the other end.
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
      // The size cannot be changed (Landlock without the truncate right, a FUSE file system
      // that cannot resize): the old bytes go back over the shorter text.
      {"file size cannot be changed, the value shorter",
       [&](const fs::path& f) {
         put(f / "PNX.ini", "[Main]\r\nAutoActivate=10\r\n; kept\r\n");
         return settings_path(f);
       },
       {RLIM_INFINITY, false, nullptr, {{SYS_ftruncate, 0, 0, EACCES}}}},
      // Nowhere to make a new file whole before it has a name (exFAT): no file is made.
      {"no file yet, and neither O_TMPFILE, renaming without replacing nor hard links",
       [](const fs::path& f) { return settings_path(f); },
       {RLIM_INFINITY, false, nullptr,
        [] {
          std::vector<Refusal> refusals = kNoTmpfile;
          refusals.push_back(kNoRenameWithoutReplacing);
          refusals.insert(refusals.end(), kNoHardLinks.begin(), kNoHardLinks.end());
          return refusals;
        }()}},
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
      // A value of the same length needs no change of size, which some refuse (Landlock
      // without the truncate right, a FUSE file system that cannot resize).
      {"file size cannot be changed",
       [&](const fs::path& folder, Environment& environment) {
         put(folder / "PNX.ini", old_text);
         environment.refusals = {{SYS_ftruncate, 0, 0, EACCES}};
         return folder / "PNX.ini";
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

// Save A meets another program, B, which steps in just before one of A's calls. Whatever A
// reports holds: a failure leaves the folder as it was, or as B left it and reported it; a
// success is in the file. Each case runs on each kind of file system the writer knows.
TEST_F(LinuxIniFile, SaveMeetingAnotherProgramReportsWhatItLeaves) {
  const std::string b_text = "; B's own\r\n";
  struct Case {
    const char* name;
    Call at;  // B steps in before A's next call of this, or after A's save if A makes none
    std::function<bool(const fs::path& folder)> b;  // false: B's own save failed
    bool a_fails = false;  // A's writes fail (a file size limit of 1 byte); B's do not
    bool locks = true;     // false: every flock fails with ENOLCK
    bool saved = false;    // what A reports
    std::map<std::string, std::string> after;  // what the folder holds
  };
  const auto b_saves = [](const fs::path& folder) {
    return write_value(settings_path(folder), "Main", "AutoActivate", "1");
  };
  const std::vector<Case> cases = {
      {.name = "B saves at A's lock, then A fails",
       .at = Call::lock,
       .b = b_saves,
       .a_fails = true,
       .after = {{"PNX.ini", "file [Main]\r\nAutoActivate=1\r\n"}}},
      // B finds no PNX.ini: A's file has no name before it is whole. A then waits for B's
      // lock in vain.
      {.name = "B makes PNX.ini at A's lock, or opens it, and holds it locked past A's wait",
       .at = Call::lock,
       .b =
           [&](const fs::path& folder) {
             const std::string path = (folder / "PNX.ini").string();
             int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
             if (fd >= 0) {
               if (write(fd, b_text.data(), b_text.size()) != static_cast<ssize_t>(b_text.size())) {
                 return false;
               }
             } else {
               fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
             }
             return fd >= 0 && __real_flock(fd, LOCK_EX | LOCK_NB) == 0;  // held to the end
           },
       .after = {{"PNX.ini", "file " + b_text}}},
      {.name = "allocations fail from A's lock on",
       .at = Call::lock,
       .b = [](const fs::path&) { return allocations_fail = true; },
       .after = {}},
      // As an editor saves: its own file renamed over PNX.ini.
      {.name = "B renames its own file over PNX.ini as A's failed save ends",
       .at = Call::remove,
       .b =
           [&](const fs::path& folder) {
             put(folder / "B.tmp", b_text);
             fs::rename(folder / "B.tmp", folder / "PNX.ini");
             return true;
           },
       .a_fails = true,
       .after = {{"PNX.ini", "file " + b_text}}},
      {.name = "no locks: B saves while A reads, then A fails",
       .at = Call::read,
       .b = b_saves,
       .a_fails = true,
       .locks = false,
       .after = {{"PNX.ini", "file [Main]\r\nAutoActivate=1\r\n"}}},
      {.name = "B saves as A names its file: A starts over on B's",
       .at = Call::name,
       .b = b_saves,
       .saved = true,
       .after = {{"PNX.ini", "file [Main]\r\nAutoActivate=1\r\nOther=0\r\n"}}},
      // A's temporary name must be new: B's file there is B's, not A's to write or rename.
      {.name = "B has a file at the temporary name A draws",
       .at = Call::random,
       .b =
           [&](const fs::path& folder) {
             put(folder / "PNX.ini.new-00000000002a", b_text);
             next_random = 0x2a;
             return true;
           },
       .saved = true,
       .after = {{"PNX.ini", "file [Main]\r\nOther=0\r\n"},
                 {"PNX.ini.new-00000000002a", "file " + b_text}}},
      // Else the temporary name stays as a second link of PNX.ini.
      {.name = "a signal interrupts A's removal of its temporary name",
       .at = Call::remove,
       .b =
           [](const fs::path&) {
             return interrupt_next[static_cast<std::size_t>(Call::remove)] = true;
           },
       .saved = true,
       .after = {{"PNX.ini", "file [Main]\r\nOther=0\r\n"}}},
  };
  for (const FileSystem& file_system : file_systems()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << file_system.name);
      const fs::path folder = new_folder();
      Environment environment;
      environment.refusals = file_system.refusals;
      const ChildResult result = in_child(environment, [&] {
        const auto limit_a = [&](rlim_t size) {
          const rlimit limit{size, RLIM_INFINITY};
          if (c.a_fails && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        };
        bool b_done = false;
        const auto b = [&] {
          limit_a(RLIM_INFINITY);
          if (!c.b(folder)) {
            std::cerr << "B: its own save failed\n";
            _exit(3);
          }
          limit_a(1);
          b_done = true;
        };
        before_next[static_cast<std::size_t>(c.at)] = b;
        no_locks = !c.locks;
        limit_a(1);
        const bool a_saved = write_value(settings_path(folder), "Main", "Other", "0");
        allocations_fail = false;
        if (!b_done) b();
        return a_saved;
      });
      if (result == ChildResult::cannot_set_up) {
        std::cout << "skipped '" << file_system.name << "': cannot refuse its system calls\n";
        continue;
      }
      EXPECT_EQ(result, c.saved ? ChildResult::yes : ChildResult::no) << "A's report";
      EXPECT_EQ(snapshot(folder), c.after);
    }
  }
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
