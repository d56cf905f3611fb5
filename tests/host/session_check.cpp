// session_check: plays a golden session with the stand-in host beside it and compares what the
// host printed, its exit status and the PNX.ini it left with the reviewed transcript, byte for
// byte. CTest on Linux, CTest under Wine and the self-test kit on Windows all run it, the same
// way, so a session is played one way everywhere and its golden file has one form: LF line ends,
// the module files named as on Linux (Pinnix.so), and a carriage return of PNX.ini written \r.
//
//   session_check [--module PATH] SCRIPT GOLDEN WORK
//       pinnix-host [--module PATH] SCRIPT, run in WORK;
//   session_check --command-lines CASES GOLDEN WORK
//       pinnix-host once for each line of CASES, with that line's arguments split as a shell
//       would, run in WORK set up with script.txt (command_lines_script.txt beside CASES), a
//       folder a-folder, an empty file a-file, and copies of the module and of not_a_module.
//
// WORK is emptied first, and only when this program made it. Exit status: 0 when the
// transcript is the golden one, 1 when it differs (the lines that differ are printed), and 2
// when the session could not be run at all, which is never taken for a difference. With
// PINNIX_UPDATE_GOLDEN=1 in the environment the golden file is rewritten instead.
//
// The host runs as a child process, so that a module that crashes takes only the host down,
// and the transcript still holds what came before. Paths are kept in the form the command line
// gives them (host_os::system_path), which on Windows is the ANSI code page's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "file_bytes.h"
#include "host_os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int SAME = 0;
constexpr int DIFFERS = 1;
constexpr int CANNOT_RUN = 2;

#ifdef _WIN32
constexpr const char* HOST_FILE_NAME = "pinnix-host.exe";
#else
constexpr const char* HOST_FILE_NAME = "pinnix-host";
#endif
// The golden files name the module files as on Linux.
constexpr std::string_view GOLDEN_MODULE_SUFFIX = ".so";
// What marks WORK as this program's: it empties no folder of anyone else's.
constexpr const char* THIS_RUN = "this-run.transcript";

// Why the session could not be run at all.
struct CannotRun : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  if (from == to) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string module_suffix() {
  return host_os::path_from_system(host_os::MODULE_FILE_NAME).extension().string();
}

struct Finished {
  std::string output;  // standard output and error together, as they came
  std::string status;  // as the transcript's "exit:" line says it
};

#ifdef _WIN32

// One argument as the C runtime's parser of a command line gives it back.
std::string command_line_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  return quoted.append(backslashes * 2, '\\') + '"';
}

std::string windows_error(DWORD code) {
  return "error " + std::to_string(code);
}

Finished run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  if (!CreatePipe(&output_read, &output_write, &inherited, 0)) {
    throw CannotRun("no pipe for its output (" + windows_error(GetLastError()) + ")");
  }
  SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
  // No input: a host left without a script reads none, and waits for no one.
  HANDLE no_input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = no_input;
  startup.hStdOutput = output_write;
  startup.hStdError = output_write;
  std::string command_line = command_line_argument(program);
  for (const std::string& argument : arguments) {
    command_line.append(1, ' ').append(command_line_argument(argument));
  }
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, folder.c_str(), &startup, &process);
  const DWORD start_error = GetLastError();
  CloseHandle(output_write);
  if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);
  if (!started) {
    CloseHandle(output_read);
    throw CannotRun(program + " does not start (" + windows_error(start_error) + ")");
  }
  Finished finished;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    finished.output.append(buffer, got);
  }
  CloseHandle(output_read);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // As cmd.exe's %errorlevel% shows it.
  finished.status = std::to_string(static_cast<int>(code));
  return finished;
}

#else

Finished run_program(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) {
  int output[2];
  if (pipe(output) != 0) {
    throw CannotRun(std::string("no pipe for its output (") + std::strerror(errno) + ")");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input: a host left without a script reads none, and waits for no one.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawn_error =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawn_error != 0) {
    close(output[0]);
    throw CannotRun(program + " does not start (" + std::strerror(spawn_error) + ")");
  }
  Finished finished;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) finished.output.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  close(output[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    finished.status = std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
    // The words the golden transcripts have always had for an abort.
    finished.status = "Subprocess aborted";
  } else {
    finished.status = "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return finished;
}

#endif

// What the host printed, in the golden files' form.
std::string golden_form(const std::string& output) {
  return replaced(output, "\r\n", "\n");
}

class Checker {
 public:
  explicit Checker(const std::string& work) : work_text_(work), work_(path_of(work)) {
    const std::string folder = host_os::executable_folder();
    own_folder_ = folder;
    host_ = folder + HOST_FILE_NAME;
    if (!fs::is_regular_file(path_of(host_))) {
      throw CannotRun("no " + std::string(HOST_FILE_NAME) + " beside this program, in " + folder);
    }
  }

  // An empty WORK of this program's own, marked as such.
  void make_work_folder() {
    std::error_code error;
    if (fs::exists(work_, error)) {
      if (!fs::is_directory(work_, error)) throw CannotRun(work_text_ + " is not a folder");
      if (!fs::is_empty(work_, error) && !fs::exists(work_ / THIS_RUN, error)) {
        throw CannotRun(work_text_ + " holds files that session_check did not put there; it " +
                        "empties only folders of its own: name a new one");
      }
      fs::remove_all(work_, error);
      if (error) throw CannotRun("cannot empty " + work_text_ + ": " + error.message());
    }
    fs::create_directories(work_, error);
    if (error || !write_file(work_ / THIS_RUN, "")) {
      throw CannotRun("cannot make the folder " + work_text_);
    }
  }

  void copy_into_work(const fs::path& from, const std::string& name) {
    std::error_code error;
    if (!fs::copy_file(from, work_ / name, error)) {
      throw CannotRun("cannot copy " + host_os::system_path(from) + " into " + work_text_ + ": " +
                      error.message());
    }
  }

  Finished run_host(const std::vector<std::string>& arguments) {
    return run_program(host_, arguments, work_text_);
  }

  std::string session(const std::vector<std::string>& arguments) {
    const Finished finished = run_host(arguments);
    std::string transcript = golden_form(finished.output) + "exit: " + finished.status + "\n";
    // The settings file the session left in the module's folder, if any, with its carriage
    // returns shown: they are part of what was saved.
    if (const std::optional<std::string> saved = read_file(work_ / "PNX.ini")) {
      transcript += "PNX.ini:\n" + replaced(*saved, "\r", "\\r");
    }
    return transcript;
  }

  std::string command_lines(const fs::path& cases_path, const std::string& cases_text) {
    const std::optional<std::string> cases = read_file(cases_path);
    if (!cases) throw CannotRun("cannot read the cases " + cases_text);
    const std::string suffix = module_suffix();
    std::error_code error;
    fs::create_directory(work_ / "a-folder", error);
    if (error || !write_file(work_ / "a-file", "")) {
      throw CannotRun("cannot set up " + work_text_);
    }
    copy_into_work(cases_path.parent_path() / "command_lines_script.txt", "script.txt");
    copy_into_work(path_of(own_folder_) / host_os::MODULE_FILE_NAME, host_os::MODULE_FILE_NAME);
    copy_into_work(path_of(own_folder_) / ("not_a_module" + suffix), "not_a_module" + suffix);

    std::string transcript;
    std::size_t begin = 0;
    while (begin < cases->size()) {
      std::size_t end = cases->find('\n', begin);
      if (end == std::string::npos) end = cases->size();
      std::string line = cases->substr(begin, end - begin);
      begin = end + 1;
      if (line.ends_with('\r')) line.pop_back();
      if (line.empty() || line.starts_with('#')) continue;
      std::vector<std::string> arguments;
      for (const std::string& word : shell_words(line)) {
        arguments.push_back(replaced(word, GOLDEN_MODULE_SUFFIX, suffix));
      }
      const Finished finished = run_host(arguments);
      transcript += "$ pinnix-host " + line + "\n" +
                    replaced(golden_form(finished.output), suffix, GOLDEN_MODULE_SUFFIX) +
                    "exit: " + finished.status + "\n\n";
    }
    return transcript;
  }

  void keep(const std::string& transcript) {
    if (!write_file(work_ / THIS_RUN, transcript)) {
      throw CannotRun("cannot write " + this_run_text());
    }
  }

  std::string own_module() const { return own_folder_ + host_os::MODULE_FILE_NAME; }
  std::string this_run_text() const { return host_os::system_path(work_ / THIS_RUN); }

  static fs::path path_of(const std::string& text) { return host_os::path_from_system(text); }
  static std::string whole(const std::string& text) {
    return host_os::system_path(fs::absolute(path_of(text)));
  }

 private:
  // The words of a line split as a shell splits them: at blanks, with quotes ("" or '') holding
  // a word together, and a backslash taking the next character as it is (outside '').
  static std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::optional<std::string> word;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == 0 && (c == ' ' || c == '\t')) {
        if (word) words.push_back(*word);
        word.reset();
        continue;
      }
      if (!word) word.emplace();
      if (c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
        *word += line[++i];
      } else {
        *word += c;
      }
    }
    if (word) words.push_back(*word);
    return words;
  }

  std::string work_text_;
  fs::path work_;
  std::string own_folder_;
  std::string host_;
};

// Lines without their "\n"; a last line without one keeps a mark of it.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(begin) + '\0');
      break;
    }
    lines.push_back(bytes.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// A line as the output shows it: a control byte written out (a carriage return as \r), and a
// missing line end said.
std::string shown(const std::string& line) {
  std::string out;
  const bool unended = line.ends_with('\0');
  for (std::size_t i = 0; i < line.size() - (unended ? 1 : 0); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, byte == '\r' ? "\\r" : "\\x%02X", byte);
      out += escaped;
    } else {
      out += line[i];
    }
  }
  return unended ? out + "   (no line end)" : out;
}

// Each line that differs, "-N: " the golden file's line N and "+N: " this run's, from the
// longest common run of lines (transcripts are a few hundred lines at most).
void print_differences(const std::string& golden, const std::string& this_run) {
  const std::vector<std::string> a = lines_of(golden);
  const std::vector<std::string> b = lines_of(this_run);
  std::vector<std::vector<std::size_t>> common(a.size() + 1,
                                               std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
      std::printf("-%zu: %s\n", i + 1, shown(a[i]).c_str());
      ++i;
    } else {
      std::printf("+%zu: %s\n", j + 1, shown(b[j]).c_str());
      ++j;
    }
  }
}

int usage_mistake(const std::string& message) {
  std::printf(
      "session_check: cannot run the session: %s\n"
      "usage: session_check [--module PATH] SCRIPT GOLDEN WORK\n"
      "       session_check --command-lines CASES GOLDEN WORK\n",
      message.c_str());
  return CANNOT_RUN;
}

int check(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  bool command_lines = false;
  std::optional<std::string> module;
  while (!words.empty() && words.front().starts_with("--")) {
    if (words.front() == "--command-lines" && !command_lines && !module) {
      command_lines = true;
      words.erase(words.begin());
    } else if (words.front() == "--module" && !command_lines && !module && words.size() > 1) {
      module = words[1];
      words.erase(words.begin(), words.begin() + 2);
    } else {
      return usage_mistake("unexpected argument \"" + words.front() + "\"");
    }
  }
  if (words.size() != 3) return usage_mistake("it takes three paths");
  const std::string& input = words[0];
  const std::string& golden_text = words[1];
  const fs::path golden_path = Checker::path_of(golden_text);

  Checker checker(words[2]);
  const char* update = std::getenv("PINNIX_UPDATE_GOLDEN");
  const bool rewrite = update != nullptr && std::string_view(update) == "1";
  std::optional<std::string> golden = read_file(golden_path);
  if (!golden && !rewrite) throw CannotRun("cannot read the golden transcript " + golden_text);
  if (!command_lines && !fs::is_regular_file(Checker::path_of(input))) {
    throw CannotRun("no script " + input);
  }
  // A module that is not there is no session of the host's to compare.
  const std::string module_path = module.value_or(checker.own_module());
  if (!fs::is_regular_file(Checker::path_of(module_path))) {
    throw CannotRun("no module " + module_path);
  }

  checker.make_work_folder();
  // The host runs in WORK: a path given relative to the current folder is made whole.
  std::vector<std::string> arguments;
  if (module) arguments = {"--module", Checker::whole(*module)};
  arguments.push_back(Checker::whole(input));
  const std::string this_run = command_lines ? checker.command_lines(Checker::path_of(input), input)
                                             : checker.session(arguments);
  checker.keep(this_run);
  if (rewrite && golden != this_run) {
    if (!write_file(golden_path, this_run)) throw CannotRun("cannot rewrite " + golden_text);
    std::printf("session_check: rewrote %s; review the change with git diff\n",
                golden_text.c_str());
    return SAME;
  }
  if (*golden == this_run) return SAME;
  std::printf(
      "session_check: the transcript differs from %s; this run's is %s\n"
      "--- %s (golden)\n+++ this run\n",
      golden_text.c_str(), checker.this_run_text().c_str(), golden_text.c_str());
  print_differences(*golden, this_run);
  std::printf(
      "session_check: if the change is meant, rewrite the golden file with "
      "PINNIX_UPDATE_GOLDEN=1\n");
  return DIFFERS;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return check(argc, argv);
  } catch (const std::exception& error) {
    // CannotRun, a path kernel32 cannot reach, or what the file system refused.
    std::printf("session_check: cannot run the session: %s\n", error.what());
    return CANNOT_RUN;
  }
}
