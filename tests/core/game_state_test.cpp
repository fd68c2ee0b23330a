// The game-state stack: transitions, callbacks and their order.
#include "core/game_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// Every callback appends "enter<Id>:<argument>", "leave<Id>:<argument>" or "update<Id>". Tests
// compare the whole log to check both the calls and their order.
std::vector<std::string> calls;

// Each Id instantiates a distinct function, so the states registered as "A" (1) and "B" (2) log
// separately into the same vector.
template <int Id> void enter(u32 argument)
{
  calls.push_back("enter" + std::to_string(Id) + ":" + std::to_string(argument));
}
template <int Id> void leave(u32 argument)
{
  calls.push_back("leave" + std::to_string(Id) + ":" + std::to_string(argument));
}
template <int Id> void update(float)
{
  calls.push_back("update" + std::to_string(Id));
}

class GameStateStack : public testing::Test
{
protected:
  void SetUp() override
  {
    // Clearing before registering means each test starts with only "A" and "B" and an empty stack.
    clear_game_states();
    calls.clear();
    register_game_state({Name("A"), 0, &enter<1>, &leave<1>, &update<1>});
    // Only "B" has late_update. UpdateRunsOnlyInItsPhase shows "A" updating on
    // update_game_state(…, false) and "B" on true.
    register_game_state({Name("B"), GameStateFlags::late_update, &enter<2>, &leave<2>, &update<2>});
  }
  void TearDown() override { clear_game_states(); }
};

TEST_F(GameStateStack, SetLeavesPopsEntersPushes)
{
  set_game_state(Name("A"), 1);
  set_game_state(Name("B"), 2);
  EXPECT_EQ(get_game_state(), Name("B"));
  // The old top is left with the new state's argument: "leave1:2" carries B's 2.
  EXPECT_EQ(calls, (std::vector<std::string>{"enter1:1", "leave1:2", "enter2:2"}));

  calls.clear();
  set_game_state(Name(), 3); // leaves and pops the top, stack now empty
  EXPECT_EQ(calls, (std::vector<std::string>{"leave2:3"}));
  EXPECT_FALSE(get_game_state().valid());
}

TEST_F(GameStateStack, SettingTheTopAgainCallsNothing)
{
  set_game_state(Name("A"), 0);
  calls.clear();
  set_game_state(Name("A"), 0);
  // Neither setting nor pushing the name already on top calls leave or enter.
  push_game_state(Name("A"), 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(GameStateStack, PushKeepsTheStateBelow)
{
  set_game_state(Name("A"), 0);
  push_game_state(Name("B"), 5);
  // Push still calls A's leave, with the pushed argument, though A stays below.
  EXPECT_EQ(calls, (std::vector<std::string>{"enter1:0", "leave1:5", "enter2:5"}));
  calls.clear();
  set_game_state(Name(), 6); // pops "B": "A" is on top again
  EXPECT_EQ(get_game_state(), Name("A"));
  // Popping back to "A" calls B's leave only; "A" is not entered again.
  EXPECT_EQ(calls, (std::vector<std::string>{"leave2:6"}));
}

TEST_F(GameStateStack, UnregisteredNamesAreInert)
{
  set_game_state(Name("NeverRegistered"), 0);
  // An unregistered name is still placed on the stack. Updating it and leaving it call nothing.
  EXPECT_EQ(get_game_state(), Name("NeverRegistered"));
  update_game_state(0.1f, false);
  update_game_state(0.1f, true);
  set_game_state(Name("A"), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"enter1:0"}));
}

TEST_F(GameStateStack, UpdateRunsOnlyInItsPhase)
{
  update_game_state(0.1f, false); // empty stack: nothing runs
  set_game_state(Name("A"), 0);
  update_game_state(0.1f, true);
  update_game_state(0.1f, false);
  set_game_state(Name("B"), 0);
  update_game_state(0.1f, false);
  update_game_state(0.1f, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"enter1:0", "update1", "leave1:0", "enter2:0", "update2"}));
}

TEST_F(GameStateStack, LeaveAndEnterCurrentKeepTheStack)
{
  // Leave and enter call the top state's callbacks without changing the stack.
  leave_current_game_state(0); // empty stack: nothing to call
  set_game_state(Name("A"), 0);
  leave_current_game_state(7);
  enter_current_game_state(8);
  EXPECT_EQ(get_game_state(), Name("A"));
  EXPECT_EQ(calls, (std::vector<std::string>{"enter1:0", "leave1:7", "enter1:8"}));
}
} // namespace
} // namespace Lumbra::Core
