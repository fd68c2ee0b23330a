// The editor's property metadata, "property_metadata.json" in the working directory (the data
// folder): per (component type, property) a display name, an editor kind, bounds, flags, a
// tooltip and enumerators, and per component type the name of its icon. The inspectors read it to
// label rows and pick widgets; without it they show property names and pick widgets by value type.
// Main thread only.
#pragma once

#include "core/name.h"
#include "core/types.h"

#include <string>
#include <vector>

namespace Lumbra::Editor::PropertyMetadata
{
constexpr const char* file_name = "property_metadata.json";
// Shown for a type without an icon entry, or whose icon the code point table lacks (U+E3DD).
constexpr const char* default_icon = "\xEE\x8F\x9D";

// "min" and "max" keep the kind of number the file holds.
struct Bound
{
  enum class Kind : u8
  {
    none,
    float_value,
    uint_value,
    int_value,
  };
  Kind kind = Kind::none;
  float float_value = 0.0f;
  u32 uint_value = 0;
  i32 int_value = 0;

  // The bound as a float, whatever its kind (0 for none).
  float as_float() const;
};

struct Item
{
  std::string name;
  i64 value = 0;
};

struct Metadata
{
  Core::Name owner_type;
  std::string owner_type_text; // as the file names it; empty when it gave the hash
  Core::Name name;
  std::string name_text;
  std::string display_name; // empty: not given
  Core::Name editor;        // no name: not given
  std::string editor_text;
  Bound min;
  Bound max;
  bool has_flags = false;
  u8 flags = 0;
  std::string tooltip;
  bool has_items = false;
  std::vector<Item> items;
};

// Replaces all metadata with the file's. A missing or malformed file logs why and then
// "Failed to find 'property_metadata.json'! Skipping..."; the metadata is empty afterwards.
bool load_property_metadata(const char* path = file_name);
// Writes the loaded metadata back with the members it was read with. False (logged) on failure.
bool save_property_metadata(const char* path = file_name);

// The metadata of a property, or null.
const Metadata* find(Core::Name owner_type, Core::Name property);
u32 count();

// The label of a property's row: the metadata's display name, else the property's own name.
std::string row_label(const Metadata* metadata, Core::Name property);

// The icon text of a component type ("typeIcons" through the icon code point table), else
// default_icon; and "<icon>   <type name>", the label of a type wherever it is shown.
std::string type_icon(Core::Name type);
std::string type_label(Core::Name type);
} // namespace Lumbra::Editor::PropertyMetadata
