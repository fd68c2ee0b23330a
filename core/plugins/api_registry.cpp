// The interface registry. Lookups walk the entry list linearly: a few dozen names, searched at
// load time and once per frame for each user interface.
#include "core/plugins/api_registry.h"

#include "core/log.h"
#include "core/platform/platform.h"
#include "core/plugins/engine_apis.h"

#include <algorithm>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
struct Registration
{
  void* api;
  u32 owner;
};

struct Entry
{
  Name name;
  Array<Registration> registrations; // registration order; a pointer may repeat
};

struct State
{
  Array<Entry> entries; // entries stay once created, even when emptied
  u32 owner = 0;
  bool initialized = false;
} state;

Entry* find_entry(Name name)
{
  for (Entry& entry : state.entries)
    if (entry.name == name)
      return &entry;
  return nullptr;
}

lb_api_manager_i api_manager_table = {&register_api, &unregister_api, &get_api, &get_next_api};
} // namespace

void init()
{
  if (state.initialized)
    return;
  state.initialized = true;
  const u32 previous = set_owner(0);
  register_api("lb_api_manager_i", &api_manager_table);
  register_engine_apis();
  set_owner(previous);
}

void register_api(const char* name, void* api)
{
  const Name key(name);
  if (!key.valid() || !api)
  {
    LB_WARNING("An interface needs a name and a table to be registered; ignoring it.");
    return;
  }
  Entry* entry = find_entry(key);
  if (!entry)
  {
    state.entries.push_back(Entry{key, {}});
    entry = &state.entries.back();
  }
  entry->registrations.push_back({api, state.owner});
}

void unregister_api(void* api)
{
  for (Entry& entry : state.entries)
    std::erase_if(entry.registrations,
                  [&](const Registration& registration) { return registration.api == api; });
}

void* get_api(const char* name)
{
  const Entry* entry = find_entry(Name(hash_name(name)));
  return entry && !entry->registrations.empty() ? entry->registrations.front().api : nullptr;
}

// A pointer listed twice would otherwise lead back to its own second copy forever; the walk
// continues after its last occurrence instead.
void* get_next_api(void* api)
{
  if (!api)
    return nullptr;
  for (const Entry& entry : state.entries)
  {
    const auto& list = entry.registrations;
    auto last = std::find_if(list.rbegin(), list.rend(),
                             [&](const Registration& registration) { return registration.api == api; });
    if (last == list.rend())
      continue;
    const size_t next = static_cast<size_t>(list.rend() - last);
    return next < list.size() ? list[next].api : nullptr;
  }
  return nullptr;
}

lb_api_manager_i* get_api_manager()
{
  return &api_manager_table;
}

u32 set_owner(u32 owner)
{
  const u32 previous = state.owner;
  state.owner = owner;
  return previous;
}

void find_leftovers(u32 owner, void* library, Array<Leftover>& leftovers)
{
  leftovers.clear();
  for (const Entry& entry : state.entries)
    for (const Registration& registration : entry.registrations)
    {
      const bool ours = (owner != 0 && registration.owner == owner) ||
                        Platform::library_contains(library, registration.api);
      const bool listed =
          std::any_of(leftovers.begin(), leftovers.end(),
                      [&](const Leftover& leftover) { return leftover.api == registration.api; });
      if (ours && !listed)
        leftovers.push_back({entry.name, registration.api});
    }
}
} // namespace Lumbra::Core::ApiRegistry
