// Despawn components ("Despawn"): a lifetime for the entity that carries one. While the game is
// played the elapsed time grows; once the component's conditions hold, the entity goes with its
// descendants, at most 32 a frame.
#pragma once
#include "core/components/variant.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::DespawnManager
{
// `flags` bits.
namespace Flags
{
constexpr u8 timed = 1u << 0;       // despawn once the elapsed time reaches `time`
constexpr u8 out_of_view = 1u << 1; // despawn only while the entity is not visible in the main view
} // namespace Flags

constexpr float default_time = 10.0f;
constexpr u32 max_despawns_per_frame = 32;

// Logs "Initializing Despawn Component Manager..." and registers "Despawn".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref despawn);
u32 get_num_active();

float get_time(Ref despawn);
void set_time(Ref despawn, float seconds);
u8 get_flags(Ref despawn);
void set_flags(Ref despawn, u8 flags);
float get_elapsed(Ref despawn);

// Reflected names: "time", "flags".
Variant get_property(Ref despawn, const char* name);
bool set_property(Ref despawn, const char* name, const Variant& value);

// Play mode's step: advances every component and destroys the entities that are due, up to
// max_despawns_per_frame; the rest stay due and go in later frames. A component with neither flag
// ends its entity on the first update.
void update_despawns(float dt);
} // namespace Lumbra::Core::Components::DespawnManager
