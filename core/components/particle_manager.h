// Particle components ("Particle"): the particle effect an entity emits, and the emitter that
// emits it. The emitter belongs to the particle system, which creates it when the resources load.
#pragma once
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::ParticleManager
{
constexpr u16 no_emitter = 0xFFFF;

// Logs "Initializing Particle Component Manager..." and registers "Particle".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref particle);
u32 get_num_active();

Name get_particle_effect_name(Ref particle);
void set_particle_effect_name(Ref particle, Name effect);
u16 get_emitter(Ref particle); // no_emitter while nothing emits

// Reflected name: "particleEffectName".
Variant get_property(Ref particle, const char* name);
bool set_property(Ref particle, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::ParticleManager
