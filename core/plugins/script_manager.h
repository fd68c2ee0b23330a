// Script components ("Script"): a script name, an update interval and a slot of plugin data on an
// entity. The engine runs no script itself: it hands the components to the first plugin that
// implements "lb_user_script_i", one by one when they are activated or deactivated and as one
// batch when play mode begins, ticks and ends. The arrays a callback receives stay put for the
// whole call: what the plugin creates or destroys meanwhile takes effect after it returns.
#pragma once
#include "core/components/variant.h"
#include "core/ref.h"

namespace Lumbra::Core::ScriptManager
{
constexpr u32 default_update_interval = 100;

// Logs "Initializing Script Component Manager..." and registers "Script".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref script);
u32 get_num_active();
Ref get_component_at(u32 index);
Ref get_entity(Ref script);

Name get_script_name(Ref script);
void set_script_name(Ref script, Name name);
u32 get_update_interval(Ref script);
void set_update_interval(Ref script, u32 interval);
u64 get_user_data(Ref script);

// Reflected names: "scriptName" (a name), "updateInterval" (a uint).
Variant get_property(Ref script, const char* name);
bool set_property(Ref script, const char* name, const Variant& value);

// The "Main" game state's hooks: slot 4 when it is entered, slot 3 every update, slot 5 when it
// is left, each with one batch over every script component.
void activate_all();
void tick(float dt);
void deactivate_all();
} // namespace Lumbra::Core::ScriptManager
