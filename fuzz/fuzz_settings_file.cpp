// Runs start, toggle, stop, start over a folder that the input sets up, and fails the calls
// the stop's save makes as the input says. The input's first three bytes choose what is at
// PNX.ini (a file, nothing, a read-only file, a symbolic link, a FIFO), which ways of making a
// file the file system refuses, which calls fail every time, and one call that fails once with
// which error; the rest is the file's text. The save must keep its promise either way: done,
// and the file holds the edited text, with every other line as it was, and the second start
// reads the toggled value; or failed, reported, and the folder as it was. It must be done
// where nothing it could not work round was refused. Any other outcome traps.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_recorder.h"
#include "fuzz_support.h"
#include "ini_text.h"
#include "pinnix.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

// What the input sets up around the save.
enum class Kind { file, none, read_only, link, fifo };
enum Refused : unsigned {
  // ways of making a new file (the first byte's high bits)
  NO_TMPFILE = 1u << 0,
  NO_EMPTY_PATH = 1u << 1,  // linkat by descriptor: without CAP_DAC_READ_SEARCH before 6.10
  NO_PROC = 1u << 2,        // linkat through /proc/self/fd
  NO_RENAME_NOREPLACE = 1u << 3,
  NO_HARD_LINKS = 1u << 4,  // every linkat
  // calls that fail every time (the third byte's high bits)
  NO_TRUNCATE = 1u << 5,  // Landlock without the truncate right
  NO_FALLOCATE = 1u << 6,
  NO_LOCKS = 1u << 7,  // NFS without lock support
  NO_RANDOM = 1u << 8,
};
constexpr int ERRORS[] = {EINTR, EIO, ENOSPC, EACCES, EPERM, EROFS, EDQUOT, ENOENT};

// The save's calls, replaced at link time (fuzz/CMakeLists.txt); they act only while armed.
struct Faults {
  bool armed = false;            // look for opened FIFOs (the module's calls)
  bool saving = false;           // refuse and fail calls (the stop)
  unsigned refused = 0;          // Refused bits
  int fail_at = -1;              // the number of the call that fails once, from 0
  int error = 0;                 // with this
  int calls = 0;                 // calls made while saving
  const char* failed = nullptr;  // the call that failed once, if it came
  unsigned met = 0;              // the refusals that calls met
  bool opened_fifo = false;
};
Faults faults;

// False, with errno set, when the call fails here.
bool may_call(const char* name) {
  if (!faults.saving) return true;
  if (faults.calls++ != faults.fail_at) return true;
  faults.failed = name;
  errno = faults.error;
  return false;
}
bool refuse(unsigned refusal, int error) {
  if (!faults.saving || (faults.refused & refusal) == 0) return false;
  faults.met |= refusal;
  errno = error;
  return true;
}

}  // namespace

extern "C" {
int __real_openat(int folder, const char* path, int flags, ...);
int __real_fstat(int fd, struct stat* info);
int __real_lstat(const char* path, struct stat* info);
int __real_flock(int fd, int operation);
ssize_t __real_pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t __real_pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
int __real_ftruncate(int fd, off_t size);
int __real_fallocate(int fd, int mode, off_t offset, off_t size);
int __real_fsync(int fd);
int __real_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags);
int __real_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                     unsigned flags);
int __real_unlinkat(int folder, const char* path, int flags);
ssize_t __real_getrandom(void* buffer, std::size_t size, unsigned flags);

int __wrap_openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (!may_call("openat")) return -1;
  if ((flags & O_TMPFILE) == O_TMPFILE && refuse(NO_TMPFILE, EOPNOTSUPP)) return -1;
  const int fd = __real_openat(folder, path, flags, mode);
  // Opening a FIFO completes another program's open waiting at its other end.
  struct stat info {};
  if (faults.armed && fd >= 0 && (flags & O_PATH) == 0 && __real_fstat(fd, &info) == 0 &&
      S_ISFIFO(info.st_mode)) {
    faults.opened_fifo = true;
  }
  return fd;
}
int __wrap_fstat(int fd, struct stat* info) {
  return may_call("fstat") ? __real_fstat(fd, info) : -1;
}
int __wrap_lstat(const char* path, struct stat* info) {
  return may_call("lstat") ? __real_lstat(path, info) : -1;
}
int __wrap_flock(int fd, int operation) {
  if (!may_call("flock") || refuse(NO_LOCKS, ENOLCK)) return -1;
  return __real_flock(fd, operation);
}
ssize_t __wrap_pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return may_call("pread") ? __real_pread(fd, buffer, size, offset) : -1;
}
ssize_t __wrap_pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return may_call("pwrite") ? __real_pwrite(fd, buffer, size, offset) : -1;
}
int __wrap_ftruncate(int fd, off_t size) {
  if (!may_call("ftruncate") || refuse(NO_TRUNCATE, EACCES)) return -1;
  return __real_ftruncate(fd, size);
}
int __wrap_fallocate(int fd, int mode, off_t offset, off_t size) {
  if (!may_call("fallocate") || refuse(NO_FALLOCATE, EOPNOTSUPP)) return -1;
  return __real_fallocate(fd, mode, offset, size);
}
int __wrap_fsync(int fd) {
  return may_call("fsync") ? __real_fsync(fd) : -1;
}
int __wrap_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  if (!may_call("linkat") || refuse(NO_HARD_LINKS, EPERM) ||
      ((flags & AT_EMPTY_PATH) != 0 && refuse(NO_EMPTY_PATH, ENOENT)) ||
      ((flags & AT_SYMLINK_FOLLOW) != 0 && refuse(NO_PROC, ENOENT))) {
    return -1;
  }
  return __real_linkat(from_folder, from, to_folder, to, flags);
}
int __wrap_renameat2(int from_folder, const char* from, int to_folder, const char* to,
                     unsigned flags) {
  if (!may_call("renameat2") ||
      ((flags & RENAME_NOREPLACE) != 0 && refuse(NO_RENAME_NOREPLACE, EINVAL))) {
    return -1;
  }
  return __real_renameat2(from_folder, from, to_folder, to, flags);
}
int __wrap_unlinkat(int folder, const char* path, int flags) {
  return may_call("unlinkat") ? __real_unlinkat(folder, path, flags) : -1;
}
ssize_t __wrap_getrandom(void* buffer, std::size_t size, unsigned flags) {
  if (!may_call("getrandom") || refuse(NO_RANDOM, ENOSYS)) return -1;
  return __real_getrandom(buffer, size, flags);
}
}

namespace {

struct Harness {
  fs::path folder;
  CallRecorder recorder;
  std::optional<std::string> saved;  // the file after the stop, shown with a violation
};

Harness* harness = nullptr;

[[noreturn]] void violation(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  if (harness->saved) {
    std::fprintf(stderr, "PNX.ini after the stop: \"");
    for (char byte : *harness->saved) {
      const auto c = static_cast<unsigned char>(byte);
      if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", c);
      }
    }
    std::fprintf(stderr, "\"\n");
  }
  std::fflush(stderr);
  // libFuzzer ends the process without running exit handlers.
  fuzz_support::remove_module_folder();
  __builtin_trap();
}

void check(bool holds, const char* what) {
  if (!holds) violation(what);
}

// The calls since the last take; there is no line for f2_cancelline to cancel.
std::vector<HostCall> take_calls() {
  std::vector<HostCall> calls = harness->recorder.take_calls();
  for (const HostCall& call : calls) {
    check(call.service != HostCall::CANCELLINE, "f2_cancelline without a line");
  }
  return calls;
}

// Starts the module and answers whether it asked to be enabled.
bool start(std::int32_t module_id) {
  ModuleStartInfo info{module_id};
  check(on_module(MODULE_START, &info) == 0, "start result");
  const std::vector<HostCall> calls = take_calls();
  check(calls.size() == 2 && calls[0] == modroot_call(module_id) &&
            calls[1].service == HostCall::MODENABLE && calls[1].module_id == module_id,
        "start asks for its folder, then for enablement, once each");
  check(calls[1].enable == 0 || calls[1].enable == -1, "enablement is -1 or 0");
  return calls[1].enable != 0;
}

struct Line {
  std::string_view content;
  std::string_view line_break;
};

// Lines as the INI format knows them: ended by CRLF, LF or CR.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(at), {}});
      break;
    }
    std::size_t break_size = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({text.substr(at, end - at), text.substr(end, break_size)});
    at = end + break_size;
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A key line whose name is AutoActivate; names end at a NUL, as kernel32 sees them.
bool is_setting_line(std::string_view content) {
  const std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = trimmed(content.substr(0, equals));
  return equal_ignoring_case(name.substr(0, name.find('\0')), "AutoActivate");
}

std::string_view value_of(std::string_view content) {
  return trimmed(content.substr(content.find('=') + 1));
}

// Checks, without the INI code's help, that `after` is `before` with at most one line
// changed, that line being an AutoActivate line, plus at most a section header and a
// setting line added, and a line break added to a last line that had none.
void check_only_the_setting_changed(std::string_view before, std::string_view after,
                                    const std::string& written_value) {
  // The bytes that differ sit between a common head and a common tail; on the old side
  // they must lie within one line, or a line of the file was lost or merged.
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  const std::string_view removed = before.substr(head, before.size() - head - tail);
  check(removed.find_first_of("\r\n") == std::string_view::npos,
        "the save changed more than one line");

  // A byte-order mark is not part of the first line; a file holding only one gets its
  // section right after it.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (before.starts_with(byte_order_mark)) {
    check(after.starts_with(byte_order_mark), "the byte-order mark was lost");
    before.remove_prefix(byte_order_mark.size());
    after.remove_prefix(byte_order_mark.size());
  }
  const std::vector<Line> old_lines = split_lines(before);
  const std::vector<Line> new_lines = split_lines(after);
  std::size_t changed = 0;
  std::size_t added = 0;
  std::size_t i = 0;
  for (std::size_t j = 0; j < new_lines.size(); ++j) {
    const Line& line = new_lines[j];
    if (i < old_lines.size() && old_lines[i].content == line.content &&
        (old_lines[i].line_break == line.line_break ||
         (i + 1 == old_lines.size() && old_lines[i].line_break.empty()))) {
      ++i;
    } else if (i < old_lines.size() && is_setting_line(old_lines[i].content) &&
               is_setting_line(line.content) && value_of(line.content) == written_value &&
               old_lines[i].line_break == line.line_break) {
      ++changed;
      ++i;
    } else if (line.content == "[Main]" || line.content == "AutoActivate=" + written_value) {
      ++added;
    } else {
      violation("a line of the file is not kept byte for byte");
    }
  }
  check(i == old_lines.size(), "a line of the file went missing");
  check(changed + added >= 1, "the setting is neither changed nor added");
  check(changed <= 1 && added <= 2 && (changed == 0 || added == 0),
        "more than the setting was written");
}

// The folder's files through the system's calls themselves: the standard streams' buffers and
// the file-system library's allocations would take most of an input's time.
std::optional<std::string> file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[512];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  if (count < 0) return std::nullopt;
  return bytes;
}

bool put_file(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written;
}

// What the folder holds: each name with its kind and, for a file, whether it may be written
// and its bytes; for a link, where it points.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> contents;
  DIR* listing = ::opendir(folder.c_str());
  check(listing != nullptr, "listing the folder");
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    std::string& what = contents[name];
    if (::lstat(path.c_str(), &info) != 0) {
      what = "gone";
    } else if (S_ISLNK(info.st_mode)) {
      char target[256];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      what =
          "link to " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    } else if (S_ISREG(info.st_mode)) {
      what = ((info.st_mode & 0222) != 0 ? "file " : "read-only file ") +
             file_bytes(path).value_or("?");
    } else {
      what = S_ISFIFO(info.st_mode) ? "fifo" : "other";
    }
  }
  ::closedir(listing);
  return contents;
}

void empty_folder(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  check(listing != nullptr, "listing the folder");
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = fuzz_support::make_module_folder("pinnix-fuzz-settings");
  harness = new Harness{folder, CallRecorder(folder.string()), std::nullopt};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // data[0]: what is at PNX.ini (low three bits; 0 to 3 a file), the ways refused (the rest);
  // data[1]: the number of the save's call that fails once (64 and up: none);
  // data[2]: its error (low three bits), the calls refused every time (bits 4 to 7).
  const unsigned kinds = data[0] & 7u;
  const Kind kind = kinds < 4 ? Kind::file : static_cast<Kind>(kinds - 3);
  const std::string original(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string folder = harness->folder.string();
  const std::string file = folder + "/PNX.ini";
  empty_folder(folder);
  switch (kind) {
    case Kind::file:
    case Kind::read_only:
      check(put_file(file, original, kind == Kind::file ? 0644 : 0444), "writing the input file");
      break;
    case Kind::none:
      break;
    case Kind::link:
      check(put_file(folder + "/linked.ini", original, 0644), "writing the input file");
      check(::symlink("linked.ini", file.c_str()) == 0, "making the link");
      break;
    case Kind::fifo:
      check(::mkfifo(file.c_str(), 0666) == 0, "making the FIFO");
      break;
  }
  const bool readable = kind == Kind::file || kind == Kind::read_only || kind == Kind::link;
  const std::string stored_text = readable ? original : std::string();
  // What snapshot() sees of it; a reader that changed it shows in what the save leaves.
  std::map<std::string, std::string> before;
  switch (kind) {
    case Kind::file:
      before["PNX.ini"] = "file " + original;
      break;
    case Kind::read_only:
      before["PNX.ini"] = "read-only file " + original;
      break;
    case Kind::none:
      break;
    case Kind::link:
      before["PNX.ini"] = "link to linked.ini";
      before["linked.ini"] = "file " + original;
      break;
    case Kind::fifo:
      before["PNX.ini"] = "fifo";
      break;
  }
  reset_module_state();
  harness->recorder.take_calls();
  harness->saved.reset();
  faults = Faults{};
  faults.refused = (data[0] >> 3) | (static_cast<unsigned>(data[2] >> 4) << 5);
  faults.fail_at = data[1] < 64 ? data[1] : -1;
  faults.error = ERRORS[data[2] & 7u];
  faults.armed = true;

  const bool first = start(1);
  const std::string stored =
      ini_text::find_value(stored_text, "Main", "AutoActivate").value_or(std::string());
  check(first == (parse_setting_integer(stored).value_or(0) != 0),
        "start read another value than the file holds");

  char word[] = "pnx-auto";
  char* words[] = {word};
  check(on_command(1, words) == -1, "toggle result");
  const bool toggled = !first;
  check(take_calls() == std::vector{speak_call(toggled ? "PNX: AutoEnable turned ON"
                                                       : "PNX: AutoEnable turned OFF")},
        "toggle confirmation");

  faults.saving = true;
  check(on_module(MODULE_STOP, nullptr) == 0, "stop result");
  faults.saving = false;
  const std::vector<HostCall> told = take_calls();
  const bool saved = told.empty();
  check(saved || told == std::vector{speak_call("PNX: Unable to write to " + folder + "\\PNX.ini")},
        "the save told the host something else than its failure");
  check(!faults.opened_fifo, "a FIFO was opened");
  const char* written = toggled ? "1" : "0";
  const std::string edited = ini_text::with_value(stored_text, "Main", "AutoActivate", written);
  std::map<std::string, std::string> after = snapshot(folder);
  const bool failed_once = faults.failed != nullptr && faults.error != EINTR;
  // A removal that fails leaves the temporary name, as the writer says; nothing else may stay.
  if (failed_once && std::string_view(faults.failed) == "unlinkat") {
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("PNX.ini.new-"); });
  }
  // Every other refusal has a way round it: a save that meets only those must be done.
  const bool no_way_to_name =
      (faults.met & NO_HARD_LINKS) != 0 && (faults.refused & NO_RENAME_NOREPLACE) != 0;
  const bool cut_refused = (faults.met & NO_TRUNCATE) != 0;
  const bool could_fail = failed_once || no_way_to_name || cut_refused || kind == Kind::read_only ||
                          kind == Kind::link || kind == Kind::fifo;
  if (saved) {
    // Through the link, as a reader goes.
    const std::optional<std::string> now =
        file_bytes(kind == Kind::link ? folder + "/linked.ini" : file);
    check(now.has_value(), "PNX.ini is missing after the save");
    harness->saved = now;
    check(*now == edited, "the saved file differs from the edited text");
    check(ini_text::find_value(*now, "Main", "AutoActivate") == written,
          "the saved file reads back another value");
    check_only_the_setting_changed(stored_text, *now, written);
    std::map<std::string, std::string> expected = before;
    if (kind == Kind::none) expected["PNX.ini"] = "file " + edited;
    if (kind == Kind::file) expected["PNX.ini"] = "file " + edited;
    check(after == expected, "the save left the folder otherwise than with the new PNX.ini");
  } else {
    check(could_fail, "the save failed where nothing stopped it");
    // Where the size may not change, a call failing once more can keep the old bytes from
    // going back whole, as the writer says: the new text stays over the old, or the old over
    // the new where the new text's own write failed part-way; the failure is reported.
    if (cut_refused && failed_once && kind == Kind::file && after != before) {
      const auto over = [](const std::string& top, const std::string& below) {
        return top + below.substr(std::min(top.size(), below.size()));
      };
      const std::string now = file_bytes(file).value_or("?");
      harness->saved = now;
      check(now == over(edited, original) || now == over(original, edited),
            "a failed save left PNX.ini otherwise than part old, part new");
      after["PNX.ini"] = before.at("PNX.ini");
      check(after == before, "a failed save left the folder changed");
      return 0;
    }
    check(after == before, "a failed save left the folder changed");
  }
  check(start(2) == (saved ? toggled : first), "the second start did not read what the file holds");
  faults.armed = false;
  return 0;
}
