// Particle components: the effect name and the emitter they run (its slot and generation).
#include "core/components/particle_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"

#include <cstring>

namespace Lumbra::Core::Components::ParticleManager
{
namespace
{
// The particle family's storage and registration; the three field indices below are assigned once
// by init() and stay zero until it runs.
ComponentFamily family;
u32 effect_name_field = 0;
u32 emitter_field = 0;
u32 generation_field = 0;

namespace Effects = Particles::ParticleEffects;
namespace System = Particles::ParticleSystem;

// Rebuilds the emitter handle from two 16-bit fields, with the slot in the low half and the
// generation in the high half. For example, slot 5 with generation 2 gives 5 | 2 << 16 = 131077. A
// slot of no_emitter yields invalid_emitter, whatever the generation field holds.
u32 handle_of(Ref particle)
{
  const u16 slot = family_field<u16>(family, emitter_field, particle);
  if (slot == no_emitter)
    return System::invalid_emitter;
  return u32(slot) | (u32(family_field<u16>(family, generation_field, particle)) << 16);
}

// Splits a handle into its slot and generation, so handle_of returns the handle stored here.
// invalid_emitter is stored as the no_emitter slot, which handle_of checks first.
void keep_handle(Ref particle, u32 emitter)
{
  family_field<u16>(family, emitter_field, particle) =
      emitter == System::invalid_emitter ? no_emitter : u16(emitter & 0xFFFF);
  family_field<u16>(family, generation_field, particle) = u16(emitter >> 16);
}

// Shared by release_resources and on_destroy. Clearing the stored handle after stopping lets the
// next load_resources create a fresh emitter instead of seeing the stopped one.
void stop_emitter(Ref particle)
{
  if (!is_live(particle))
    return;
  System::stop_emitter(handle_of(particle));
  keep_handle(particle, System::invalid_emitter);
}

// Activation: an endless emitter of the named effect, following the entity's node. An unknown
// effect emits nothing.
void load_resources(const Ref* particles, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    // Dead components and those whose emitter still runs are skipped, so loading twice never
    // creates a second emitter for one component.
    if (!is_live(particles[i]) || System::is_emitter_live(handle_of(particles[i])))
      continue;
    const Ref effect = Effects::find(family_field<Name>(family, effect_name_field, particles[i]));
    if (!effect.valid())
      continue;
    // The emitter starts at the node's world position, or at the origin when the entity has no
    // live node.
    const Ref node = EntityManager::get_node(family_entity_of(family, particles[i]));
    const glm::vec3 position =
        NodeManager::is_live(node) ? NodeManager::get_world_position(node) : glm::vec3(0.0f);
    const u32 emitter = System::create_emitter(effect, position, 0.0f, false);
    System::attach_emitter(emitter, node);
    keep_handle(particles[i], emitter);
  }
}

// Deactivation: the emitter stops; its particles finish their lives.
void release_resources(const Ref* particles, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    stop_emitter(particles[i]);
}

// A new effect name re-initialises a running emitter from that effect; an unknown one stops it.
void effect_changed(Ref particle)
{
  // Only a running emitter is touched. When none runs, the new name takes effect at the next
  // load_resources, which reads the name field afresh.
  const u32 emitter = handle_of(particle);
  if (!System::is_emitter_live(emitter))
    return;
  const Ref effect = Effects::find(family_field<Name>(family, effect_name_field, particle));
  if (effect.valid())
    System::init_emitter_from_effect(emitter, effect);
  else
    stop_emitter(particle);
}
} // namespace

void init()
{
  // When begin_family returns false, no fields are added and the family is not registered.
  if (!begin_family(family, "Particle", TypeIds::particle, "Initializing Particle Component Manager..."))
    return;
  effect_name_field = add_field(family.storage, "particleEffectName", "name", Name());
  // New components start with the no_emitter slot, so handle_of reports invalid_emitter until
  // resources are loaded.
  emitter_field = add_internal_field(family.storage, no_emitter);
  generation_field = add_internal_field(family.storage, u16(0));
  // Destroying a component stops its emitter through the same path that releasing resources uses.
  family.on_destroy = &stop_emitter;
  // The generic operations are kept and only the two resource hooks are replaced, so activation
  // creates emitters and deactivation stops them.
  ComponentOperations operations = family_operations<family>();
  operations.load_resources = &load_resources;
  operations.release_resources = &release_resources;
  register_family(family, operations, family_serializer<family>());
}

void shutdown()
{
  shutdown_family(family);
}

Ref create(Ref entity)
{
  return family_create(family, entity);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref particle)
{
  return family_live(family, particle);
}
u32 get_num_active()
{
  return family_count(family);
}

Name get_particle_effect_name(Ref particle)
{
  // A non-live handle reads as the empty name without touching storage.
  return is_live(particle) ? family_field<Name>(family, effect_name_field, particle) : Name();
}
void set_particle_effect_name(Ref particle, Name effect)
{
  if (!is_live(particle))
    return;
  family_field<Name>(family, effect_name_field, particle) = effect;
  // The name is stored first, because effect_changed reads it back from the field.
  effect_changed(particle);
}
u16 get_emitter(Ref particle)
{
  return is_live(particle) ? family_field<u16>(family, emitter_field, particle) : no_emitter;
}
u32 get_emitter_handle(Ref particle)
{
  return is_live(particle) ? handle_of(particle) : Particles::ParticleSystem::invalid_emitter;
}

Variant get_property(Ref particle, const char* name)
{
  return family_get_property(family, particle, name);
}
bool set_property(Ref particle, const char* name, const Variant& value)
{
  if (!family_set_property(family, particle, name, value))
    return false;
  // The generic setter has already checked the type and stored the value. name is tested for null
  // before strcmp, and only the effect name has a side effect.
  if (name && std::strcmp(name, "particleEffectName") == 0)
    effect_changed(particle);
  return true;
}
} // namespace Lumbra::Core::Components::ParticleManager
