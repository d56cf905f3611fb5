// The INI layer without kernel32: the file is read whole, edited in memory by ini_text, and
// replaced through a temporary file and a rename, so a crash leaves the old or the new file.
// In a folder that takes no new file it is written in place, which a crash can leave part
// old, part new. A save reported as failed leaves the file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes the lock without waiting; false with errno EWOULDBLOCK when another open of the file
// holds it. flock locks belong to the open file, not the process, so closing another descriptor
// of the same file elsewhere in the client does not drop them, and they die with the process.
// (Classic fcntl locks would drop.)
bool lock_exclusively(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `path` (not followed if a link) still refers to the open file `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         same_file(opened, named);
}

bool sync_retrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

enum class ReadResult { read, missing, failed };

// Reads a whole regular file. Anything else at the path (a folder, a pipe) fails; O_NONBLOCK
// keeps a pipe from blocking the open.
ReadResult read_file(const std::string& path, std::string& bytes, struct stat& info) {
  FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::failed;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::failed;

  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);  // + 1 sees the end in one pass
  std::size_t length = 0;
  for (;;) {
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count = ::read(file.get(), bytes.data() + length, bytes.size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return ReadResult::failed;
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  bytes.resize(length);
  return ReadResult::read;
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

// Splits a path into its folder ("." when it has none) and its file name.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A writer's temporary file is named ".<target name>.<pid>.tmp" or, where that name is taken,
// ".<target name>.<pid>.<attempt>.tmp", and the writer holds a lock on it from just after
// creating it until after the rename. The pid keeps writers of one pid namespace apart, but it
// cannot tell a live writer from a dead one, not across pid namespaces (containers sharing the
// folder); the lock can, as it dies with its process.
constexpr int TEMPORARY_NAME_ATTEMPTS = 8;
// Linux hands out no larger pid (PID_MAX_LIMIT).
constexpr long LARGEST_PID = 4 * 1024 * 1024;

std::string temporary_name(const std::string& target_name, long pid, int attempt) {
  std::string name = ".";
  name.append(target_name).append(".").append(std::to_string(pid));
  if (attempt > 0) name.append(".").append(std::to_string(attempt));
  return name.append(".tmp");
}

// Whether `digits` is a number from 1 to `largest` as std::to_string writes it: no sign, no
// leading zero.
bool is_plain_number(std::string_view digits, long largest) {
  if (digits.empty() || digits.front() == '0') return false;
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value >= 1 &&
         value <= largest;
}

// Whether temporary_name gives `name` for `target_name`, for some pid and attempt.
bool is_temporary_name(std::string_view name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".";
  const std::string_view suffix = ".tmp";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return is_plain_number(name, LARGEST_PID);
  return is_plain_number(name.substr(0, dot), LARGEST_PID) &&
         is_plain_number(name.substr(dot + 1), TEMPORARY_NAME_ATTEMPTS - 1);
}

// Creates this writer's temporary file next to the target, as a new file, and locks it. A
// name that is taken (another writer's file, another user's, a link, a stale file) is left
// alone and the next one tried, so nothing there is followed, truncated or removed. A sweep
// may take the lock of a new file before its writer does, and remove it: the name then no
// longer refers to the file, which the writer lets go for the next name. A new target gets
// 0666 less the umask, as any newly created file; an existing one's mode is set afterwards.
// On failure errno tells why (EEXIST: every name was taken).
int create_temporary(const std::string& target, std::string& temporary_path) {
  auto [folder, name] = folder_and_name(target);
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    temporary_path = folder + "/" + temporary_name(name, ::getpid(), attempt);
    FileDescriptor file(
        open_retrying(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (file.get() < 0 && errno != EEXIST) return -1;
    // On a file system without locks no sweep can take one either.
    if (file.get() >= 0 && (lock_exclusively(file.get()) || errno != EWOULDBLOCK) &&
        still_named(file.get(), temporary_path)) {
      return file.release();
    }
  }
  errno = EEXIST;
  return -1;
}

// Removes the file at `name` in the folder if it is stale: a plain file whose lock can be
// taken, so that no live writer holds it. The name is checked again under the lock, as it may
// have gone to a new writer's file since it was opened.
void remove_if_stale(int folder_fd, const char* name) {
  struct stat named {};
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
    return;
  }
  FileDescriptor file(
      ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (file.get() < 0 || !lock_exclusively(file.get()) || ::fstat(file.get(), &opened) != 0 ||
      ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(opened, named)) {
    return;
  }
  ::unlinkat(folder_fd, name, 0);
}

// Removes the temporary files that saves left when their process ended before the rename, so
// that they do not pile up. Only names this writer's spelling gives are looked at.
void remove_stale_temporaries(const std::string& target) {
  auto [folder, name] = folder_and_name(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name, name)) remove_if_stale(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
}

// The rename survives a power cut only once the folder's entry is on disk. Best effort: a
// folder without read permission cannot be opened to sync it, and some file systems cannot
// sync a folder at all, yet the rename is done and the new file in place.
void sync_folder(const std::string& target) {
  const std::string folder = folder_and_name(target).first;
  FileDescriptor dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() >= 0) sync_retrying(dir.get());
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

// Whether a failure to make a file in a folder comes from the folder refusing new files:
// its permissions, an immutable flag, a read-only mount.
bool folder_refuses_new_files(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

struct OldFile {
  std::string bytes;
  struct stat info {};
};

// Writes `bytes` into the file at `target` itself, for a folder that takes no new file while
// the file may be written (as Windows updates such a file). Only the file that was read is
// written, and never through a link. The new text goes over the old before the file is cut to
// its length, in room reserved beforehand; should a write fail all the same, the old bytes go
// back, so that a reported failure leaves the file as it was. Should even that fail (a disk
// error), the file may hold the new text in part; the failure is reported all the same. Not
// crash-safe: a crash in the middle leaves the file part old, part new.
bool write_in_place(const std::string& target, const std::string& bytes, const OldFile& old) {
  FileDescriptor file(open_retrying(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_dev != old.info.st_dev || info.st_ino != old.info.st_ino ||
      info.st_size != static_cast<off_t>(old.bytes.size()) ||
      !reserve_room(file.get(), old.bytes.size(), bytes.size())) {
    return false;
  }
  if (write_all(file.get(), bytes) &&
      ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) == 0 && sync_retrying(file.get())) {
    return true;  // synced: what closing could report has been reported
  }
  // Cut first: what the new text took beyond the old length is room the old bytes may need.
  [[maybe_unused]] const bool restored =
      ::ftruncate(file.get(), static_cast<off_t>(old.bytes.size())) == 0 &&
      write_all(file.get(), old.bytes) && sync_retrying(file.get());
  return false;
}

// Puts `bytes` in place of the file at `target`; `old` is the file replaced, if any.
bool replace_file(const std::string& target, const std::string& bytes, const OldFile* old) {
  if (!within_file_size_limit(bytes.size())) return false;
  std::string temporary_path;
  FileDescriptor temporary(create_temporary(target, temporary_path));
  if (temporary.get() < 0) {
    if (old != nullptr && folder_refuses_new_files(errno)) {
      return write_in_place(target, bytes, *old);
    }
    return false;
  }

  bool written = true;
  if (old != nullptr) {
    // The new file keeps the old one's owner and group, so that a save by root or by a member
    // of a shared group locks nobody out. Only root may give a file away; a member of the
    // group may still give it the group.
    if (old->info.st_uid != ::geteuid() || old->info.st_gid != ::getegid()) {
      if (::fchown(temporary.get(), old->info.st_uid, old->info.st_gid) != 0) {
        [[maybe_unused]] const int ignored =
            ::fchown(temporary.get(), static_cast<uid_t>(-1), old->info.st_gid);
      }
    }
    written = ::fchmod(temporary.get(), old->info.st_mode & 07777) == 0;
  }
  written = written && write_all(temporary.get(), bytes) && sync_retrying(temporary.get());
  // The lock is held until the rename is done. Whatever else came to be at the name is not
  // renamed over the target, nor removed.
  if (!written || !still_named(temporary.get(), temporary_path) ||
      ::rename(temporary_path.c_str(), target.c_str()) != 0) {
    if (still_named(temporary.get(), temporary_path)) ::unlink(temporary_path.c_str());
    return false;
  }
  remove_stale_temporaries(target);
  sync_folder(target);
  return true;
}

}  // namespace

HeapText ini_read(const char* path, const char* section, const char* key,
                  std::size_t max_length) noexcept {
  try {
    std::string bytes;
    struct stat info {};
    if (read_file(native_path(path), bytes, info) != ReadResult::read) return {};
    const std::optional<std::string> value = ini_text::find_value(bytes, section, key);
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
    OldFile old;
    const ReadResult old_file = read_file(target, old.bytes, old.info);
    if (old_file == ReadResult::failed) return false;
    std::string new_bytes = ini_text::with_value(old.bytes, section, key, value);
    if (old_file == ReadResult::read) {
      // kernel32 also leaves an unchanged file alone, read-only or not.
      if (new_bytes == old.bytes) return true;
      // A file without write permission stays as it is, like a read-only file on Windows,
      // although replacing it would work in a writable folder (and always as root).
      if ((old.info.st_mode & 0222) == 0 ||
          ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
      }
    }
    return replace_file(target, new_bytes, old_file == ReadResult::read ? &old : nullptr);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
