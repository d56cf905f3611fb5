// ini_text against Wine's kernel32 over the files of tests/ini/corpus, copied beside this program
// as ini_corpus/: read/ holds files to read "AutoActivate" of "Main" from, write/ files to set it
// in. A case may differ only when known_differences.txt lists it, and then it must still differ,
// so that a change on either side shows.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ini_text.h"
#include "ini_text_listing.h"
#include "kernel32_ini.h"

namespace {

constexpr char kSection[] = "Main";
constexpr char kKey[] = "AutoActivate";

std::filesystem::path corpus_folder() {
  return kernel32_ini::program_folder() / "ini_corpus";
}

struct CorpusCase {
  std::string name;  // "read/crlf.ini", as known_differences.txt names it
  std::string bytes;
};

std::vector<CorpusCase> corpus_cases(const std::string& folder) {
  std::vector<CorpusCase> cases;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_folder() / folder)) {
    if (entry.path().extension() != ".ini") continue;
    cases.push_back(
        {folder + "/" + entry.path().filename().string(), read_file(entry.path()).value_or("")});
  }
  std::sort(cases.begin(), cases.end(),
            [](const CorpusCase& a, const CorpusCase& b) { return a.name < b.name; });
  return cases;
}

using kernel32_ini::shown;

// A file as both readers take it: kernel32 by its path, ini_text by its bytes.
struct IniFile {
  std::string path;
  std::string bytes;
};

enum class Reader { kernel32, ini_text };

std::vector<std::string> section_names(Reader reader, const IniFile& file) {
  return reader == Reader::kernel32 ? kernel32_ini::section_names(file.path)
                                    : ini_text::section_names(file.bytes);
}

std::vector<std::string> key_names(Reader reader, const IniFile& file, const std::string& section) {
  return reader == Reader::kernel32 ? kernel32_ini::key_names(file.path, section)
                                    : ini_text::key_names(file.bytes, section);
}

std::optional<std::string> value(Reader reader, const IniFile& file, const std::string& section,
                                 const std::string& key) {
  return reader == Reader::kernel32 ? kernel32_ini::value(file.path, section, key)
                                    : ini_text::find_value(file.bytes, section, key);
}

struct Reading {
  const char* who;
  Reader reader;
  const IniFile* file;
};

// All a reader sees of a file, line by line: the lists of names in file order, and the value
// of every name that any of the readings lists.
std::vector<std::string> seen(const Reading& reading,
                              const std::map<std::string, std::set<std::string>>& names) {
  std::vector<std::string> lines;
  std::string sections = "sections:";
  for (const std::string& section : section_names(reading.reader, *reading.file)) {
    sections.append(" ").append(shown(section));
  }
  lines.push_back(sections);
  for (const auto& [section, keys] : names) {
    const std::string heading = std::string("[").append(shown(section)).append("]");
    std::string listed = heading + " keys:";
    for (const std::string& key : key_names(reading.reader, *reading.file, section)) {
      listed.append(" ").append(shown(key));
    }
    lines.push_back(listed);
    for (const std::string& key : keys) {
      lines.push_back(heading + " " + shown(key) + " = " +
                      shown(value(reading.reader, *reading.file, section, key)));
    }
  }
  return lines;
}

// How the readings part, or nothing when all of them see the same.
std::string difference(const std::vector<Reading>& readings) {
  std::map<std::string, std::set<std::string>> names = {{"", {}}, {kSection, {kKey}}};
  for (const Reading& reading : readings) {
    for (const std::string& section : section_names(reading.reader, *reading.file)) {
      names[section];
    }
  }
  for (const Reading& reading : readings) {
    for (auto& [section, keys] : names) {
      for (const std::string& key : key_names(reading.reader, *reading.file, section)) {
        keys.insert(key);
      }
    }
  }
  const std::vector<std::string> reference = seen(readings.front(), names);
  std::string parted;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    const std::vector<std::string> other = seen(readings[i], names);
    for (std::size_t line = 0; line < std::max(reference.size(), other.size()); ++line) {
      const std::string mine = line < reference.size() ? reference[line] : "";
      const std::string theirs = line < other.size() ? other[line] : "";
      if (mine == theirs) continue;
      parted += "\n  " + std::string(readings.front().who) + ": " + mine + "\n  " +
                readings[i].who + ": " + theirs;
      break;
    }
  }
  return parted;
}

class IniDifferential : public kernel32_ini::TempFiles {
 protected:
  // A copy of the bytes under a name kernel32 has not seen yet, so it reads them afresh.
  IniFile fresh_file(const std::string& bytes) {
    IniFile file{file_path("case"), bytes};
    write_file(host_os::path_from_system(file.path), bytes);
    return file;
  }

  void expect_as_listed(const CorpusCase& c, const std::string& differences) {
    kernel32_ini::report_case(c.name, known_, differences);
    const auto listed = known_.find(c.name);
    if (listed == known_.end()) {
      if (!differences.empty()) {
        ADD_FAILURE() << c.name
                      << " reads differently through ini_text and kernel32:" << differences;
      }
    } else if (differences.empty()) {
      ADD_FAILURE() << c.name << " is listed in known_differences.txt (" << listed->second
                    << ") but now reads the same both ways";
    }
  }

  const std::map<std::string, std::string> known_ = kernel32_ini::known_differences();
};

TEST_F(IniDifferential, ReadsAutoActivateAsKernel32Does) {
  const std::vector<CorpusCase> cases = corpus_cases("read");
  ASSERT_FALSE(cases.empty()) << "no corpus at " << corpus_folder().string();
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IniFile file = fresh_file(c.bytes);
    const std::optional<std::string> ours = ini_text::find_value(file.bytes, kSection, kKey);
    const std::optional<std::string> theirs = kernel32_ini::value(file.path, kSection, kKey);
    expect_as_listed(
        c, ours == theirs ? "" : "\n  ini_text: " + shown(ours) + "\n  kernel32: " + shown(theirs));
  }
}

// Writes "1" and then "0" both ways. kernel32 rewrites the whole file its own way, so what is
// compared is what the readers see of both results, not their bytes.
TEST_F(IniDifferential, WritesAsKernel32Does) {
  const std::vector<CorpusCase> cases = corpus_cases("write");
  ASSERT_FALSE(cases.empty()) << "no corpus at " << corpus_folder().string();
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours_bytes = c.bytes;
    const IniFile written_by_kernel32 = fresh_file(c.bytes);
    std::string differences;
    for (const std::string written : {"1", "0"}) {
      SCOPED_TRACE("after writing " + written);
      ours_bytes = ini_text::with_value(ours_bytes, kSection, kKey, written);
      const IniFile ours = fresh_file(ours_bytes);
      const char* path = written_by_kernel32.path.c_str();
      ASSERT_TRUE(WritePrivateProfileStringA(kSection, kKey, written.c_str(), path));
      WritePrivateProfileStringA(nullptr, nullptr, nullptr, path);
      const IniFile theirs = fresh_file(read_file(host_os::path_from_system(path)).value_or(""));

      // Whatever else may differ, each writer's own reader finds what it wrote.
      EXPECT_EQ(ini_text::find_value(ours.bytes, kSection, kKey), written);
      EXPECT_EQ(kernel32_ini::value(theirs.path, kSection, kKey), written);

      const std::string parted =
          difference({{"ini_text on ini_text's file", Reader::ini_text, &ours},
                      {"kernel32 on ini_text's file", Reader::kernel32, &ours},
                      {"ini_text on kernel32's file", Reader::ini_text, &theirs},
                      {"kernel32 on kernel32's file", Reader::kernel32, &theirs}});
      if (!parted.empty()) differences += "\n after writing " + written + ":" + parted;
    }
    expect_as_listed(c, differences);
  }
}

// The read cases of ini_text_test.cpp are that test's to look up.
TEST_F(IniDifferential, ListedDifferencesAreCasesWithReasons) {
  std::set<std::string> names;
  for (const char* folder : {"read", "write"}) {
    for (const CorpusCase& c : corpus_cases(folder)) names.insert(c.name);
  }
  for (const auto& [name, reason] : known_) {
    EXPECT_TRUE(names.count(name) || name.starts_with("read_cases/"))
        << name << " in known_differences.txt is no corpus case";
    EXPECT_NE(reason, "") << name << " in known_differences.txt has no reason";
  }
}

}  // namespace
