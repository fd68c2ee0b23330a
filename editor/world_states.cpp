// The editor's numbered world states in its user folder.
#include "editor/world_states.h"

#include "core/components/world.h"
#include "core/log.h"
#include "core/settings.h"

#include <cstdio>

namespace Lumbra::Editor::WorldStates
{
namespace
{
// The only state: how many world states are stored, so the newest is always number count.
struct State
{
  u32 count = 0;
} state;
} // namespace

std::string file_of(u32 n)
{
  char name[64];
  // For n = 3 this gives "default_3"; 64 characters hold any u32.
  std::snprintf(name, sizeof(name), "default_%u", n);
  return Core::get_user_folder("editor") + name + ".world_state" + ".json";
}

u32 count()
{
  return state.count;
}

bool store()
{
  const u32 next = state.count + 1;
  if (!Core::Components::World::save_world_state(file_of(next)))
    return false;
  // Raised only after the save succeeded, so a failed save leaves the next store reusing the same
  // number.
  state.count = next;
  LB_INFO("World state #%u saved...", next);
  return true;
}

bool restore()
{
  if (state.count == 0)
  {
    LB_WARNING("There is no stored world state to restore.");
    return false;
  }
  const u32 n = state.count;
  const std::string file = file_of(n);
  if (!Core::Components::World::load_world_state(file))
    return false;
  state.count = n - 1;
  // The restored state's file goes only after a successful load; its removal result is not
  // checked.
  Core::Components::World::remove_world_state(file);
  LB_INFO("World state #%u restored...", n);
  return true;
}

void reset()
{
  state.count = 0;
}
} // namespace Lumbra::Editor::WorldStates
