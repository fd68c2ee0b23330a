// Game states (registered records of enter/leave/update callbacks) and the stack whose top is
// the current state. Main thread only.
#pragma once
#include "core/name.h"

namespace Lumbra::Core
{
namespace GameStateFlags
{
constexpr u32 late_update = 1u << 0; // update runs after the application's tick hook
}

struct GameState
{
  Name name;
  u32 flags = 0;
  void (*enter)(u32 argument) = nullptr;
  void (*leave)(u32 argument) = nullptr;
  void (*update)(float dt) = nullptr;
};

// Appends the record; no duplicate check (the first record of a name is the one found).
void register_game_state(const GameState& state);
// Leaves and pops the top (if any), then enters and pushes `state` (if non-zero). Nothing happens
// when `state` is already the top.
void set_game_state(Name state, u32 argument);
// Leaves the top without popping it, then enters and pushes `state` (if non-zero). Nothing happens
// when `state` is already the top.
void push_game_state(Name state, u32 argument);
Name get_game_state(); // the top, or no name for an empty stack
void leave_current_game_state(u32 argument);
void enter_current_game_state(u32 argument);
// Updates the top when its late-update flag equals `late`.
void update_game_state(float dt, bool late);

// Forgets every registered state and empties the stack.
void clear_game_states();
} // namespace Lumbra::Core
