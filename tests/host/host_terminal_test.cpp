// The stand-in host as someone typing at a terminal meets it: run on a pseudo-terminal,
// with the terminal's own echo off, so that everything read back is the host's.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TerminalRun {
  std::string screen;  // what the host wrote, line ends as "\n"
  int exit_status = -1;
};

// Runs pinnix-host with `arguments` on a new terminal, types `typed` and reads until it ends.
TerminalRun run_on_terminal(const std::vector<std::string>& arguments, const std::string& typed,
                            const fs::path& folder) {
  TerminalRun run;
  int terminal = -1;
  int host_side = -1;
  if (openpty(&terminal, &host_side, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return run;
  }
  // Echo off before anything is typed.
  termios settings{};
  tcgetattr(host_side, &settings);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(host_side, TCSANOW, &settings);
  std::vector<std::string> words = {HOST_PROGRAM, "--folder", folder.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(terminal);
    if (login_tty(host_side) == 0) execv(HOST_PROGRAM, argv.data());
    _exit(127);
  }
  close(host_side);
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    close(terminal);
    return run;
  }
  // The terminal holds the typed lines until the host reads them.
  EXPECT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(terminal, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // EIO once the host has ended and closed its side
    for (ssize_t at = 0; at < count; ++at) {
      if (buffer[at] != '\r') run.screen += buffer[at];
    }
  }
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(HostOnTerminal, PromptsWithoutEchoAndTakesTypingMistakesInStride) {
  const fs::path folder =
      fs::temp_directory_path() / ("pinnix-terminal-" + std::to_string(getpid()));
  fs::create_directories(folder);
  // Ctrl-D at the start of a line ends the input, as it would for a person.
  const std::string typed = "describe\njump\nstart 4\nstart 5\n\x04";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
    SCOPED_TRACE(arguments.empty() ? "no script" : "- for standard input");
    const TerminalRun run = run_on_terminal(arguments, typed, folder);
    const std::string& screen = run.screen;
    EXPECT_NE(screen.find("Type host actions; 'help' lists them, 'quit' ends.\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("pinnix>   f2_speak \"PNX: Pinnix - Version 1.0\"\n"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("> describe"), std::string::npos) << "typed lines echoed:\n" << screen;
    EXPECT_NE(screen.find("error: line 2: unknown action 'jump'"), std::string::npos) << screen;
    // A start never stopped is said at the next start, before the prompt that follows it, and
    // the last one when the session ends, after the last prompt.
    const std::size_t second_start = screen.find("'start 4' on line 3 was never stopped");
    const std::size_t last_prompt = screen.rfind("pinnix> ");
    const std::size_t end = screen.find("'start 5' on line 4 was never stopped");
    EXPECT_LT(second_start, last_prompt) << screen;
    EXPECT_NE(last_prompt, std::string::npos) << screen;
    EXPECT_LT(last_prompt, end) << screen;
    EXPECT_NE(end, std::string::npos) << screen;
    EXPECT_EQ(run.exit_status, 0) << "a typing mistake is no failure of the run";
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// What the host writes as someone reads it on a terminal 80 columns wide: the help, and a
// session's opening lines, which name the module, in a deep folder or with a long name. A
// Windows console wraps a line that fills all 80 columns, and the line end then leaves an empty
// line, so 79 is the most.
TEST(HostOnTerminal, HelpAndOpeningLinesFitAnEightyColumnTerminal) {
  constexpr std::size_t COLUMNS = 79;
  const fs::path folder = fs::temp_directory_path() / ("pinnix-help-" + std::to_string(getpid()));
  // Its start is shown, escaped: "caf\xC3\xA9" takes one column for the two bytes of "é", and
  // the escape byte takes four, as "\x1B".
  fs::path deep_folder = folder / "caf\xC3\xA9-\x1B";
  for (int level = 0; level < 4; ++level) deep_folder /= "a-folder-named-at-some-length";
  fs::create_directories(deep_folder);
  const fs::path built_module = fs::path(HOST_PROGRAM).parent_path() / "Pinnix.so";
  const fs::path deep_module = deep_folder / "Pinnix.so";
  const fs::path long_named_module =
      folder / ("Pinnix" + std::string(100, '-') + "with-a-name-longer-than-a-line.so");
  fs::copy_file(built_module, deep_module);
  fs::copy_file(built_module, long_named_module);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string typed;
    std::vector<std::string> shown;  // what the screen must hold
  };
  for (const Case& help : {
           Case{"pinnix-host --help", {"--help"}, "", {"  command WORD..."}},
           Case{"help typed in a session, the module in a deep folder",
                {"--module", deep_module.string()},
                "help\n\x04",
                {"Loaded " + folder.string() + "/caf\xC3\xA9-\\x1B/a-",
                 "/Pinnix.so.\nType host actions", "  command WORD..."}},
           Case{"a session with a module whose name alone is too long",
                {"--module", long_named_module.string()},
                "\x04",
                {"Loaded ...", "-with-a-name-longer-than-a-line.so.\nType host actions"}},
       }) {
    SCOPED_TRACE(help.name);
    const TerminalRun run = run_on_terminal(help.arguments, help.typed, folder);
    EXPECT_EQ(run.exit_status, 0);
    const std::string& text = run.screen;
    for (const std::string& shown : help.shown) {
      EXPECT_NE(text.find(shown), std::string::npos) << shown << " not in:\n" << text;
    }
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size(); ++line_number) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      // Columns are characters: UTF-8 continuation bytes take none.
      const auto columns = std::count_if(line.begin(), line.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
      });
      EXPECT_LE(static_cast<std::size_t>(columns), COLUMNS)
          << "line " << line_number + 1 << ": " << line;
      start = end + 1;
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
