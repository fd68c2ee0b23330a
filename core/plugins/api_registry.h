// The registry of plugin interfaces: named lists of table pointers in registration order, the
// engine's own tables registered at start-up, and the attribution of each registration to the
// plugin that made it, so that what an unloaded plugin left behind can be removed.
#pragma once
#include "api/lumbra_api.h"
#include "core/memory.h"
#include "core/name.h"

namespace Lumbra::Core::ApiRegistry
{
// Registers the engine's tables in their fixed order; a second call does nothing.
void init();

// The operations of lb_api_manager_i.
void register_api(const char* name, void* api);
void unregister_api(void* api);
void* get_api(const char* name);
void* get_next_api(void* api);
lb_api_manager_i* get_api_manager(); // the engine's table, also registered as "lb_api_manager_i"

// Registrations made from now on are attributed to `owner` (a plugin's id; 0 is the engine).
// Returns the previous owner so that calls can nest.
u32 set_owner(u32 owner);

struct Leftover
{
  Name name;
  void* api;
};
// The registrations of `owner`, plus those whose pointer lies in `library` (a plugin may register
// from any callback, not only while it loads); each pointer once, in registration order.
void find_leftovers(u32 owner, void* library, Array<Leftover>& leftovers);

// Calls `call(api)` for every pointer registered under `name`, in registration order, following
// get_api and get_next_api as a plugin would.
template <typename Table, typename Call> void for_each(const char* name, const Call& call)
{
  for (void* api = get_api(name); api; api = get_next_api(api))
    call(*static_cast<const Table*>(api));
}
} // namespace Lumbra::Core::ApiRegistry
