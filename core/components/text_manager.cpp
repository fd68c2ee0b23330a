// Text components: the stored label of each entity.
#include "core/components/text_manager.h"

#include "core/components/component_family.h"

namespace Lumbra::Core::Components::TextManager
{
namespace
{
// Field indices into family.storage, one for each Label member; init fills them in the order it
// calls add_field.
struct Fields
{
  u32 text = 0;
  u32 size = 0;
  u32 outline_width = 0;
  u32 wrap_width = 0;
  u32 margin = 0;
  u32 color = 0;
  u32 outline_color = 0;
  u32 background_color = 0;
  u32 flags = 0;
};

ComponentFamily family;
// Indices stay 0 until init has run.
Fields field;
} // namespace

void init()
{
  if (!begin_family(family, "Text", TypeIds::text, "Initializing Text Component Manager..."))
    return;
  // A default-constructed Label supplies the defaults, so stored defaults match Label's
  // initialisers: size 22, outline width 1, margin 10, white text, black outline.
  const Label defaults;
  ComponentStorage& storage = family.storage;
  // Unlike Label's empty Name, a new component's text defaults to "Text Component".
  field.text = add_field(storage, "text", "name", Name("Text Component"));
  field.size = add_field(storage, "size", "float", defaults.size);
  field.outline_width = add_field(storage, "outlineWidth", "float", defaults.outline_width);
  field.wrap_width = add_field(storage, "wrapWidth", "float", defaults.wrap_width);
  field.margin = add_field(storage, "margin", "float", defaults.margin);
  field.color = add_field(storage, "color", "vec4", defaults.color);
  field.outline_color = add_field(storage, "outlineColor", "vec4", defaults.outline_color);
  field.background_color = add_field(storage, "backgroundColor", "vec4", defaults.background_color);
  field.flags = add_field(storage, "flags", "uint", defaults.flags);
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
bool is_live(Ref text)
{
  return family_live(family, text);
}
u32 get_num_active()
{
  return family_count(family);
}
// `position` is a dense position, from 0 to get_num_active() - 1.
Ref get_component_at(u32 position)
{
  return family_component_at(family, position);
}
Ref get_entity(Ref text)
{
  return family_entity_of(family, text);
}

// A dead component yields a default Label with empty text, not the "Text Component" text a new
// component gets.
Label get_label(Ref text)
{
  Label label;
  if (!is_live(text))
    return label;
  // Each member is read from its own field index; a new Label member needs both a field in init
  // and a line here.
  label.text = family_field<Name>(family, field.text, text);
  label.size = family_field<float>(family, field.size, text);
  label.outline_width = family_field<float>(family, field.outline_width, text);
  label.wrap_width = family_field<float>(family, field.wrap_width, text);
  label.margin = family_field<float>(family, field.margin, text);
  label.color = family_field<glm::vec4>(family, field.color, text);
  label.outline_color = family_field<glm::vec4>(family, field.outline_color, text);
  label.background_color = family_field<glm::vec4>(family, field.background_color, text);
  label.flags = family_field<u8>(family, field.flags, text);
  return label;
}

Variant get_property(Ref text, const char* name)
{
  return family_get_property(family, text, name);
}
bool set_property(Ref text, const char* name, const Variant& value)
{
  return family_set_property(family, text, name, value);
}
} // namespace Lumbra::Core::Components::TextManager
