// The module's contract with the host, driven through the loaded library.
#include <ostream>
#include <sstream>

#include "module_harness.h"

namespace {

using EntryPointsTest = ModuleTest;

// The three lines describe() must speak, in this order and with this exact text, since the
// comparison is against the whole recorded list.
const std::vector<HostCall> DESCRIPTION = {
    speak_call("PNX: Pinnix - Version 1.0"),
    speak_call("PNX: Attempts to disable mouse-based movement for those who try to click on "
               "random passersby."),
    speak_call("PNX: @pnx-auto toggles autoenable."),
};

// Describing is checked before any start and again after the module was started, activated and
// armed, so its output is shown not to depend on that state.
TEST_F(EntryPointsTest, DescribesItselfInThreeLinesInAnyState) {
  EXPECT_EQ(describe(), 0);
  EXPECT_EQ(take_calls(), DESCRIPTION) << "before any start";

  start(7);
  activate();
  press();
  take_calls();
  EXPECT_EQ(describe(), 0);
  EXPECT_EQ(take_calls(), DESCRIPTION) << "started, active and armed";
  // send returns 1 when the module cancelled the line, so "m 1" being cancelled here shows the
  // press before describe() still arms.
  EXPECT_EQ(send("m 1"), 1) << "describing does not disarm";
}

// Each start reports its own identifier to both services, negative ones included; the 0 passed to
// modenable is what the module asks for when no settings file says otherwise.
TEST_F(EntryPointsTest, StartAsksForFolderThenEnablementWithTheNewIdentifier) {
  EXPECT_EQ(start(7), 0);
  EXPECT_EQ(take_calls(), (std::vector{modroot_call(7), modenable_call(7, 0)}));

  EXPECT_EQ(start(-42), 0);
  EXPECT_EQ(take_calls(), (std::vector{modroot_call(-42), modenable_call(-42, 0)}));
}

TEST_F(EntryPointsTest, EveryEntryPointAnswersZeroToAnythingButItsCommand) {
  struct Case {
    const char* name;
    int result;
  };
  WindowMessage press_message{0, 0x0201};
  std::string empty_word;
  // One empty word followed by a null; command(0, ...) reuses the same array with a count of zero.
  char* unknown_words[] = {empty_word.data(), nullptr};
  // A braced initializer list is evaluated in order, so the calls run top to bottom: start comes
  // first and stop comes last.
  const Case cases[] = {
      {"start", start(1)},
      {"activate", activate()},
      {"press", module.entry().on_wndproc(&press_message)},
      {"client 6", client(6)},
      {"client -1", client(-1)},
      {"world", module.entry().on_world()},
      {"unknown command", command(1, unknown_words)},
      {"no words", command(0, unknown_words)},
      {"deactivate", deactivate()},
      {"describe", describe()},
      {"event 5", event(5)},
      {"event 0x80000000", event(0x80000000u)},
      {"event 0xFFFFFFFF", event(0xFFFFFFFFu)},
      {"stop", stop()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.name;
}

// Codes sit at the edges of the signed and unsigned ranges; reload() gives each code a fresh load,
// so no earlier code's effect carries over.
TEST_F(EntryPointsTest, UnknownEventCodesChangeNothing) {
  for (unsigned code : {5u, 6u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFBu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    reload();
    activate();
    press();
    take_calls();
    EXPECT_EQ(event(code), 0);
    EXPECT_TRUE(take_calls().empty());
    // A first cancelled "m 3" proves the press still armed; pressing again and seeing another
    // cancel proves activation also survived.
    EXPECT_EQ(send("m 3"), 1) << "still armed";
    press();
    EXPECT_EQ(send("m 3"), 1) << "still active";
  }
}

TEST_F(EntryPointsTest, WorldAndInboundLinesNeverTouchTheState) {
  activate();
  press();
  module.entry().on_world();
  module.entry().on_inet();
  EXPECT_EQ(send("m 9"), 1);
  // The only host call is the cancellation, so neither on_world nor on_inet spoke or asked for
  // anything.
  EXPECT_TRUE(take_calls() == std::vector{cancelline_call()});
}

TEST_F(EntryPointsTest, EveryLoadStartsFromZero) {
  start(3);
  activate();
  press();
  command({"pnx-auto"});
  unload();
  reload();
  take_calls();

  // The previous load was started, active, armed and toggled; after reload none of that remains.
  EXPECT_EQ(send("m 1"), 0) << "a new load is not armed";
  press();
  EXPECT_EQ(send("m 1"), 0) << "a new load is not active";
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(take_calls().empty()) << "a stop before any start writes nowhere";
}

TEST_F(EntryPointsTest, NullRecordsFromTheHostAreSurvived) {
  EXPECT_EQ(module.entry().on_module(MODULE_START, nullptr), 0);
  // A null record on start reads as identifier 0.
  EXPECT_EQ(take_calls(), (std::vector{modroot_call(0), modenable_call(0, 0)}));
  activate();
  EXPECT_EQ(module.entry().on_wndproc(nullptr), 0);
  EXPECT_EQ(send("m 1"), 0) << "a missing message does not arm";
  EXPECT_EQ(command(1, nullptr), 0);
  char* null_word[] = {nullptr};
  EXPECT_EQ(command(1, null_word), 0);
  EXPECT_TRUE(take_calls().empty());
}

// One host session a case: actions separated by ';', and for each "send" whether
// the module cancelled the line.
struct FilterCase {
  // Becomes the test's name suffix through the generator below, so it must be unique and usable as
  // a gtest name.
  const char* name;
  const char* actions;
  // One entry per send or send-null action, in order: 1 for cancelled, 0 for passed.
  std::vector<int> cancellations;
};

// The row as the test listing (--gtest_list_tests) and a failure show it, beside its name.
void PrintTo(const FilterCase& row, std::ostream* out) {
  *out << '"' << row.actions << "\" (cancelled:";
  // The first value gets a space and later ones get ", ", so {1, 0} prints as "(cancelled: 1, 0)".
  for (std::size_t at = 0; at < row.cancellations.size(); ++at) {
    *out << (at == 0 ? " " : ", ") << row.cancellations[at];
  }
  *out << ')';
}

class ClickFilterTest : public ModuleTest, public ::testing::WithParamInterface<FilterCase> {
 protected:
  // Only leading spaces are stripped, so "send m 1 " keeps its trailing space. The argument is
  // everything after the first space: "send  m 1" gives " m 1" and "send " gives "". Without a
  // space, find gives npos and npos + 1 wraps to 0, making the argument the whole action.
  std::vector<int> play(const std::string& actions) {
    std::vector<int> result;
    std::istringstream stream(actions);
    for (std::string action; std::getline(stream, action, ';');) {
      action.erase(0, action.find_first_not_of(' '));
      std::string argument = action.substr(action.find(' ') + 1);
      // "send-null" does not start with "send ", so it falls through to its own branch below.
      if (action.starts_with("send ")) {
        result.push_back(send(argument.c_str()));
      } else if (action == "send-null") {
        result.push_back(send(nullptr));
      } else if (action.starts_with("message ")) {
        // Base 0 lets stoul take the "0x" prefix, as in "message 0x0202".
        message(static_cast<std::uint32_t>(std::stoul(argument, nullptr, 0)));
      } else if (action.starts_with("client ")) {
        // stoi keeps the sign of codes such as "client -6".
        client(std::stoi(argument));
      } else if (action.starts_with("event ")) {
        event(static_cast<unsigned>(std::stoul(argument, nullptr, 0)));
      } else if (action == "press") {
        press();
      } else if (action == "activate") {
        activate();
      } else if (action == "deactivate") {
        deactivate();
      } else if (action == "start") {
        start(1);
      } else if (action == "stop") {
        stop();
      } else if (action == "world") {
        module.entry().on_world();
      } else if (action == "inet") {
        module.entry().on_inet();
      } else {
        ADD_FAILURE() << "unknown action " << action;
      }
    }
    return result;
  }
};

// Besides the cancellations, each f2_cancelline the host recorded must have been made while
// on_onet was running.
TEST_P(ClickFilterTest, CancelsOnlyTheMovementLineRightAfterAnArmingPress) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(play(c.actions), c.cancellations) << c.actions;
  for (const HostCall& call : take_calls()) {
    if (call.service == HostCall::CANCELLINE) {
      EXPECT_TRUE(call.inside_onet) << "f2_cancelline outside on_onet";
    }
  }
}

// The length of each row's cancellations list matches its number of sends; for example,
// ComparisonIsExact has seven sends and seven zeros.
const FilterCase FILTER_CASES[] = {
    {"EachMovementLine",
     "activate; press; send m 1; press; send m 3; press; send m 7; press; send m 9",
     {1, 1, 1, 1}},
    {"OnlyTheFirstLineAfterAPress", "activate; press; send m 7; send m 7", {1, 0}},
    {"OtherLineDisarms", "activate; press; send m 2; send m 1", {0, 0}},
    {"ComparisonIsExact",
     "activate; press; send M 1; press; send m 1 ; press; send  m 1; press; send m  1; press; "
     "send m; press; send m 10; press; send ",
     {0, 0, 0, 0, 0, 0, 0}},
    {"SecondByteMustBeASpace",
     "activate; press; send mx1; press; send m_3; press; send m-7; press; send m\t9",
     {0, 0, 0, 0}},
    {"CapitalLineDisarms", "activate; press; send M 1; send m 1", {0, 0}},
    {"NullLineDisarms", "activate; press; send-null; send m 3", {0, 0}},
    {"InactivePressDoesNothing", "press; send m 1", {0}},
    {"UnarmedLinesPass", "activate; send m 1; send m 3", {0, 0}},
    {"DeactivationDoesNotDisarm", "activate; press; deactivate; send m 9", {1}},
    {"InactivePressDoesNotDisarm", "activate; press; deactivate; press; send m 1", {1}},
    {"ActivationIsNotCounted", "activate; activate; deactivate; press; send m 1", {0}},
    {"ReactivationArmsAgain", "activate; deactivate; activate; press; send m 1", {1}},
    {"ClientSixDisarms", "activate; press; client 6; send m 3", {0}},
    {"OtherClientCodesDoNot",
     "activate; press; client 5; client 7; client 0; client -6; send m 3",
     {1}},
    {"PressesAreNotCounted", "activate; press; press; send m 1; send m 3", {1, 0}},
    {"OnlyTheLeftButtonPressArms",
     "activate; message 0x0202; send m 1; message 0x0203; send m 1; message 0x0200; send m 1; "
     "message 0x0204; send m 1; message 0x10201; send m 1",
     {0, 0, 0, 0, 0}},
    {"OtherMessagesLeaveItArmed", "activate; press; message 0x0202; message 0x0200; send m 7", {1}},
    {"StartDisarms", "activate; press; start; send m 3", {0}},
    {"StartKeepsActivation", "activate; start; press; send m 3", {1}},
    {"StopKeepsArmedAndActive", "activate; press; stop; send m 3; press; send m 3", {1, 1}},
    {"OtherEntryPointsKeepItArmed", "activate; press; world; inet; event 5; send m 3", {1}},
};

// The generator names each instance after its row, for example
// Sessions/ClickFilterTest.NullLineDisarms/NullLineDisarms.
INSTANTIATE_TEST_SUITE_P(Sessions, ClickFilterTest, ::testing::ValuesIn(FILTER_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
