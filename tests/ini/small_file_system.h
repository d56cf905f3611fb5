// A small tmpfs of its own, to fill up: what a full disk looks like to a save. Mounting needs
// root and a mount namespace of the process's own, so that nothing stays mounted on the
// machine whatever happens to the test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

// Gives this process a mount namespace of its own, once; false (errno says why) when it cannot.
inline bool in_own_mount_namespace() {
  static const bool done =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return done;
}

// A tmpfs of 64 KiB mounted at an existing folder, unmounted when it goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::filesystem::path& where) : where_(where) {
    mounted_ = in_own_mount_namespace() && mount("tmpfs", where.c_str(), "tmpfs",
                                                 MS_NOSUID | MS_NODEV, "size=64k,mode=755") == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  // False (errno says why) when it could not be mounted.
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Writes to `path` until the file system has no room left; answers whether it got there.
inline bool fill_file_system(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  // Whole blocks while they fit, then single bytes for the last of the room.
  std::size_t size = block.size();
  bool full = false;
  for (int writes = 0; writes < 1000000 && !full; ++writes) {
    if (write(fd, block.data(), size) >= 0) continue;
    if (errno != ENOSPC) break;
    full = size == 1;
    size = 1;
  }
  close(fd);
  return full;
}
