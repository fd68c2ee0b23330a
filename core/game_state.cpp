// The game-state registry and stack.
#include "core/game_state.h"

#include "core/memory.h"

namespace Lumbra::Core
{
namespace
{
// The stack holds only names. Every operation finds the callbacks again with a linear search over
// registered, so registering or clearing takes effect on the next call.
struct State
{
  Array<GameState> registered;
  Array<Name> stack;
} state;

// A name that was never registered is an inert state: every callback null.
GameState find(Name name)
{
  for (const GameState& registered : state.registered)
  {
    if (registered.name == name)
      return registered;
  }
  return GameState{name};
}

Name top()
{
  // An empty stack yields a default Name, which every caller tests with valid() before finding its
  // record.
  return state.stack.empty() ? Name() : state.stack.back();
}
} // namespace

void register_game_state(const GameState& record)
{
  state.registered.push_back(record);
}

void set_game_state(Name next, u32 argument)
{
  // Re-setting the current state is a no-op: neither leave nor enter runs.
  if (top() == next)
    return;
  if (top().valid())
  {
    const GameState current = find(top());
    if (current.leave)
      current.leave(argument);
    // The top is popped only after its leave callback. When `next` is no name, set_game_state
    // therefore just leaves and pops, shortening the stack by one.
    state.stack.pop_back();
  }
  if (next.valid())
  {
    const GameState entered = find(next);
    if (entered.enter)
      entered.enter(argument);
    state.stack.push_back(next);
  }
}

void push_game_state(Name next, u32 argument)
{
  if (top() == next)
    return;
  // The previous top is left but stays on the stack beneath the new state.
  leave_current_game_state(argument);
  if (next.valid())
  {
    const GameState entered = find(next);
    if (entered.enter)
      entered.enter(argument);
    state.stack.push_back(next);
  }
}

Name get_game_state()
{
  return top();
}

void leave_current_game_state(u32 argument)
{
  if (!top().valid())
    return;
  const GameState current = find(top());
  if (current.leave)
    current.leave(argument);
}

void enter_current_game_state(u32 argument)
{
  if (!top().valid())
    return;
  const GameState current = find(top());
  if (current.enter)
    current.enter(argument);
}

void update_game_state(float dt, bool late)
{
  if (!top().valid())
    return;
  const GameState current = find(top());
  // Each state updates in exactly one of the two passes, early or late, depending on its flag.
  const bool wants_late = (current.flags & GameStateFlags::late_update) != 0;
  if (current.update && wants_late == late)
    current.update(dt);
}

void clear_game_states()
{
  // No leave callback runs for the states still on the stack.
  state.registered.clear();
  state.stack.clear();
}
} // namespace Lumbra::Core
