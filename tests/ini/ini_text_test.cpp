/*
 * Tests ini_text's reader, writer and name lists against tables of cases. Each ReadCase goes
 * through find_value. Each WriteCase goes through with_value, is compared byte for byte, and is
 * then read back with find_value. On Windows the same two tables run through kernel32's
 * private-profile functions on real temp files. There, read results must match unless
 * known_differences.txt lists the case, and written files are compared by what ini_text reads from
 * each.
 */
#include "ini_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ini_text_listing.h"
#include "kernel32_ini.h"

namespace {

using namespace std::string_literals;

// The three bytes of the UTF-8 byte-order mark, used to build write cases that start with one.
constexpr char kBom[] = "\xEF\xBB\xBF";

// One lookup of key in section within file. Section and key default to "Main" and "AutoActivate",
// so most rows give only a name, the file and the result.
struct ReadCase {
  const char* name;
  std::string file;
  // nullopt means no value was found. This differs from "", which means the key exists with an
  // empty value.
  std::optional<std::string> expected;
  std::string section = "Main";
  std::string key = "AutoActivate";
};

// Built once and shared by the ini_text test and the kernel32 test. A case's name also keys
// known_differences.txt as "read_cases/" plus the name, so renaming a case breaks that list.
const std::vector<ReadCase>& read_cases() {
  // Rows whose strings end in the s suffix become std::string with their embedded NUL kept. A
  // plain literal would stop at the first NUL and never test it.
  static const std::vector<ReadCase> cases = {
      {"CRLF", "[Main]\r\nAutoActivate=1\r\n", "1"},
      {"LF", "[Main]\nAutoActivate=1\n", "1"},
      {"CR", "[Main]\rAutoActivate=1\r", "1"},
      {"mixed line breaks", "[Other]\r\nx=0\n[Main]\rAutoActivate=1", "1"},
      {"no final line break", "[Main]\r\nAutoActivate=1", "1"},
      {"byte-order mark", "\xEF\xBB\xBF[Main]\r\nAutoActivate=1\r\n", "1"},
      {"names without regard to case", "[mAIN]\nautoACTIVATE=1\n", "1"},
      {"non-ASCII letters compare exactly", "[M\xC4IN]\nAutoActivate=1\n", std::nullopt, "M\xE4in"},
      {"blanks around names, = and value", " \t[ Main ]\t \n \t AutoActivate \t= \t 1 \t\n", "1"},
      {"VT, FF and ^Z are blanks", "[Main]\nAutoActivate\v=\f1\x1a\n", "1"},
      {"blanks inside the value stay", "[Main]\nAutoActivate= 1  2 \n", "1  2"},
      {"asked names are trimmed", "[Main]\nAutoActivate=1\n", "1", " Main\t", "\tAutoActivate "},
      {"double quotes", "[Main]\nAutoActivate=\"1\"\n", "1"},
      {"single quotes keep inner blanks", "[Main]\nAutoActivate= ' 1 ' \n", " 1 "},
      {"empty quotes", "[Main]\nAutoActivate=''\n", ""},
      {"lone quote", "[Main]\nAutoActivate=\"\n", "\""},
      {"mismatched quotes", "[Main]\nAutoActivate=\"1'\n", "\"1'"},
      {"inner quotes", "[Main]\nAutoActivate=a \"b\"\n", "a \"b\""},
      {"no inline comment", "[Main]\nAutoActivate=1 ; note\n", "1 ; note"},
      {"value holds =", "[Main]\nAutoActivate==1\n", "=1"},
      {"empty value", "[Main]\nAutoActivate=\n", ""},
      {"first key wins even when empty", "[Main]\nAutoActivate=\nAutoActivate=1\n", ""},
      {"only the first matching section", "[Main]\nx=1\n[main]\nAutoActivate=1\n", std::nullopt},
      {"section ends at the next header", "[Main]\n[Other]\nAutoActivate=1\n", std::nullopt},
      {"header runs to the last ]", "[Main]x]\nAutoActivate=1\n", std::nullopt},
      {"text after ] is ignored", "[Main] ; about\nAutoActivate=1\n", "1"},
      {"[ inside a line is no header", "[Other]\nx=[Main]\nAutoActivate=1\n", std::nullopt},
      {"[ without ] is no header", "[Main]\n[Other\nAutoActivate=1\n", "1"},
      {"key before any section", "AutoActivate=1\n[Main]\n", std::nullopt},
      {"nameless section", "AutoActivate=1\n[Main]\nAutoActivate=2\n", "1", ""},
      {"line without = is no key", "[Main]\nAutoActivate\nAutoActivate=1\n", "1"},
      {"comments", "[Main]\n;AutoActivate=1\n \t; AutoActivate=2\n", std::nullopt},
      {"missing section", "[Other]\nAutoActivate=1\n", std::nullopt},
      {"missing key", "[Main]\nAuto=1\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"empty key name", "[Main]\n=1\n", "1", "Main", ""},
      {"NUL ends the value", "[Main]\nAutoActivate=1\0junk\n"s, "1"},
      {"blank before NUL stays", "[Main]\nAutoActivate=1 \0\n"s, "1 "},
      {"quotes inside the NUL-ended value", "[Main]\nAutoActivate='1'\0'\n"s, "1"},
      {"NUL ends a key name", "[Main]\nAutoActivate\0junk=1\n"s, "1"},
      {"NUL ends a section name", "[Main\0junk]\nAutoActivate=1\n"s, "1"},
      {"NUL is no line break", "[Main]\nx=\0\nAutoActivate=1\n"s, "1"},
      {"NUL ends asked names", "[Main]\nAutoActivate=1\n", "1", "Main\0x"s, "AutoActivate\0y"s},
  };
  return cases;
}

// SCOPED_TRACE adds the case name to any failure, and EXPECT_EQ lets the loop go on to the
// remaining cases.
TEST(IniTextRead, FindsWhatKernel32Finds) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ini_text::find_value(c.file, c.section, c.key), c.expected);
  }
}

// One with_value call and its exact output. read_back is what find_value must then return, and it
// can differ from value: "  1\0junk" is stored and read back as "1".
struct WriteCase {
  const char* name;
  std::string file;
  std::string expected;
  std::string value = "1";
  std::string section = "Main";
  std::string key = "AutoActivate";
  std::string read_back = "1";
};

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"new file", "", "[Main]\r\nAutoActivate=1\r\n"},
      {"byte-order mark only", kBom, kBom + "[Main]\r\nAutoActivate=1\r\n"s},
      {"replace keeps blanks and line breaks", "[Main]\r\n  AutoActivate = 0 \t\r\n",
       "[Main]\r\n  AutoActivate = 1 \t\r\n"},
      {"replace keeps the file's spelling", "[MAIN]\nautoactivate=0\n", "[MAIN]\nautoactivate=1\n"},
      {"replace the whole stored value", "[Main]\nAutoActivate=\"0\" ; old\0x\n"s,
       "[Main]\nAutoActivate=1\n"},
      {"replace the first key only", "[Main]\nAutoActivate=\nAutoActivate=0\n",
       "[Main]\nAutoActivate=1\nAutoActivate=0\n"},
      {"replace at the end of the file", "[Main]\nAutoActivate=0", "[Main]\nAutoActivate=1"},
      {"same value, same bytes", "[Main]\r\nAutoActivate = 1\r\n",
       "[Main]\r\nAutoActivate = 1\r\n"},
      {"add after the section's last non-blank line",
       "[Main]\nx=1\n; about Other\n\n[Other]\ny=2\n",
       "[Main]\nx=1\n; about Other\nAutoActivate=1\n\n[Other]\ny=2\n"},
      {"add under a bare header", "[Main]\r\n\r\n[Other]\r\n",
       "[Main]\r\nAutoActivate=1\r\n\r\n[Other]\r\n"},
      {"add after a last line without break", "[Main]\nx=1", "[Main]\nx=1\nAutoActivate=1\n"},
      {"CRLF when the file has no line break", "[Main]", "[Main]\r\nAutoActivate=1\r\n"},
      {"CR file", "[Main]\rx=1\r", "[Main]\rx=1\rAutoActivate=1\r"},
      {"CR file with an LF line next", "[Main]\rX\n\n[Next]\r\n",
       "[Main]\rX\nAutoActivate=1\r\n\n[Next]\r\n"},
      {"into the first matching section only", "[Main]\n[main]\nAutoActivate=0\n",
       "[Main]\nAutoActivate=1\n[main]\nAutoActivate=0\n"},
      {"comment is not the key", "[Main]\n;AutoActivate=0\n",
       "[Main]\n;AutoActivate=0\nAutoActivate=1\n"},
      {"line without = is not the key", "[Main]\nAutoActivate\n",
       "[Main]\nAutoActivate\nAutoActivate=1\n"},
      {"append the section", "[Other]\nx=1\n", "[Other]\nx=1\n[Main]\nAutoActivate=1\n"},
      {"append after a last line without break", "[Other]\r\nx=1",
       "[Other]\r\nx=1\r\n[Main]\r\nAutoActivate=1\r\n"},
      {"key before any section stays", "AutoActivate=0\n",
       "AutoActivate=0\n[Main]\nAutoActivate=1\n"},
      {"byte-order mark stays", kBom + "[Main]\r\n"s, kBom + "[Main]\r\nAutoActivate=1\r\n"s},
      {"names trimmed, value cut and left-trimmed", "", "[Main]\r\nAutoActivate=1\r\n",
       "  1\0junk"s, " Main ", "\tAutoActivate\0x"s},
      {"value keeps trailing blanks", "", "[Main]\r\nAutoActivate=1 \r\n", "1 "},
      {"nameless section goes on top", "; top\n\n[Main]\n", "; top\nk=v\n\n[Main]\n", "v", "", "k",
       "v"},
      {"nameless section in a file without one", "[Main]\n", "k=v\n[Main]\n", "v", "", "k", "v"},
  };
  return cases;
}

// Checks both the exact bytes and the round trip through find_value, so the writer and the reader
// must agree on every case.
TEST(IniTextWrite, ChangesOnlyTheKey) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    const std::string written = ini_text::with_value(c.file, c.section, c.key, c.value);
    EXPECT_EQ(written, c.expected);
    EXPECT_EQ(ini_text::find_value(written, c.section, c.key), c.read_back);
  }
}

TEST(IniTextList, NamesAsKernel32ListsThem) {
  // "[C\0x]" needs the s suffix to keep its NUL. "pre=1" sits before any header, so it belongs to
  // the nameless section.
  const std::string file =
      "pre=1\n[A]\na=1\n;c=2\nnoequals\n a2 = 2\n=3\n[]\n[B]\n[a]\nb=1\n[C\0x]\n"s;
  // "[]" is not listed, and "[C\0x]" is listed as "C". "A" and "a" both appear because each header
  // is listed as written.
  EXPECT_EQ(ini_text::section_names(file), (std::vector<std::string>{"A", "B", "a", "C"}));
  // "a" matches [A] without regard to case, and only that first match is used, so b from the later
  // [a] is absent. ";c=2" and "noequals" are skipped, and "=3" gives the empty name.
  EXPECT_EQ(ini_text::key_names(file, "a"), (std::vector<std::string>{"a", "a2", ""}));
  EXPECT_EQ(ini_text::key_names(file, ""), (std::vector<std::string>{"pre"}));
  EXPECT_TRUE(ini_text::key_names(file, "B").empty());
  EXPECT_TRUE(ini_text::key_names(file, "missing").empty());
}

// The size of a well-used settings file of a bigger program: 2000 sections of 20 keys.
std::string large_file(const char* line_break) {
  std::string file;
  // Builds 2000 headers plus 40000 key lines, so [Main] is found only after passing every other
  // section.
  for (int section = 0; section < 2000; ++section) {
    file += "[Section" + std::to_string(section) + "]" + line_break;
    for (int key = 0; key < 20; ++key) {
      file += "Key" + std::to_string(key) + " = value " + std::to_string(key) + line_break;
    }
  }
  // [Main] comes last and holds a key after AutoActivate. The replaced value is then not at the
  // end of the file, and a new key must follow "Last=x".
  return file + "[Main]" + line_break + "AutoActivate=0" + line_break + "Last=x" + line_break;
}

TEST(IniTextLarge, KeyInTheLastSectionIsFoundAndReplaced) {
  for (const char* line_break : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line_break)));
    const std::string file = large_file(line_break);
    // Lower-case names check that the match ignores case even deep in a large file.
    EXPECT_EQ(ini_text::find_value(file, "main", "autoactivate"), "0");
    EXPECT_EQ(ini_text::find_value(file, "Section1999", "Key19"), "value 19");

    std::string expected = file;
    // rfind hits the only "AutoActivate=0", the one in [Main]. 14 is the length of that text, so
    // exactly those bytes change.
    expected.replace(expected.rfind("AutoActivate=0"), 14, "AutoActivate=1");
    EXPECT_EQ(ini_text::with_value(file, "Main", "AutoActivate", "1"), expected);
    // [Main] is the last section, so the new key is appended at the very end, with the file's own
    // line break.
    EXPECT_EQ(ini_text::with_value(file, "Main", "New", "1"), file + "New=1" + line_break);
  }
}

#ifdef _WIN32
// The same cases through kernel32 itself, on real files. Where ini_text keeps to its own rule
// on purpose (see ini_text.h), known_differences.txt lists the case as "read_cases/" and its
// name, and kernel32 must still read it differently.
using Kernel32Agreement = kernel32_ini::TempFiles;

TEST_F(Kernel32Agreement, Reads) {
  // Maps each listed case name to its stated reason. A missing or malformed list is reported as a
  // test failure.
  const std::map<std::string, std::string> known = kernel32_ini::known_differences();
  // Collects every case name seen, so that stale entries in the list can be caught after the loop.
  std::set<std::string> names;
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.name);
    const std::string listed_as = std::string("read_cases/") + c.name;
    names.insert(listed_as);
    // file_path gives a new name on each call, so kernel32 cannot answer from a copy cached for an
    // earlier case.
    const std::string path = file_path("read");
    write_file(host_os::path_from_system(path), c.file);
    const std::optional<std::string> theirs = kernel32_ini::value(path, c.section, c.key);
    // report_case writes only when the report variable names a file. The differences text is empty
    // whenever kernel32 agrees.
    kernel32_ini::report_case(listed_as, known,
                              theirs == c.expected
                                  ? ""
                                  : "\n  ini_text: " + kernel32_ini::shown(c.expected) +
                                        "\n  kernel32: " + kernel32_ini::shown(theirs));
    // A listed case must still differ, so a listed case that kernel32 now reads the same way fails
    // here.
    if (known.count(listed_as)) {
      EXPECT_NE(theirs, c.expected) << "listed in known_differences.txt, but kernel32 now agrees";
    } else {
      EXPECT_EQ(theirs, c.expected);
    }
  }
  // Only entries starting with "read_cases/" belong to this table. Entries such as "read/crlf.ini"
  // are left for other tests.
  for (const auto& listed : known) {
    if (listed.first.starts_with("read_cases/")) {
      EXPECT_TRUE(names.count(listed.first))
          << listed.first << " in known_differences.txt is no read case";
    }
  }
}

// kernel32 rewrites the whole file its own way, so compare what both files read as.
TEST_F(Kernel32Agreement, WritesReadTheSame) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = file_path("write");
    write_file(host_os::path_from_system(path), c.file);
    // ASSERT ends the test at the first failed write, because the later reads would then be
    // meaningless.
    ASSERT_TRUE(WritePrivateProfileStringA(c.section.c_str(), c.key.c_str(), c.value.c_str(),
                                           path.c_str()));
    // Called with the section, key and value all null, this flushes kernel32's cached copy to disk
    // before the file is read back.
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
    // A file that cannot be read counts as empty.
    const std::string theirs = read_file(host_os::path_from_system(path)).value_or("");
    const std::string ours = ini_text::with_value(c.file, c.section, c.key, c.value);

    // Seeded with "" because section_names never lists the nameless section, yet keys written
    // before any header live there.
    std::set<std::string> sections = {""};
    for (const std::string& bytes : {ours, theirs}) {
      for (const std::string& section : ini_text::section_names(bytes)) sections.insert(section);
    }
    for (const std::string& section : sections) {
      std::set<std::string> keys;
      // Takes the union of both files' keys, so a key present in only one file shows up as a value
      // against nullopt.
      for (const std::string& bytes : {ours, theirs}) {
        for (const std::string& key : ini_text::key_names(bytes, section)) keys.insert(key);
      }
      for (const std::string& key : keys) {
        SCOPED_TRACE("[" + section + "] " + key);
        // Both files are read with ini_text's reader, so only their content is compared, not how
        // kernel32 laid them out.
        EXPECT_EQ(ini_text::find_value(ours, section, key),
                  ini_text::find_value(theirs, section, key));
      }
    }
  }
}
#endif

}  // namespace
