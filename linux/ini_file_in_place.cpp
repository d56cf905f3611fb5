// The INI layer without kernel32: the file is read whole, edited in memory by ini_text, and
// written in place, as kernel32 writes it: the new bytes over the old from the start, then the
// file cut to their length. It stays the same file, with its owner, group, mode and hard links,
// and no other file is made in its folder. A save reported as failed leaves the file as it
// was; a crash in the middle of a save can leave it part old, part new, as on Windows.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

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

 private:
  int fd_;
};

// O_NONBLOCK keeps a pipe at the path from blocking the open, O_NOCTTY a terminal from
// becoming the client's.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool sync_retrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Reads the whole of the open file, from its start.
bool read_all(int fd, std::size_t size_hint, std::string& bytes) {
  bytes.resize(size_hint + 1);  // + 1 sees the end in one pass
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count =
        ::pread(fd, bytes.data() + length, bytes.size() - length, static_cast<off_t>(length));
    if (count < 0 && errno == EINTR) continue;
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
  FileDescriptor file(open_retrying(path.c_str(), O_RDONLY));
  struct stat info {};
  std::string bytes;
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !read_all(file.get(), static_cast<std::size_t>(info.st_size), bytes)) {
    return std::nullopt;
  }
  return bytes;
}

// Writes `bytes` at the start of the file.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool truncate_retrying(int fd, std::size_t size) {
  int result;
  do {
    result = ::ftruncate(fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Locks the file against other saves, so that each reads what the one before it wrote. A
// save runs at the module's stop, often as the client closes: a lock that another process
// keeps for seconds (a save hung on a stalled disk, a program holding the file) fails this
// save, as reported and harmless, rather than keep the client from closing. flock locks belong
// to the open file, so they die with the process, and another descriptor of the same file
// closed elsewhere in the client does not drop them (fcntl locks would drop). A file system
// without locks saves without one.
bool lock_for_saving(int fd) {
  constexpr auto LONGEST_WAIT = std::chrono::seconds(5);
  constexpr auto PAUSE = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(PAUSE);
  }
}

// Whether `path` (not followed if a link) still names the open file `fd`, which `opened` then
// describes: another program may have removed or replaced the file since it was opened.
bool still_named(int fd, const std::string& path, struct stat& opened) {
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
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
  int result;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size),
                         static_cast<off_t>(new_size - old_size));
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Puts `new_bytes` in place of `old_bytes` in the open file. Should a write fail part-way (no
// room after all, a disk error), the old bytes go back, after cutting the file to their length
// first: what the new text took beyond it is room the old bytes may need. Should even that
// fail, the file may hold the new text in part; the failure is reported all the same.
bool write_over(int fd, const std::string& old_bytes, const std::string& new_bytes) {
  // Putting the old bytes back must not run past the limit either.
  if (!within_file_size_limit(std::max(old_bytes.size(), new_bytes.size())) ||
      !reserve_room(fd, old_bytes.size(), new_bytes.size())) {
    return false;
  }
  if (write_all(fd, new_bytes) && truncate_retrying(fd, new_bytes.size()) && sync_retrying(fd)) {
    return true;  // synced: what closing could report has been reported
  }
  [[maybe_unused]] const bool restored =
      truncate_retrying(fd, old_bytes.size()) && write_all(fd, old_bytes) && sync_retrying(fd);
  return false;
}

enum class Save { done, failed, again };

// Opens the file to write it, or creates it (0666 less the umask, as any new file), never
// through a link at `target`: one planted in someone else's folder would send a save, perhaps
// by root, into another file.
int open_for_saving(const std::string& target, bool& created) {
  created = false;
  const int fd = open_retrying(target.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd >= 0 || errno != ENOENT) return fd;
  created = true;
  return open_retrying(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// Edits the open file, which this save holds locked and `info` describes.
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

Save save_once(const std::string& target, const char* section, const char* key, const char* value) {
  bool created = false;
  FileDescriptor file(open_for_saving(target, created));
  if (file.get() < 0) {
    if (created) return errno == EEXIST ? Save::again : Save::failed;
    // A file that may not be written, or a link, is still no failure when it already holds
    // the value: nothing needs writing, as kernel32 also sees it.
    const std::optional<std::string> bytes = read_file(target);
    return bytes && ini_text::with_value(*bytes, section, key, value) == *bytes ? Save::done
                                                                                : Save::failed;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !lock_for_saving(file.get())) {
    return Save::failed;
  }
  if (!still_named(file.get(), target, info)) return Save::again;
  const Save save = edit_locked(file.get(), info, created, section, key, value);
  // A file this save made goes again when the save fails, so that the folder is as it was;
  // another save that opened it meanwhile finds it gone once it has the lock, and starts over.
  // But only while it is still empty as made: another save may have opened it between this
  // one's create and its lock, written it and reported success, and its setting stays.
  if (save == Save::failed && created && info.st_size == 0 &&
      still_named(file.get(), target, info)) {
    ::unlink(target.c_str());
  }
  return save;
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
