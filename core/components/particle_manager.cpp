// Particle components: the effect name and the emitter handle.
#include "core/components/particle_manager.h"

#include "core/components/component_family.h"

namespace Lumbra::Core::Components::ParticleManager
{
namespace
{
ComponentFamily family;
u32 effect_name_field = 0;
u32 emitter_field = 0;
} // namespace

void init()
{
  if (!begin_family(family, "Particle", TypeIds::particle, "Initializing Particle Component Manager..."))
    return;
  effect_name_field = add_field(family.storage, "particleEffectName", "name", Name());
  emitter_field = add_internal_field(family.storage, no_emitter);
  register_family(family, family_operations<family>(), family_serializer<family>());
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
  return is_live(particle) ? family_field<Name>(family, effect_name_field, particle) : Name();
}
void set_particle_effect_name(Ref particle, Name effect)
{
  if (is_live(particle))
    family_field<Name>(family, effect_name_field, particle) = effect;
}
u16 get_emitter(Ref particle)
{
  return is_live(particle) ? family_field<u16>(family, emitter_field, particle) : no_emitter;
}

Variant get_property(Ref particle, const char* name)
{
  return family_get_property(family, particle, name);
}
bool set_property(Ref particle, const char* name, const Variant& value)
{
  return family_set_property(family, particle, name, value);
}
} // namespace Lumbra::Core::Components::ParticleManager
