// The INI layer without kernel32: the file is read whole, edited in memory by ini_text, and
// written in place, as kernel32 writes it: the new bytes over the old from the start, then the
// file cut to their length. It stays the same file, with its owner, group, mode and hard links,
// and no other file is made in its folder. A missing file is made whole before it gets its
// name, so that no one sees it half made and a failed save has nothing to remove (where the
// file system has no unnamed files, under a temporary name of its own, which it removes). A
// save reported as failed leaves the folder as it was; a crash in the middle of a save can
// leave the file part old, part new, as on Windows.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ini_file.h"
#include "ini_text.h"

namespace platform {
namespace {

// Settings paths are built with "\" as on Windows; a doubled separator does no harm here.
std::string native_path(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Calls `call` again while a signal interrupts it (EINTR), which any of the writer's calls may
// meet on some file system (NFS, FUSE), whether or not its manual page says so.
template <typename Call>
auto retrying(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// `path` is taken from `folder`, or from the working folder (AT_FDCWD). O_NONBLOCK keeps a
// pipe at the path from blocking the open, O_NOCTTY a terminal from becoming the client's.
int open_retrying(int folder, const char* path, int flags, mode_t mode = 0) {
  return retrying(
      [&] { return ::openat(folder, path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); });
}
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return open_retrying(AT_FDCWD, path, flags, mode);
}

bool stat_retrying(int fd, struct stat& info) {
  return retrying([&] { return ::fstat(fd, &info); }) == 0;
}

bool sync_retrying(int fd) {
  return retrying([&] { return ::fsync(fd); }) == 0;
}

// Opens the regular file at `path` for `access` (O_RDONLY, O_RDWR), which `info` then
// describes. Whatever else is there is only looked at (O_PATH opens nothing), never opened: a
// FIFO's open would complete another program's open waiting at its other end, whose data would
// then be lost, and a device's may act on the device. `follow`: through a symbolic link, as a
// reader goes; else a link fails with ELOOP. The file is then opened by its path again, and
// kept only if it is still the one looked at.
int open_regular(const char* path, int access, bool follow, struct stat& info) {
  const int no_follow = follow ? 0 : O_NOFOLLOW;
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      const FileDescriptor located(open_retrying(path, O_PATH | no_follow));
      if (located.get() < 0 || !stat_retrying(located.get(), info)) return -1;
    }
    if (!S_ISREG(info.st_mode)) {
      errno = S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
      return -1;
    }
    FileDescriptor file(open_retrying(path, access | no_follow));
    struct stat opened {};
    if (file.get() < 0 || !stat_retrying(file.get(), opened)) return -1;
    if (opened.st_dev == info.st_dev && opened.st_ino == info.st_ino) {
      info = opened;
      return file.release();
    }
  }
  errno = EAGAIN;  // replaced each time in between
  return -1;
}

// Reads the whole of the open file, from its start.
bool read_all(int fd, std::size_t size_hint, std::string& bytes) {
  bytes.resize(size_hint + 1);  // + 1 sees the end in one pass
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count = retrying([&] {
      return ::pread(fd, bytes.data() + length, bytes.size() - length, static_cast<off_t>(length));
    });
    if (count < 0) return false;
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  bytes.resize(length);
  return true;
}

// The bytes of the regular file at `path`, through a link as any reader goes; nullopt when
// there is none or it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  struct stat info {};
  const FileDescriptor file(open_regular(path.c_str(), O_RDONLY, true, info));
  std::string bytes;
  if (file.get() < 0 || !read_all(file.get(), static_cast<std::size_t>(info.st_size), bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// Writes `bytes` at the start of the file.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = retrying([&] {
      return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    });
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Gives the open file the size `size`, changing it only if it has another: a sandbox or a
// file system may refuse any change of size (Landlock without the truncate right, a FUSE file
// system that cannot resize), and a text of the old length needs none.
bool set_size(int fd, std::size_t size) {
  struct stat info {};
  if (!stat_retrying(fd, info)) return false;
  if (info.st_size == static_cast<off_t>(size)) return true;
  return retrying([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

// Locks the file against other saves, so that each reads what the one before it wrote. A
// save runs at the module's stop, often as the client closes: a lock that another process
// keeps for seconds (a save hung on a stalled disk, a program holding the file) fails this
// save, as reported and harmless, rather than keep the client from closing. flock locks belong
// to the open file, so they die with the process, and another descriptor of the same file
// closed elsewhere in the client does not drop them (fcntl locks would drop). A file system
// without locks (ENOLCK) saves without one: saves at the same time may then lose one's change.
bool lock_for_saving(int fd) {
  constexpr auto LONGEST_WAIT = std::chrono::seconds(5);
  constexpr auto PAUSE = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(PAUSE);
  }
}

// Whether `path` (not followed if a link) still names the open file `fd`, which `opened` then
// describes: another program may have removed or replaced the file since it was opened.
bool still_named(int fd, const std::string& path, struct stat& opened) {
  struct stat named {};
  return stat_retrying(fd, opened) &&
         retrying([&] { return ::lstat(path.c_str(), &named); }) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether the process may write a file of `size` bytes. Past its limit a write fails part-way,
// and SIGXFSZ ends the client unless it ignores the signal.
bool within_file_size_limit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size <= limit.rlim_cur;
}

// Reserves room on the disk for the file to grow from `old_size` to `new_size`, so that a
// full disk fails the save before anything is written. A file system that cannot reserve
// room says so, and the write goes ahead.
bool reserve_room(int fd, std::size_t old_size, std::size_t new_size) {
  if (new_size <= old_size) return true;
  return retrying([&] {
           return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size),
                              static_cast<off_t>(new_size - old_size));
         }) == 0 ||
         errno == EOPNOTSUPP || errno == ENOSYS;
}

// Puts `new_bytes` in place of `old_bytes` in the open file; true only once the file holds
// the new text, at its length, on the disk. Should anything fail on the way (no room after all,
// a disk error, a size that may not change), the old bytes go back, whether or not the file
// can first be cut to their length (what the new text took beyond it is room they may need).
// Should even that fail, the file may hold the new text in part; the failure is reported all
// the same.
bool write_over(int fd, const std::string& old_bytes, const std::string& new_bytes) {
  // Putting the old bytes back must not run past the limit either.
  if (!within_file_size_limit(std::max(old_bytes.size(), new_bytes.size())) ||
      !reserve_room(fd, old_bytes.size(), new_bytes.size())) {
    return false;
  }
  if (write_all(fd, new_bytes) && set_size(fd, new_bytes.size()) && sync_retrying(fd)) {
    return true;  // synced: what closing could report has been reported
  }
  [[maybe_unused]] const bool cut = set_size(fd, old_bytes.size());
  [[maybe_unused]] const bool restored =
      write_all(fd, old_bytes) && set_size(fd, old_bytes.size()) && sync_retrying(fd);
  return false;
}

enum class Save { done, failed, again };

// Edits the open file, which this save holds locked and `info` describes; `created`: a new
// file this save made, not yet under its name.
Save edit_locked(int fd, const struct stat& info, bool created, const char* section,
                 const char* key, const char* value) {
  std::string old_bytes;
  if (!read_all(fd, static_cast<std::size_t>(info.st_size), old_bytes)) return Save::failed;
  const std::string new_bytes = ini_text::with_value(old_bytes, section, key, value);
  // kernel32 also leaves an unchanged file alone, read-only or not.
  if (new_bytes == old_bytes) return Save::done;
  // A file without any write permission stays as it is, like a read-only file on Windows,
  // although root could write it. One just made read-only by the umask is this save's to fill.
  if (!created && (info.st_mode & 0222) == 0) return Save::failed;
  return write_over(fd, old_bytes, new_bytes) ? Save::done : Save::failed;
}

// Fills the new file this save made, still without a name, as an edit of an empty file.
Save fill_new(int fd, const char* section, const char* key, const char* value) {
  struct stat info {};
  if (!stat_retrying(fd, info) || !lock_for_saving(fd)) return Save::failed;
  return edit_locked(fd, info, true, section, key, value);
}

// Makes the new name's entry in the folder last, as the file's bytes already are. A folder that
// cannot be synced leaves the save done all the same: the file is there, whole.
void sync_folder(int folder) {
  const FileDescriptor readable(open_retrying(folder, ".", O_RDONLY | O_DIRECTORY));
  if (readable.get() >= 0) sync_retrying(readable.get());
}

// Gives the unnamed file `fd` the name `name` in `folder`; fails with EEXIST when the name is
// taken. By the descriptor itself where the kernel lets this process (AT_EMPTY_PATH: before
// Linux 6.10, only with CAP_DAC_READ_SEARCH), else through /proc.
bool name_unnamed(int fd, int folder, const char* name) {
  if (retrying([&] { return ::linkat(fd, "", folder, name, AT_EMPTY_PATH); }) == 0) return true;
  if (errno == EEXIST) return false;
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return retrying([&] { return ::linkat(AT_FDCWD, proc_path, folder, name, AT_SYMLINK_FOLLOW); }) ==
         0;
}

// A name for the new file while it is made, unlike any a person gives: "PNX.ini.new-" and
// twelve hexadecimal digits, random where the kernel gives random bytes.
std::string temporary_name(const std::string& name, unsigned attempt) {
  std::uint64_t bits = 0;
  if (retrying([&] { return ::getrandom(&bits, sizeof bits, GRND_NONBLOCK); }) != sizeof bits) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ attempt;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  return name + ".new-" + digits;
}

// The temporary name of a new file, removed on every way out of the save (an exception
// included) unless the file was renamed to its own name. It is this save's own: made anew
// (O_EXCL), never a name another program has reason to use.
class TemporaryName {
 public:
  TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() { remove(); }
  const char* get() const { return name_.c_str(); }
  void renamed() { name_.clear(); }
  void remove() {
    if (!name_.empty()) retrying([&] { return ::unlinkat(folder_, name_.c_str(), 0); });
    name_.clear();
  }

 private:
  int folder_;
  std::string name_;
};

// The last ways to make a new file, where it cannot be made unnamed or not named so: made whole
// under a temporary name of this save's own, then given its name without replacing anything:
// renamed where the file system can refuse to replace (RENAME_NOREPLACE), else hard-linked,
// its temporary name then removed. Either fails with EEXIST if PNX.ini appeared meanwhile. A
// file system with neither (exFAT) gets no new file.
Save save_new_named(int folder, const std::string& name, const char* section, const char* key,
                    const char* value) {
  std::string temporary;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temporary = temporary_name(name, attempt);
    fd = open_retrying(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return Save::failed;
  }
  FileDescriptor file(fd);
  if (file.get() < 0) return Save::failed;
  TemporaryName named(folder, std::move(temporary));
  const Save save = fill_new(file.get(), section, key, value);
  if (save != Save::done) return save;
  if (retrying([&] {
        return ::renameat2(folder, named.get(), folder, name.c_str(), RENAME_NOREPLACE);
      }) == 0) {
    named.renamed();
  } else if (errno == EEXIST) {
    return Save::again;
  } else if (retrying([&] { return ::linkat(folder, named.get(), folder, name.c_str(), 0); }) !=
             0) {
    return errno == EEXIST ? Save::again : Save::failed;
  }
  named.remove();
  sync_folder(folder);
  return Save::done;
}

// A save that finds no file makes it whole before it has a name: made unnamed in the folder
// (O_TMPFILE, 0666 less the umask, as any new file), locked, written and synced, then given its
// name, which fails if another save or program made PNX.ini meanwhile: the save then starts
// over on that file. No one can open the new file before it is complete, and a failed save
// leaves nothing behind. Where the file system or the kernel refuses a way, the next one is
// tried, down to a temporary name (save_new_named); one that fails for want of room or
// permission fails the next ones as well, leaving nothing either.
Save save_new(const std::string& target, const char* section, const char* key, const char* value) {
  const std::size_t slash = target.rfind('/');
  const std::string folder_path = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string name = target.substr(slash + 1);
  const FileDescriptor folder(open_retrying(folder_path.c_str(), O_PATH | O_DIRECTORY));
  if (folder.get() < 0) return Save::failed;
  const FileDescriptor file(open_retrying(folder.get(), ".", O_RDWR | O_TMPFILE, 0666));
  if (file.get() < 0) return save_new_named(folder.get(), name, section, key, value);
  const Save save = fill_new(file.get(), section, key, value);
  if (save != Save::done) return save;
  if (!name_unnamed(file.get(), folder.get(), name.c_str())) {
    return errno == EEXIST ? Save::again : save_new_named(folder.get(), name, section, key, value);
  }
  sync_folder(folder.get());
  return Save::done;
}

Save save_once(const std::string& target, const char* section, const char* key, const char* value) {
  // Never through a link at `target`: one planted in someone else's folder would send a save,
  // perhaps by root, into another file.
  struct stat info {};
  const FileDescriptor file(open_regular(target.c_str(), O_RDWR, false, info));
  if (file.get() < 0) {
    if (errno == ENOENT) return save_new(target, section, key, value);
    // A file that may not be written, or a link, is still no failure when it already holds
    // the value: nothing needs writing, as kernel32 also sees it.
    const std::optional<std::string> bytes = read_file(target);
    return bytes && ini_text::with_value(*bytes, section, key, value) == *bytes ? Save::done
                                                                                : Save::failed;
  }
  if (!lock_for_saving(file.get())) return Save::failed;
  if (!still_named(file.get(), target, info)) return Save::again;
  return edit_locked(file.get(), info, false, section, key, value);
}

}  // namespace

HeapText ini_read(const char* path, const char* section, const char* key,
                  std::size_t max_length) noexcept {
  try {
    const std::optional<std::string> bytes = read_file(native_path(path));
    if (!bytes) return {};
    const std::optional<std::string> value = ini_text::find_value(*bytes, section, key);
    if (!value || value->size() > max_length) return {};
    return HeapText::joined({*value});
  } catch (...) {
    return {};  // out of memory
  }
}

bool ini_write(const char* path, const char* section, const char* key, const char* value) noexcept {
  try {
    const std::string target = native_path(path);
    if (target.empty() || target.back() == '/') return false;
    // Another program may create, remove or replace the file between the open and the lock;
    // the save then starts over on what is there now, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Save save = save_once(target, section, key, value);
      if (save != Save::again) return save == Save::done;
    }
    return false;
  } catch (...) {
    return false;  // out of memory
  }
}

}  // namespace platform
