// Particle components ("Particle"): the particle effect an entity emits, and the emitter that
// emits it. The emitter belongs to the particle system: loading the component's resources creates
// an endless emitter of the named effect that follows the entity's node, releasing them (or
// destroying the component) stops it, and a new effect name re-initialises it.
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
u16 get_emitter(Ref particle);        // the emitter's slot; no_emitter while nothing emits
u32 get_emitter_handle(Ref particle); // slot | generation << 16; invalid_emitter while nothing emits

// Reflected name: "particleEffectName".
Variant get_property(Ref particle, const char* name);
bool set_property(Ref particle, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::ParticleManager
