// The entity inspector: every property of every component of the primary selected entity, one
// collapsing category per component (its type's icon and display name), each a two-column table
// of labels and widgets filtered by the property filter (case-insensitive). The list of
// components and properties is cached: rebuilt when the selection changes, when the entity goes,
// and by "Refresh cached property data.". Edits go back through the component type's property
// access, refresh the component and enter the undo history. Main thread, in an editor frame.
#pragma once

#include "core/name.h"
#include "core/ref.h"

#include <string>
#include <vector>

namespace Lumbra::Editor::EntityInspector
{
struct CachedProperty
{
  Core::Name name;
  std::string type_name; // "float", "vec3", "rotation", ...
};
struct CachedComponent
{
  Core::Name type;
  std::vector<CachedProperty> properties; // serialised properties, in the type's order
};

// The window "<icon> Entity Inspector [<entity name>]###entity_inspector"; `open` is its close box.
void draw_entity_inspector(bool* open);

// The entity the cache was built for (invalid when none) and its components.
Core::Ref cached_entity();
const std::vector<CachedComponent>& cached_components();
// Builds the cache for the primary selected entity now.
void refresh_cache();

void set_filter(const char* text);
// Whether a row labelled `label` is shown under `filter`: an empty filter shows every row, else the
// label must contain the filter text, letters compared without case.
bool filter_matches(const std::string& label, const char* filter);
// The type name the inspector shows for a value type: "vec3", "ivec2", "uvec4" ("%s%u"),
// "rotation" for quaternions, else the type's own text.
std::string shown_type_name(Core::Name value_type);
} // namespace Lumbra::Editor::EntityInspector
