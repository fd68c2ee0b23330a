// The property editor: one widget per property row, picked from the property's metadata (editor
// kind, then enumerators) and else from its value type, and the palette editor (the colour grid
// and the selected entry's rendering and physics values). The inspectors draw every property row
// through here and write what changed back themselves. Main thread, inside an interface frame.
#pragma once

#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "editor/property_metadata.h"

#include <string>
#include <vector>

namespace Lumbra::Editor::PropertyEditor
{
// Draws the widget of one property (the caller draws its label) and edits `value` in place.
// `metadata` may be null. True in the frames in which the user changed the value; the caller then
// sets it on the component or resource and refreshes its owner.
bool edit_property(Core::Name owner_type, Core::Name property, Core::Variant& value,
                   const PropertyMetadata::Metadata* metadata);

// The closed preview of a flags editor: "No Flags Selected", the one set item's name, "%s, %s"
// for two, or "%s, and %u more" with the first name and the count of the others.
std::string flags_preview(u32 value, const std::vector<PropertyMetadata::Item>& items);

// The palette's colour grid ("###palette_color") with `selected_entry` (0-255) picked by a click,
// and the picked entry's lists "###list_rendering" and "###list_phsics". True in the frames in
// which an entry's words changed (written into the palette's words and uploaded).
// `selected_entry` counts as voxels do: 0 is air (nothing to edit), i edits the palette's entry
// i - 1.
bool edit_palette(Core::Ref palette, u32& selected_entry);
} // namespace Lumbra::Editor::PropertyEditor
