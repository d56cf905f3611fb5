// Saves through the stand-in host on Linux, in folders set up as users meet them: for each
// case, what the host is told at the stop and what the folder holds afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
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
  std::string file_before = kOff;
  std::function<void(const fs::path& folder)> set_up = nullptr;  // after PNX.ini is written
  // Files the test makes in the folder and holds locked while the host runs, as live writers
  // hold their temporary files.
  std::vector<std::string> held = {};
  // Who runs the script, one run each, in turn; PNX.ini is the first one's. None: the test's
  // own user, once.
  std::vector<User> users = {};
  rlim_t file_size_limit = RLIM_INFINITY;
  Disk disk = Disk::roomy;
  // The host runs in a pid namespace of its own, as in a container sharing the folder, where
  // its pid is 1 and the test's process does not exist.
  bool own_pid_namespace = false;
  bool reported;  // the host hears "PNX: Unable to write to ..."
  std::string file_after;
  std::set<std::string> others_after = {};      // what the folder holds besides PNX.ini
  std::optional<bool> in_place = std::nullopt;  // PNX.ini is still the same file
  std::optional<gid_t> group_after = std::nullopt;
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
    if (c.own_pid_namespace) {
      if (unshare(CLONE_NEWPID) != 0) _exit(kCannotSetUp);
      const pid_t host = fork();  // the namespace's first process
      if (host < 0) _exit(kCannotSetUp);
      if (host > 0) {
        int status = 0;
        waitpid(host, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
    }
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

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Makes the file `name` in `folder` and locks it as a writer does; the lock lasts while the
// descriptor is open.
int make_locked(const fs::path& folder, const std::string& name) {
  const int fd = open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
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

TEST_F(HostSave, WhatTheHostIsToldIsWhatTheFolderHolds) {
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(getpid());
  // Names this writer never gives its temporary files: a pid out of range, or not as written.
  const std::set<std::string> not_temporary_names = {
      ".PNX.ini.99999999.tmp", ".PNX.ini.000" + dead + ".tmp", ".PNX.ini.2147483648.tmp",
      ".PNX.ini." + dead + ".8.tmp", ".PNX.ini." + dead + ".0.tmp"};
  // Temporary files nobody holds locked, whether or not their pid is in use.
  const std::set<std::string> stale_temporaries = {
      ".PNX.ini." + dead + ".tmp", ".PNX.ini." + alive + ".tmp", ".PNX.ini." + alive + ".7.tmp"};
  const std::vector<WriterCase> cases = {
      // Nothing needs writing, as kernel32 also sees it.
      {.name = "read-only file that already holds the value",
       .script = kStartStopScript,
       .set_up =
           [](const fs::path& folder) { fs::permissions(folder / "PNX.ini", fs::perms(0444)); },
       .reported = false,
       .file_after = kOff},
      // A full disk, or a file size limit, while the folder takes no new file: the file is
      // written in place, so it must not change unless it can change whole.
      {.name = "in place, a file size limit keeps the file from growing",
       .file_before = kPageFileOff,
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
       .users = {kNobodyUser},
       .file_size_limit = 4096,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "in place, a full disk",
       .file_before = kPageFileOff,
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
       .users = {kNobodyUser},
       .disk = Disk::full,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "in place, a full disk that cannot reserve room",
       .file_before = kPageFileOff,
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
       .users = {kNobodyUser},
       .disk = Disk::full_without_fallocate,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "in place, room to grow",
       .file_before = kPageFileOff,
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0555)); },
       .users = {kNobodyUser},
       .reported = false,
       .file_after = kPageFileOn,
       .in_place = true},
      {.name = "a file size limit, in a folder that takes new files",
       .file_before = kPageFileOff,
       .file_size_limit = 4096,
       .reported = true,
       .file_after = kPageFileOff},
      {.name = "read-only file, a new value",
       .set_up =
           [](const fs::path& folder) { fs::permissions(folder / "PNX.ini", fs::perms(0444)); },
       .reported = true,
       .file_after = kOff},
      // Of the files at temporary names, only those of this writer's spelling that no live
      // writer holds are its own to remove.
      {.name = "names the writer never gives, and stale temporary files it does",
       .set_up =
           [&](const fs::path& folder) {
             for (const auto& names : {not_temporary_names, stale_temporaries}) {
               for (const std::string& name : names) write_file(folder / name, "not new\n");
             }
           },
       .reported = false,
       .file_after = kOn,
       .others_after = not_temporary_names},
      {.name = "a live writer's temporary file, seen from another pid namespace",
       .held = {".PNX.ini." + alive + ".tmp"},
       .own_pid_namespace = true,
       .reported = false,
       .file_after = kOn,
       .others_after = {".PNX.ini." + alive + ".tmp"}},
      // A name taken is not a folder refusing new files: the save goes through a new file.
      {.name = "sticky shared folder, another user's file at the writer's temporary name",
       .set_up =
           [](const fs::path& folder) {
             fs::permissions(folder, fs::perms(01777));
             write_file(folder / ".PNX.ini.1.tmp", "root's own\n");
           },
       .users = {kNobodyUser},
       .own_pid_namespace = true,
       .reported = false,
       .file_after = kOn,
       .others_after = {".PNX.ini.1.tmp"},
       .in_place = false},
      // The folder cannot be opened to sync the rename, which is done all the same.
      {.name = "folder without read permission",
       .set_up = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0333)); },
       .users = {kNobodyUser},
       .reported = false,
       .file_after = kOn},
      // A folder shared through its group: a member's save keeps the group, so the owner can
      // still write the file after it.
      {.name = "group-shared folder, a member's save, then the owner's",
       .set_up =
           [](const fs::path& folder) {
             for (const fs::path& path : {folder, folder / "PNX.ini"}) {
               EXPECT_EQ(chown(path.c_str(), 1001, 2000), 0) << std::strerror(errno);
             }
             fs::permissions(folder, fs::perms(0775));
             fs::permissions(folder / "PNX.ini", fs::perms(0664));
           },
       .users = {{1002, 1002, {2000}}, {1001, 1001, {2000}}},
       .reported = false,
       .file_after = kOff,
       .group_after = 2000},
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
    ASSERT_TRUE(write_file(folder / "PNX.ini", c.file_before));
    if (!c.users.empty()) {
      ASSERT_EQ(chown((folder / "PNX.ini").c_str(), c.users[0].uid, c.users[0].gid), 0);
    }
    if (c.set_up) c.set_up(folder);
    std::vector<int> held;
    for (const std::string& name : c.held) {
      held.push_back(make_locked(folder, name));
      ASSERT_GE(held.back(), 0) << name << ": " << std::strerror(errno);
    }
    const ino_t inode_before = inode_of(folder / "PNX.ini");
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
    for (int fd : held) close(fd);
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
    EXPECT_EQ(entries_besides_settings(folder), c.others_after);
    if (c.in_place) {
      EXPECT_EQ(inode_of(folder / "PNX.ini") == inode_before, *c.in_place) << "written in place";
    }
    if (c.group_after) {
      struct stat info {};
      EXPECT_EQ(stat((folder / "PNX.ini").c_str(), &info), 0);
      EXPECT_EQ(info.st_gid, *c.group_after) << "the group of PNX.ini";
    }
  }
}

}  // namespace
