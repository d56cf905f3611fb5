// The auto-activation setting through the loaded module, with real files.
#include <filesystem>

#include "host_os.h"
#include "ini_text.h"
#include "ini_text_listing.h"
#include "module_harness.h"

namespace {

namespace fs = std::filesystem;

// The whole file a save writes when no usable [Main] AutoActivate existed, as in the "no file"
// case below: CRLF line ends, OFF storing 0 and ON storing 1.
const std::string NEW_FILE_OFF = "[Main]\r\nAutoActivate=0\r\n";
const std::string NEW_FILE_ON = "[Main]\r\nAutoActivate=1\r\n";

// Every key of every section as a reader sees it, blanks, quotes and layout aside.
std::string as_read(const std::string& bytes) {
  // A key that ini_text lists but cannot give a value for shows as "(none)", so it still differs
  // from a key that is absent.
  std::string seen;
  for (const std::string& section : ini_text::section_names(bytes)) {
    seen += "[" + section + "]\n";
    for (const std::string& key : ini_text::key_names(bytes, section)) {
      seen += key + "=" + ini_text::find_value(bytes, section, key).value_or("(none)") + "\n";
    }
  }
  return seen;
}

// Windows writes through kernel32, which may lay the whole file out anew (Wine does):
// there the saved file must read the same; the module's own writer must keep every byte.
#if defined(_WIN32)
constexpr bool SAVES_KEEP_EVERY_BYTE = false;
#else
// Off Windows the module's own writer saves, so the comparison below is byte for byte.
constexpr bool SAVES_KEEP_EVERY_BYTE = true;
#endif

void expect_saved(const fs::path& file, const std::string& expected) {
  std::optional<std::string> saved = read_file(file);
  // An ASSERT here returns only from this helper, so a looping test still goes on to its next
  // case.
  ASSERT_TRUE(saved) << file << " was not saved";
  if (SAVES_KEEP_EVERY_BYTE) {
    EXPECT_EQ(*saved, expected);
  } else {
    EXPECT_EQ(as_read(*saved), as_read(expected)) << "saved as:\n" << *saved;
  }
}

class SettingsTest : public ModuleTest {
 protected:
  // Two forms of one file: the path the test itself reads and writes, and the string the module
  // builds from the folder with a backslash, which its "Unable to write to" message quotes.
  fs::path settings_file() const { return temp_folder_path / "PNX.ini"; }
  std::string settings_path() const { return temp_folder + "\\PNX.ini"; }
  // The enable value the module asked for at a start with identifier 9.
  std::int32_t start_and_get_enable() {
    // Drops calls left by earlier steps, so the start's own two calls are the only ones counted.
    take_calls();
    start(9);
    std::vector<HostCall> calls = take_calls();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.at(0), modroot_call(9));
    EXPECT_EQ(calls.at(1).service, HostCall::MODENABLE);
    // at() rather than [] means a short call list ends the test with an exception instead of
    // reading past the vector.
    return calls.at(1).enable;
  }
};

// Any stored value that converts to a nonzero integer asks for enable -1 and is saved back as 1;
// zero or text that fails to convert asks for 0 and saves 0. For example "0x10" converts to 16, so
// the request is -1 and the stop writes "AutoActivate=1". The key's case, its spacing and the
// file's line ends are kept, and a key only in another section is ignored, with [Main] added after
// it.
TEST_F(SettingsTest, StoredValueDecidesTheRequestAndIsWrittenBackNormalised) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::int32_t enable;
    std::string after_stop;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0, NEW_FILE_OFF},
      {"empty file", "", 0, NEW_FILE_OFF},
      {"five", "[Main]\r\nAutoActivate=5\r\n", -1, NEW_FILE_ON},
      {"true is not a number", "[Main]\r\nAutoActivate=true\r\n", 0, NEW_FILE_OFF},
      {"hex", "[Main]\r\nAutoActivate=0x10\r\n", -1, NEW_FILE_ON},
      {"dollar hex", "[Main]\nAutoActivate=$FF\n", -1, "[Main]\nAutoActivate=1\n"},
      {"minus one", "[main]\r\nautoactivate = -1\r\n", -1, "[main]\r\nautoactivate = 1\r\n"},
      {"zero", "[Main]\r\nAutoActivate=0\r\n", 0, NEW_FILE_OFF},
      {"empty value", "[Main]\r\nAutoActivate=\r\n", 0, NEW_FILE_OFF},
      {"other section only", "[Other]\r\nAutoActivate=1\r\n", 0,
       "[Other]\r\nAutoActivate=1\r\n[Main]\r\nAutoActivate=0\r\n"},
      // Values are read whole up to 64 KiB, past which they count as no value.
      {"256 characters", "[Main]\r\nAutoActivate=" + std::string(255, '0') + "1\r\n", -1,
       NEW_FILE_ON},
      {"64 KiB", "[Main]\r\nAutoActivate=" + std::string(65535, '0') + "1\r\n", -1, NEW_FILE_ON},
      {"one past 64 KiB", "[Main]\r\nAutoActivate=" + std::string(65536, '0') + "1\r\n", 0,
       NEW_FILE_OFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    if (c.file) write_file(settings_file(), *c.file);
    EXPECT_EQ(start_and_get_enable(), c.enable);
    // For "no file" both sides are empty, which also checks that the start creates no file.
    EXPECT_EQ(read_file(settings_file()), c.file) << "reading never changes the file";
    stop();
    // A save that succeeds says nothing to the host.
    EXPECT_TRUE(take_calls().empty());
    expect_saved(settings_file(), c.after_stop);
  }
}

TEST_F(SettingsTest, SaveKeepsEveryOtherByteOfTheFile) {
  const std::string before =
      "; Pinnix settings\r\n"
      "\r\n"
      "[Display]\r\n"
      "Colour = blue\r\n"
      "AutoActivate=1\r\n"
      "\r\n"
      "[Main]\r\n"
      "; set by hand\r\n"
      "AutoActivate = 0\r\n"
      "Other=x\r\n"
      "\r\n"
      "[Later]\r\n"
      "Key=value";
  write_file(settings_file(), before);
  EXPECT_EQ(start_and_get_enable(), 0);
  command({"pnx-auto"});
  stop();
  std::string expected = before;
  // 16 is the length of "AutoActivate = 0", so only the value changes; the same key under
  // [Display], the comments and the unterminated last line stay as they were.
  expected.replace(expected.find("AutoActivate = 0"), 16, "AutoActivate = 1");
  expect_saved(settings_file(), expected);
}

TEST_F(SettingsTest, PathIsTheFolderUnchangedPlusBackslashAndFileName) {
  // A missing folder makes the save fail, and the failure names the path built.
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    std::string path;
  };
  const std::string missing = host_os::system_path(temp_folder_path / "missing");
  // A trailing separator is whatever the platform uses, so the module's backslash follows it
  // unchanged, giving a doubled or mixed separator.
  const char separator = static_cast<char>(fs::path::preferred_separator);
  const Case cases[] = {
      {"no trailing separator", missing, missing + "\\PNX.ini"},
      {"trailing separator", missing + separator, missing + separator + "\\PNX.ini"},
      // Far past MAX_PATH: the path is kept whole however long, and only the save fails.
      {"5,000 more characters", missing + separator + std::string(5000, 'd'),
       missing + separator + std::string(5000, 'd') + "\\PNX.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.answer_folder(c.folder);
    start(1);
    // Discards the start's calls, leaving only what the failed save says.
    take_calls();
    stop();
    EXPECT_EQ(take_calls(), std::vector{speak_call("PNX: Unable to write to " + c.path)});
  }

  // With the folder there, a trailing separator still reaches the same file.
  recorder.answer_folder(temp_folder + separator);
  // The test writes at its own path; the module, given the folder with a trailing separator, must
  // find the same file and ask for -1.
  write_file(settings_file(), NEW_FILE_ON);
  EXPECT_EQ(start_and_get_enable(), -1);
}

TEST_F(SettingsTest, NullFolderIsTakenAsEmpty) {
  recorder.answer_folder(std::nullopt);
  // The path becomes "\PNX.ini", at the root, where a test must not write: starting is enough.
  start(9);
  // The same two calls start_and_get_enable checks, but with an ASSERT, since the [] indexing
  // below needs both.
  std::vector<HostCall> calls = take_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], modroot_call(9));
  EXPECT_EQ(calls[1].service, HostCall::MODENABLE);
}

TEST_F(SettingsTest, FailedSaveIsReportedOnceAndKeepsTheSetting) {
  struct Case {
    const char* name;
    void (*break_folder)(const fs::path& settings_file);
    void (*mend_folder)(const fs::path& settings_file);
  };
  const Case cases[] = {
      {"folder missing", [](const fs::path& file) { fs::remove_all(file.parent_path()); },
       [](const fs::path& file) { fs::create_directories(file.parent_path()); }},
      {"path is a folder", [](const fs::path& file) { fs::create_directory(file); },
       [](const fs::path& file) { fs::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh module for each case, so its setting starts from the file, which is removed here:
    // the start reads 0 and the toggle makes it 1.
    reload();
    fs::remove_all(settings_file());
    start(4);
    command({"pnx-auto"});
    c.break_folder(settings_file());
    take_calls();
    // The failing stop still returns 0 and reports the path once.
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(take_calls(), std::vector{speak_call("PNX: Unable to write to " + settings_path())});
    EXPECT_FALSE(fs::is_regular_file(settings_file()));

    c.mend_folder(settings_file());
    // A second stop with no start between still saves the kept setting, and says nothing more.
    stop();
    EXPECT_TRUE(take_calls().empty());
    expect_saved(settings_file(), NEW_FILE_ON);  // the toggled setting was kept
  }
}

TEST_F(SettingsTest, StopBeforeAnyStartWritesNothing) {
  // With no start, no folder was ever asked for, so the save has no path: nothing may appear in
  // the temp folder, the working folder or the root.
  command({"pnx-auto"});
  take_calls();
  stop();
  EXPECT_TRUE(take_calls().empty());
  EXPECT_TRUE(fs::is_empty(temp_folder_path));
  EXPECT_FALSE(fs::exists("PNX.ini"));
  EXPECT_FALSE(fs::exists("\\PNX.ini"));
}

TEST_F(SettingsTest, ToggleOnlyFlipsTheSettingAndSaysSo) {
  start(2);
  take_calls();
  // A handled command returns -1; matching ignores letter case, and each toggle flips from the
  // unset file's 0, so the messages alternate ON, OFF, ON.
  EXPECT_EQ(command({"PNX-AUTO"}), -1);
  EXPECT_EQ(command({"pnx-auto"}), -1);
  EXPECT_EQ(command({"Pnx-Auto"}), -1);
  EXPECT_EQ(take_calls(), (std::vector{speak_call("PNX: AutoEnable turned ON"),
                                       speak_call("PNX: AutoEnable turned OFF"),
                                       speak_call("PNX: AutoEnable turned ON")}));
  EXPECT_FALSE(fs::exists(settings_file())) << "the file waits for the stop";
  press();
  EXPECT_EQ(send("m 1"), 0) << "the toggle does not activate";

  stop();
  expect_saved(settings_file(), NEW_FILE_ON);
}

TEST_F(SettingsTest, OtherCommandsAreNotHandled) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"two words", {"pnx-auto", "now"}},
      {"longer word", {"pnx-autox"}},
      {"with the at sign", {"@pnx-auto"}},
      {"trailing blank", {"pnx-auto "}},
      {"underscore", {"pnx_auto"}},
      // A byte that becomes the hyphen when every byte is ORed with 0x20; the letters' only
      // other such bytes are their capitals, which do match.
      {"carriage return for the hyphen", {"pnx\rauto"}},
      {"empty word", {""}},
      {"no words", {}},
      {"prefix only", {"pnx-aut"}},
      {"non-ASCII lookalike", {"pnx-aut\xC3\xB6"}},
  };
  start(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> storage = c.words;
    std::vector<char*> pointers;
    // The list ends with a null pointer as argv does, while the count passed excludes it.
    for (std::string& word : storage) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    take_calls();
    // An unhandled command returns 0 and causes no host call.
    EXPECT_EQ(command(static_cast<int>(storage.size()), pointers.data()), 0);
    EXPECT_TRUE(take_calls().empty());
  }
  stop();
  // No file existed and no toggle took effect, so the stop writes the off file.
  expect_saved(settings_file(), NEW_FILE_OFF);  // the setting did not change
}

TEST_F(SettingsTest, ToggleWithoutStopIsLost) {
  write_file(settings_file(), NEW_FILE_OFF);
  start(1);
  command({"pnx-auto"});
  // Unloading without a stop discards the toggled value.
  unload();
  EXPECT_EQ(read_file(settings_file()), NEW_FILE_OFF) << "nothing is written at unload";

  reload();
  command({"pnx-auto"});  // before the first start
  // Each start reads the file again, replacing the setting, so toggles made before or between
  // starts do not survive.
  EXPECT_EQ(start_and_get_enable(), 0);
  command({"pnx-auto"});  // between two starts
  EXPECT_EQ(start_and_get_enable(), 0);
  stop();
  expect_saved(settings_file(), NEW_FILE_OFF);
}

TEST_F(SettingsTest, SecondStartReadsTheFileAgainAndMovesTheSaveThere) {
  write_file(settings_file(), NEW_FILE_ON);
  EXPECT_EQ(start_and_get_enable(), -1);

  const fs::path other = temp_folder_path / "other";
  fs::create_directory(other);
  recorder.answer_folder(host_os::system_path(other));
  // The second start asks for the folder again; the new folder holds no file, so the request is 0,
  // and the stop saves there.
  EXPECT_EQ(start_and_get_enable(), 0);
  command({"pnx-auto"});
  stop();
  expect_saved(other / "PNX.ini", NEW_FILE_ON);
  EXPECT_EQ(read_file(settings_file()), NEW_FILE_ON) << "the first folder's file is left alone";
}

}  // namespace
