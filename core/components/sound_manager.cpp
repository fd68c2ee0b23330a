// Sound components: the effect name and the voice handle.
#include "core/components/sound_manager.h"

#include "core/components/component_family.h"

namespace Lumbra::Core::Components::SoundManager
{
namespace
{
ComponentFamily family;
u32 effect_name_field = 0;
u32 voice_field = 0;
} // namespace

void init()
{
  if (!begin_family(family, "Sound", TypeIds::sound, "Initializing Sound Component Manager..."))
    return;
  effect_name_field = add_field(family.storage, "effectName", "name", Name());
  voice_field = add_internal_field(family.storage, no_voice);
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
bool is_live(Ref sound)
{
  return family_live(family, sound);
}
u32 get_num_active()
{
  return family_count(family);
}

Name get_effect_name(Ref sound)
{
  return is_live(sound) ? family_field<Name>(family, effect_name_field, sound) : Name();
}
void set_effect_name(Ref sound, Name effect)
{
  if (is_live(sound))
    family_field<Name>(family, effect_name_field, sound) = effect;
}
u64 get_voice(Ref sound)
{
  return is_live(sound) ? family_field<u64>(family, voice_field, sound) : no_voice;
}

Variant get_property(Ref sound, const char* name)
{
  return family_get_property(family, sound, name);
}
bool set_property(Ref sound, const char* name, const Variant& value)
{
  return family_set_property(family, sound, name, value);
}
} // namespace Lumbra::Core::Components::SoundManager
