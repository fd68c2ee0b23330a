// Post-effect volume components: the stored volumes and their blend weights.
#include "core/components/post_effect_volume_manager.h"

#include "core/components/component_family.h"

namespace Lumbra::Core::Components::PostEffectVolumeManager
{
namespace
{
// Indices of the volume's fields within family.storage, filled in by init().
struct Fields
{
  u32 post_effect = 0;
  u32 radius = 0;
  u32 blend_range = 0;
  u32 priority = 0;
  u32 blend_weight = 0;
};

ComponentFamily family;
Fields field;
} // namespace

void init()
{
  if (!begin_family(family, "PostEffectVolume", TypeIds::post_effect_volume,
                    "Initializing PostEffectVolume Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  // A new volume references no effect: an empty name with an invalid cached handle. The field is
  // added through the explicit size-and-default form because its value is a struct.
  const ResourceReference none{Name(), invalid_ref};
  field.post_effect =
      add_field(storage, Name("postEffectName"), ValueTypes::resource_reference(), sizeof(none), &none);
  field.radius = add_field(storage, "radius", "float", default_radius);
  field.blend_range = add_field(storage, "blendRange", "float", default_blend_range);
  field.priority = add_field(storage, "priority", "float", 0.0f);
  // The blend weight is kept out of the reflected names. It starts at 1, so a volume counts fully
  // until post-processing writes a weight.
  field.blend_weight = add_internal_field(storage, 1.0f);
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
bool is_live(Ref volume)
{
  return family_live(family, volume);
}
u32 get_num_active()
{
  return family_count(family);
}
Ref get_component_at(u32 position)
{
  return family_component_at(family, position);
}
Ref get_entity(Ref volume)
{
  return family_entity_of(family, volume);
}

Name get_post_effect_name(Ref volume)
{
  // For a handle that is not live, each getter returns the default a new volume gets, except the
  // blend weight, which reads 0.
  return is_live(volume) ? family_field<ResourceReference>(family, field.post_effect, volume).name : Name();
}
float get_radius(Ref volume)
{
  return is_live(volume) ? family_field<float>(family, field.radius, volume) : default_radius;
}
float get_blend_range(Ref volume)
{
  return is_live(volume) ? family_field<float>(family, field.blend_range, volume) : default_blend_range;
}
float get_priority(Ref volume)
{
  return is_live(volume) ? family_field<float>(family, field.priority, volume) : 0.0f;
}
float get_blend_weight(Ref volume)
{
  return is_live(volume) ? family_field<float>(family, field.blend_weight, volume) : 0.0f;
}
void set_blend_weight(Ref volume, float weight)
{
  // Writes to dead volumes are dropped without a warning.
  if (is_live(volume))
    family_field<float>(family, field.blend_weight, volume) = weight;
}

Variant get_property(Ref volume, const char* name)
{
  return family_get_property(family, volume, name);
}
bool set_property(Ref volume, const char* name, const Variant& value)
{
  // Setting "postEffectName" replaces the name and resets the cached handle in the generic setter.
  // The other reflected names take float variants.
  return family_set_property(family, volume, name, value);
}
} // namespace Lumbra::Core::Components::PostEffectVolumeManager
