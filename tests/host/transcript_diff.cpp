// transcript_diff EXPECTED ACTUAL: exits 0 when the two files hold the same bytes; otherwise
// prints the lines that differ ("-" expected, "+" actual, each with its line number), and
// exits 1; 2 when a file cannot be read. For the self-test kit, which holds each session's
// transcript against its golden one with cmd.exe alone: Windows' fc.exe would do, but Wine's
// is a stub that finds every pair of files the same, and the kit must fail where the test
// command runs it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::string> bytes_of(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Lines with their carriage returns, so that a line end of another kind shows as a difference.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) end = bytes.size() - 1;
    lines.push_back(bytes.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  return lines;
}

// A line as the report shows it: without its CR LF, any other control byte written out, and a
// line end of another kind said.
std::string shown(std::string line) {
  const char* ending = "   (no line end)";
  if (line.ends_with("\r\n")) {
    line.resize(line.size() - 2);
    ending = "";
  } else if (line.ends_with('\n')) {
    line.pop_back();
    ending = "   (LF alone, no CR before it)";
  }
  std::string out;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, c == '\r' ? "\\r" : "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + ending;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: transcript_diff EXPECTED ACTUAL\n");
    return 2;
  }
  const std::optional<std::string> expected = bytes_of(argv[1]);
  const std::optional<std::string> actual = bytes_of(argv[2]);
  for (const int at : {1, 2}) {
    if (!(at == 1 ? expected : actual)) {
      std::printf("transcript_diff: cannot read %s\n", argv[at]);
      return 2;
    }
  }
  if (*expected == *actual) return 0;

  // The longest common subsequence of lines; transcripts are a few hundred lines at most.
  const std::vector<std::string> a = lines_of(*expected);
  const std::vector<std::string> b = lines_of(*actual);
  std::vector<std::vector<std::size_t>> common(a.size() + 1,
                                               std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::printf("--- %s (expected)\n+++ %s (this run)\n", argv[1], argv[2]);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      std::printf("+%zu: %s\n", j + 1, shown(b[j]).c_str());
      ++j;
    } else {
      std::printf("-%zu: %s\n", i + 1, shown(a[i]).c_str());
      ++i;
    }
  }
  return 1;
}
