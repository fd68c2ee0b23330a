// Sound components ("Sound"): the sound effect an entity plays, and the voice that plays it. The
// voice belongs to the mixer: loading the component's resources plays and starts it, releasing
// them (or destroying the component) stops it.
#pragma once
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::SoundManager
{
constexpr u64 no_voice = ~0ull;

// Logs "Initializing Sound Component Manager..." and registers "Sound".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref sound);
u32 get_num_active();

Name get_effect_name(Ref sound);
void set_effect_name(Ref sound, Name effect);
u64 get_voice(Ref sound); // no_voice while nothing plays
// Once a frame: each live voice follows its node's world position.
void update_voice_positions();

// Reflected name: "effectName".
Variant get_property(Ref sound, const char* name);
bool set_property(Ref sound, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::SoundManager
