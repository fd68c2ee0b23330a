// Sound components: the effect name and the voice handle.
#include "core/components/sound_manager.h"

#include "core/audio/mixer.h"
#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"

namespace Lumbra::Core::Components::SoundManager
{
namespace
{
// Holds the storage of the "Sound" components; init fills it and records the field indices below.
ComponentFamily family;
// Index of the effect name field, as returned by add_field; stays 0 until init runs.
u32 effect_name_field = 0;
u32 voice_field = 0;

// Activation: each sound with an effect plays it (created, then started).
void load_resources(const Ref* sounds, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    // Refs that are no longer live are skipped rather than read.
    if (!is_live(sounds[i]))
      continue;
    u64& voice = family_field<u64>(family, voice_field, sounds[i]);
    const Name effect = family_field<Name>(family, effect_name_field, sounds[i]);
    // A sound that already holds a voice keeps it, so loading resources twice never starts a
    // second voice. A sound without a valid effect name plays nothing.
    if (voice != no_voice || !effect.valid())
      continue;
    // The mixer first creates the instance from the effect, then start_instance makes it audible.
    voice = Audio::Mixer::play_effect(effect);
    Audio::Mixer::start_instance(voice);
  }
}

// Shared by release_resources and the family's on_destroy hook. Resetting to no_voice lets a later
// load_resources start the sound again.
void stop_voice(Ref sound)
{
  if (!is_live(sound))
    return;
  u64& voice = family_field<u64>(family, voice_field, sound);
  Audio::Mixer::stop_instance(voice);
  voice = no_voice;
}

// Deactivation: a live voice stops.
void release_resources(const Ref* sounds, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    stop_voice(sounds[i]);
}
} // namespace

void init()
{
  if (!begin_family(family, "Sound", TypeIds::sound, "Initializing Sound Component Manager..."))
    return;
  effect_name_field = add_field(family.storage, "effectName", "name", Name());
  // The voice is an internal field, so it has no reflected name and no property access; each new
  // component starts with no_voice.
  voice_field = add_internal_field(family.storage, no_voice);
  // Destroying a component stops its voice as well as releasing resources.
  family.on_destroy = &stop_voice;
  // Starts from the family's default operations and replaces only the resource hooks.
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
  // Returns no_voice both for a dead component and for a live one that is not playing.
  return is_live(sound) ? family_field<u64>(family, voice_field, sound) : no_voice;
}

void update_voice_positions()
{
  // Walks the dense positions from 0 up to the current count of active components.
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref sound = family_component_at(family, i);
    const u64 voice = family_field<u64>(family, voice_field, sound);
    const Ref node = EntityManager::get_node(family_entity_of(family, sound));
    // Skips components without a voice and entities whose node ref is invalid.
    if (voice != no_voice && node.valid())
      Audio::Mixer::set_instance_position(voice, NodeManager::get_world_position(node));
  }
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
