// Saves through the stand-in host on Linux, in folders set up as users meet them: for each
// case, what the host is told at the stop and what the folder holds afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "small_file_system.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kToggleScript = "start 1\ncommand pnx-auto\nstop\n";
constexpr const char* kStartStopScript = "start 1\nstop\n";
// The host process could not be set up as the case asks (not root, say).
constexpr int kCannotSetUp = 125;

const std::string kOff = "[Main]\r\nAutoActivate=0\r\n";
const std::string kOn = "[Main]\r\nAutoActivate=1\r\n";
// A file of one page (4096 bytes) without a value, which setting one makes longer: on a
// full tmpfs the longer file needs a page the disk no longer has.
std::string page_file(const std::string& value) {
  const std::string head = "[Main]\r\nAutoActivate=";
  const std::string tail = "\r\nKey=value";
  return head + value + "\r\n" + std::string(4096 - head.size() - 2 - tail.size(), ';') + tail;
}
const std::string kPageFileOff = page_file("");
const std::string kPageFileOn = page_file("1");

enum class Disk { roomy, full, full_without_fallocate };

// A user the host runs as, with the groups it is a member of besides its own.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups = {};
};
const User kNobodyUser{kNobody, kNobody};

struct HostRun {
  std::string output;
  int status = -1;  // the wait status
};

// One save through pinnix-host, or one for each user in turn. The folder is made by the test,
// as root; the host then runs the script as `users` says, under the file size limit.
struct WriterCase {
  const char* name;
  const char* script = kToggleScript;
  std::optional<std::string> file_before = kOff;                 // nullopt: no PNX.ini
  std::function<void(const fs::path& folder)> set_up = nullptr;  // after PNX.ini is written
  // Who runs the script, one run each, in turn; PNX.ini is the first one's. None: the test's
  // own user, once.
  std::vector<User> users = {};
  rlim_t file_size_limit = RLIM_INFINITY;
  Disk disk = Disk::roomy;
  bool locked = false;  // another process holds a lock on PNX.ini while the host runs
  bool reported;        // the host hears "PNX: Unable to write to ..."
  std::optional<std::string> file_after;               // read through a link; nullopt: no PNX.ini
  std::optional<gid_t> new_file_group = std::nullopt;  // the group of a PNX.ini the run made
};

// Makes fallocate fail in this process and the programs it runs, as on a file system that
// cannot reserve room.
bool refuse_fallocate() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs the host on `script` with what the case asks of its process, as `user` if given.
HostRun run_host(const WriterCase& c, const User* user, const fs::path& folder,
                 const fs::path& script) {
  HostRun run;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> words = {HOST_PROGRAM, "--folder", folder.string(), script.string()};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    const rlimit limit{c.file_size_limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kCannotSetUp);
    if (c.disk == Disk::full_without_fallocate && !refuse_fallocate()) _exit(kCannotSetUp);
    if (user != nullptr &&
        (geteuid() != 0 || setgroups(user->groups.size(), user->groups.data()) != 0 ||
         setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
      _exit(kCannotSetUp);
    }
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    execv(HOST_PROGRAM, argv.data());
    _exit(127);
  }
  close(output[1]);
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    close(output[0]);
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(output[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(count));
  }
  close(output[0]);
  waitpid(child, &run.status, 0);
  return run;
}

// The lines the host printed after the stop: what the module told it while saving.
std::vector<std::string> told_at_stop(const std::string& output) {
  const std::size_t stop = output.rfind("> stop\n");
  std::vector<std::string> lines;
  if (stop == std::string::npos) return lines;
  std::size_t at = stop + 7;
  for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(output.substr(at, end - at));
  }
  return lines;
}

// What makes PNX.ini the same file to its users: the file itself (its inode, and so its hard
// links), its owner, group and mode, and its kind (a link stays a link).
struct Identity {
  ino_t inode;
  nlink_t links;
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& identity) {
  return out << "inode " << identity.inode << ", " << identity.links << " link(s), "
             << identity.owner << ":" << identity.group << ", mode " << std::oct << identity.mode
             << std::dec;
}

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_ino, info.st_nlink, info.st_uid, info.st_gid, info.st_mode};
}

std::set<std::string> entries_besides_settings(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "PNX.ini") names.insert(entry.path().filename().string());
  }
  return names;
}

class HostSave : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pinnix-host-save.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms(0755));  // nobody must reach into it
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755), ignored);
    }
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// Every save writes PNX.ini in place: whatever the case, PNX.ini stays the same file, with its
// owner, group, mode and links, and a failed save leaves its bytes as they were.
TEST_F(HostSave, WhatTheHostIsToldIsWhatTheFolderHolds) {
  const auto chown_or_fail = [](const fs::path& path, uid_t owner, gid_t group) {
    EXPECT_EQ(chown(path.c_str(), owner, group), 0) << path << ": " << std::strerror(errno);
  };
  const std::vector<WriterCase> cases = {
      // Nothing needs writing, as kernel32 also sees it.
      {.name = "read-only file that already holds the value",
       .script = kStartStopScript,
       .set_up =
           [](const fs::path& folder) { fs::permissions(folder / "PNX.ini", fs::perms(0444)); },
       .reported = false,
       .file_after = kOff},
      // Root could write it, but a read-only file is one on Windows too.
      {.name = "read-only file, a new value",
       .set_up =
           [](const fs::path& folder) { fs::permissions(folder / "PNX.ini", fs::perms(0444)); },
       .reported = true,
       .file_after = kOff},
      // A change that needs the file to grow must not change it unless it can change whole.
      {.name = "a file size limit keeps the file from growing",
       .file_before = kPageFileOff,
       .file_size_limit = 4096,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "a full disk",
       .file_before = kPageFileOff,
       .disk = Disk::full,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "a full disk that cannot reserve room",
       .file_before = kPageFileOff,
       .disk = Disk::full_without_fallocate,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "a full disk, no PNX.ini yet",
       .file_before = std::nullopt,
       .disk = Disk::full,
       .reported = true,
       .file_after = std::nullopt},
      {.name = "room to grow by a page",
       .file_before = kPageFileOff,
       .reported = false,
       .file_after = kPageFileOn},
      // Another save holds the file past the writer's wait: a stalled one, say.
      {.name = "PNX.ini locked by another process throughout",
       .locked = true,
       .reported = true,
       .file_after = kOff},
      // A link planted at PNX.ini must not send a save, here by root, into another file.
      {.name = "a symbolic link at PNX.ini to a writable file",
       .set_up =
           [](const fs::path& folder) {
             const fs::path elsewhere = folder.parent_path() / "elsewhere.ini";
             fs::rename(folder / "PNX.ini", elsewhere);
             fs::permissions(elsewhere, fs::perms(0666));
             fs::create_symlink(elsewhere, folder / "PNX.ini");
           },
       .reported = true,
       .file_after = kOff},
      {.name = "a hard link to PNX.ini elsewhere",
       .set_up =
           [](const fs::path& folder) {
             fs::create_hard_link(folder / "PNX.ini", folder.parent_path() / "linked.ini");
           },
       .reported = false,
       .file_after = kOn},
      {.name = "folder without write permission",
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
       .users = {kNobodyUser},
       .reported = false,
       .file_after = kOn},
      // A folder shared through its group: a member's save keeps the group, so the owner can
      // still write the file after it.
      {.name = "group-shared folder, a member's save, then the owner's",
       .set_up =
           [&](const fs::path& folder) {
             for (const fs::path& path : {folder, folder / "PNX.ini"}) {
               chown_or_fail(path, 1001, 2000);
             }
             fs::permissions(folder, fs::perms(0775));
             fs::permissions(folder / "PNX.ini", fs::perms(0664));
           },
       .users = {{1002, 1002, {2000}}, {1001, 1001, {2000}}},
       .reported = false,
       .file_after = kOff},
      // New files in the folder get its group, 2000; PNX.ini keeps 1001, whose members share it.
      {.name = "set-group-ID shared folder, the owner's save, then a member of the file's group",
       .set_up =
           [&](const fs::path& folder) {
             chown_or_fail(folder, 0, 2000);
             fs::permissions(folder, fs::perms(02775));
             fs::permissions(folder / "PNX.ini", fs::perms(0660));
           },
       .users = {{1001, 1001, {2000}}, {1003, 1003, {1001}}},
       .reported = false,
       .file_after = kOff},
      // A new PNX.ini, made by a member without privileges, gets the folder's group too.
      {.name = "set-group-ID shared folder without PNX.ini, a member's save",
       .file_before = std::nullopt,
       .set_up =
           [&](const fs::path& folder) {
             chown_or_fail(folder, 0, 2000);
             fs::permissions(folder, fs::perms(02775));
           },
       .users = {{1001, 1001, {2000}}},
       .reported = false,
       .file_after = kOn,
       .new_file_group = 2000},
      // The sticky bit lets only the owner of PNX.ini remove or replace it, not write it.
      {.name = "sticky group-shared folder, a member's save of another member's file",
       .set_up =
           [&](const fs::path& folder) {
             chown_or_fail(folder, 0, 2000);
             fs::permissions(folder, fs::perms(01775));
             chown_or_fail(folder / "PNX.ini", 1001, 2000);
             fs::permissions(folder / "PNX.ini", fs::perms(0664));
           },
       .users = {{1002, 1002, {2000}}},
       .reported = false,
       .file_after = kOn},
  };
  int number = 0;
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = root_ / std::to_string(++number);
    fs::create_directory(case_root);
    if (!c.users.empty() && geteuid() != 0) {
      std::cout << "skipped '" << c.name << "': cannot run the host as another user (needs root)\n";
      continue;
    }
    std::optional<SmallFileSystem> small_disk;
    if (c.disk != Disk::roomy) {
      if (geteuid() != 0 || !small_disk.emplace(case_root).mounted()) {
        std::cout << "skipped '" << c.name << "': cannot mount a small file system (needs root)\n";
        continue;
      }
    }
    const fs::path folder = case_root / "module";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path script = root_ / (std::to_string(number) + ".txt");
    ASSERT_TRUE(write_file(script, c.script));
    fs::permissions(script, fs::perms(0644));
    if (c.file_before) {
      ASSERT_TRUE(write_file(folder / "PNX.ini", *c.file_before));
      if (!c.users.empty()) {
        ASSERT_EQ(chown((folder / "PNX.ini").c_str(), c.users[0].uid, c.users[0].gid), 0);
      }
    }
    if (c.set_up) c.set_up(folder);
    int locked = -1;
    if (c.locked) {
      locked = open((folder / "PNX.ini").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    }
    const std::optional<Identity> identity_before = identity_of(folder / "PNX.ini");
    // Held open, so that a new file cannot get the old one's inode number.
    const int pinned = open((folder / "PNX.ini").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (c.disk != Disk::roomy) {
      ASSERT_TRUE(fill_file_system(case_root / "filler"));
    }

    std::vector<const User*> runners;
    for (const User& user : c.users) runners.push_back(&user);
    if (runners.empty()) runners.push_back(nullptr);
    std::vector<HostRun> runs;
    bool set_up = true;
    for (const User* user : runners) {
      runs.push_back(run_host(c, user, folder, script));
      const int status = runs.back().status;
      set_up = !(WIFEXITED(status) && WEXITSTATUS(status) == kCannotSetUp);
      if (!set_up) break;
    }
    const std::optional<Identity> identity_after = identity_of(folder / "PNX.ini");
    for (const int fd : {locked, pinned}) {
      if (fd >= 0) close(fd);
    }
    if (!set_up) {
      std::cout << "skipped '" << c.name << "': cannot set up the host's process (needs root)\n";
      continue;
    }
    std::vector<std::string> expected_told;
    if (c.reported) {
      // The host shows "\" doubled.
      expected_told.push_back("  f2_speak \"PNX: Unable to write to " + folder.string() +
                              "\\\\PNX.ini\"");
    }
    for (const HostRun& run : runs) {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
      EXPECT_EQ(told_at_stop(run.output), expected_told) << run.output;
    }
    EXPECT_EQ(read_file(folder / "PNX.ini"), c.file_after);
    EXPECT_EQ(entries_besides_settings(folder), std::set<std::string>{}) << "made or left";
    if (identity_before) {
      EXPECT_EQ(identity_after, identity_before) << "PNX.ini is the same file";
    } else if (!c.file_after) {
      EXPECT_EQ(identity_after, std::nullopt) << "no PNX.ini, not even a link";
    }
    if (c.new_file_group) {
      ASSERT_TRUE(identity_after);
      const mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(identity_after->group, *c.new_file_group);
      EXPECT_EQ(identity_after->owner, c.users.empty() ? geteuid() : c.users[0].uid);
      EXPECT_EQ(identity_after->mode, S_IFREG | (0666 & ~mask)) << "0666 less the umask";
    }
  }
}

}  // namespace
