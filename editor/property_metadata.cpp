// Loading, saving and looking up the editor's property metadata.
#include "editor/property_metadata.h"

#include "core/json_file.h"
#include "core/log.h"
#include "core/memory.h"
#include "editor/editor_ui.h"

#include <limits>

namespace Lumbra::Editor::PropertyMetadata
{
namespace
{
using Core::JsonValue;

// All loaded metadata lives here; load_property_metadata clears it first, so pointers from find
// stay valid only until the next load.
struct State
{
  std::vector<Metadata> entries;
  // Lookup from key() to an index into entries; a duplicate entry overwrites the stored slot, so
  // indexes never shift.
  Core::HashMap<u64, u32> by_key; // (owner type hash << 32 | property hash) -> entry
  // Kept in file order so that save_property_metadata writes the icons back in the order they were
  // read. Duplicate type names in the file each keep their own pair here.
  std::vector<std::pair<std::string, std::string>> type_icons; // type name -> icon name, file order
  // Points at the last pair read for a type hash, so a later duplicate type name wins the lookup.
  Core::HashMap<u32, u32> icon_of_type;                        // type hash -> type_icons index
} state;

// Packs the two hashes into one map key, owner in the upper 32 bits. For example, an owner hash of
// 0x1 and a property hash of 0x2 give 0x100000002.
u64 key(Core::Name owner_type, Core::Name property)
{
  return (u64(owner_type.hash) << 32) | property.hash;
}

// Null both when the member is absent and when it is not a string; only the second case logs a
// warning.
const char* string_member(const JsonValue& object, const char* member)
{
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return nullptr;
  if (found->value.IsString())
    return found->value.GetString();
  LB_WARNING("Property metadata: \"%s\" is not a text; it is ignored.", member);
  return nullptr;
}

// A float within the 32-bit range, an unsigned integer or a signed one; anything else is not a bound.
Bound read_bound(const JsonValue& object, const char* member)
{
  // Starts as Kind::none, which is what an absent member returns without any warning.
  Bound bound;
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return bound;
  const JsonValue& value = found->value;
  // Unsigned is tested before signed, so a non-negative integer such as 5 becomes uint_value and
  // only negative ones become int_value. An integer outside both 32-bit ranges fails every test,
  // including IsDouble, and is dropped with the warning.
  if (value.IsUint())
  {
    bound.kind = Bound::Kind::uint_value;
    bound.uint_value = value.GetUint();
  }
  else if (value.IsInt())
  {
    bound.kind = Bound::Kind::int_value;
    bound.int_value = value.GetInt();
  }
  else if (value.IsDouble() && value.GetDouble() >= -double(std::numeric_limits<float>::max()) &&
           value.GetDouble() <= double(std::numeric_limits<float>::max()))
  {
    bound.kind = Bound::Kind::float_value;
    bound.float_value = float(value.GetDouble());
  }
  else
  {
    LB_WARNING("Property metadata: \"%s\" is not a number a bound can hold; it is ignored.", member);
  }
  return bound;
}

// A plain name takes the value after the previous item's (0 first); a [name, value] pair sets the
// value, and numbering goes on from it.
void read_items(const JsonValue& items, std::vector<Item>& out)
{
  // Running value for the next plain name. A skipped item does not advance it, so ["a", 7, "b"]
  // gives a=0 and b=1.
  i64 next = 0;
  for (const JsonValue& item : items.GetArray())
  {
    if (item.IsString())
    {
      out.push_back({item.GetString(), next});
    }
    else if (item.IsArray() && item.Size() == 2 && item[0].IsString() && item[1].IsInt64())
    {
      out.push_back({item[0].GetString(), item[1].GetInt64()});
    }
    else
    {
      LB_WARNING("Property metadata: an item is neither a name nor a [name, value] pair; it is skipped.");
      continue;
    }
    next = out.back().value + 1;
  }
}

bool read_entry(const JsonValue& object, Metadata& entry)
{
  // "ownerType" may be the type's name or its hash as an unsigned number. Both "name" and
  // "ownerType" are required, and a missing one drops the whole entry.
  const auto owner = object.FindMember("ownerType");
  const char* name = string_member(object, "name");
  if (!name || owner == object.MemberEnd() || !(owner->value.IsString() || owner->value.IsUint()))
  {
    LB_WARNING("Property metadata: an entry without a \"name\" text or an \"ownerType\" is skipped.");
    return false;
  }
  if (owner->value.IsString())
  {
    entry.owner_type_text = owner->value.GetString();
    entry.owner_type = Core::Name(entry.owner_type_text.c_str());
  }
  else
  {
    // With only a hash given, owner_type_text stays empty. save_property_metadata relies on that
    // to write the hash back instead of a name.
    entry.owner_type.hash = owner->value.GetUint();
  }
  entry.name_text = name;
  entry.name = Core::Name(name);
  if (const char* display = string_member(object, "displayName"))
    entry.display_name = display;
  if (const char* editor = string_member(object, "editor"))
  {
    entry.editor_text = editor;
    // editor_text keeps the spelling for saving; the Name is what edit_property compares against.
    entry.editor = Core::Name(editor);
  }
  entry.min = read_bound(object, "min");
  entry.max = read_bound(object, "max");
  const auto flags = object.FindMember("flags");
  // Any 64-bit integer is accepted, but only its low 8 bits are kept. For example, 0x1FF is stored
  // as 0xFF.
  if (flags != object.MemberEnd() && flags->value.IsInt64())
  {
    entry.has_flags = true;
    entry.flags = u8(flags->value.GetInt64() & 0xFF);
  }
  else if (flags != object.MemberEnd())
  {
    LB_WARNING("Property metadata: \"flags\" of '%s' is not an integer; it is ignored.", name);
  }
  if (const char* tooltip = string_member(object, "tooltip"))
    entry.tooltip = tooltip;
  const auto items = object.FindMember("items");
  // has_items records that the member was present, even as an empty list, so saving writes "items"
  // back exactly when it was read.
  if (items != object.MemberEnd() && items->value.IsArray())
  {
    entry.has_items = true;
    read_items(items->value, entry.items);
  }
  else if (items != object.MemberEnd())
  {
    LB_WARNING("Property metadata: \"items\" of '%s' is not a list; it is ignored.", name);
  }
  // A flags editor sets bit `value` of a 32-bit word: other values name no bit.
  if (entry.editor == LB_NAME("flags_editor"))
  {
    // Runs after all items are read, so the numbering of the remaining items is not affected by
    // the removal.
    std::erase_if(entry.items,
                  [&](const Item& item)
                  {
                    if (item.value >= 0 && item.value < 32)
                      return false;
                    LB_WARNING("Property metadata: the flag '%s' of '%s' has the value %lld, which is no bit "
                               "from 0 to 31; it is skipped.",
                               item.name.c_str(), name, static_cast<long long>(item.value));
                    return true;
                  });
  }
  return true;
}

// Empties all four containers together. by_key and icon_of_type hold indexes into the other two,
// so clearing only some would leave stale indexes.
void clear()
{
  state.entries.clear();
  state.by_key.clear();
  state.type_icons.clear();
  state.icon_of_type.clear();
}

// Writes each bound with the JSON number kind it was read as. Kind::none writes no member at all.
void write_bound(JsonValue& object, const char* member, const Bound& bound, Core::JsonAllocator& allocator)
{
  switch (bound.kind)
  {
  case Bound::Kind::none:
    return;
  case Bound::Kind::float_value:
    object.AddMember(JsonValue(member, allocator), JsonValue(double(bound.float_value)), allocator);
    return;
  case Bound::Kind::uint_value:
    object.AddMember(JsonValue(member, allocator), JsonValue(bound.uint_value), allocator);
    return;
  case Bound::Kind::int_value:
    object.AddMember(JsonValue(member, allocator), JsonValue(bound.int_value), allocator);
    return;
  }
}
} // namespace

// Converts an int or uint bound to float. A uint above 2^24 may lose precision in that conversion.
float Bound::as_float() const
{
  switch (kind)
  {
  case Kind::float_value:
    return float_value;
  case Kind::uint_value:
    return float(uint_value);
  case Kind::int_value:
    return float(int_value);
  case Kind::none:
    break;
  }
  return 0.0f;
}

bool load_property_metadata(const char* path)
{
  // Cleared before reading, so every failure path below leaves the metadata empty rather than
  // keeping stale entries.
  clear();
  Core::JsonDocument document;
  const bool read = Core::read_json_file(path, document); // says why when it fails
  // read_json_file logs its own failures; this branch covers a file that parses but whose root is
  // not an object.
  if (read && !document.IsObject())
    LB_WARNING("Failed to parse JSON file '%s' with the following error: '%s'", path,
               "The document is not an object.");
  if (!read || !document.IsObject())
  {
    LB_WARNING("Failed to find 'property_metadata.json'! Skipping...");
    return false;
  }
  const auto icons = document.FindMember("typeIcons");
  if (icons != document.MemberEnd() && icons->value.IsObject())
  {
    for (auto member = icons->value.MemberBegin(); member != icons->value.MemberEnd(); ++member)
    {
      // An icon whose value is not a string is skipped silently, and its type then falls back to
      // default_icon.
      if (!member->value.IsString())
        continue;
      const Core::Name type(member->name.GetString());
      state.icon_of_type[type.hash] = u32(state.type_icons.size());
      state.type_icons.emplace_back(member->name.GetString(), member->value.GetString());
    }
  }
  const auto properties = document.FindMember("properties");
  if (properties != document.MemberEnd() && properties->value.IsArray())
  {
    for (const JsonValue& object : properties->value.GetArray())
    {
      Metadata entry;
      // Entries that are not objects, or that read_entry rejects, are dropped without taking a
      // slot.
      if (!object.IsObject() || !read_entry(object, entry))
        continue;
      const u64 entry_key = key(entry.owner_type, entry.name);
      const auto existing = state.by_key.find(entry_key);
      if (existing != state.by_key.end())
      {
        state.entries[existing->second] = std::move(entry); // the later entry wins
        continue;
      }
      // A new key takes the next index, so entries keep the file order of their first appearance.
      state.by_key[entry_key] = u32(state.entries.size());
      state.entries.push_back(std::move(entry));
    }
  }
  return true;
}

bool save_property_metadata(const char* path)
{
  // Members are written in a fixed order, and only those that were present or non-empty when read,
  // so a load-then-save keeps the file's content.
  Core::JsonDocument document(rapidjson::kObjectType);
  Core::JsonAllocator& allocator = document.GetAllocator();
  JsonValue icons(rapidjson::kObjectType);
  for (const auto& [type, icon_name] : state.type_icons)
    icons.AddMember(JsonValue(type.c_str(), allocator), JsonValue(icon_name.c_str(), allocator), allocator);
  document.AddMember("typeIcons", icons, allocator);
  JsonValue properties(rapidjson::kArrayType);
  for (const Metadata& entry : state.entries)
  {
    JsonValue object(rapidjson::kObjectType);
    object.AddMember("name", JsonValue(entry.name_text.c_str(), allocator), allocator);
    if (entry.owner_type_text.empty())
      object.AddMember("ownerType", JsonValue(entry.owner_type.hash), allocator);
    else
      object.AddMember("ownerType", JsonValue(entry.owner_type_text.c_str(), allocator), allocator);
    if (!entry.display_name.empty())
      object.AddMember("displayName", JsonValue(entry.display_name.c_str(), allocator), allocator);
    if (!entry.editor_text.empty())
      object.AddMember("editor", JsonValue(entry.editor_text.c_str(), allocator), allocator);
    write_bound(object, "min", entry.min, allocator);
    write_bound(object, "max", entry.max, allocator);
    if (entry.has_flags)
      object.AddMember("flags", JsonValue(u32(entry.flags)), allocator);
    if (!entry.tooltip.empty())
      object.AddMember("tooltip", JsonValue(entry.tooltip.c_str(), allocator), allocator);
    if (entry.has_items)
    {
      JsonValue items(rapidjson::kArrayType);
      i64 next = 0;
      for (const Item& item : entry.items)
      {
        // Plain names where the numbering gives the value, pairs elsewhere, as files write them.
        if (item.value == next)
          items.PushBack(JsonValue(item.name.c_str(), allocator), allocator);
        else
        {
          JsonValue pair(rapidjson::kArrayType);
          pair.PushBack(JsonValue(item.name.c_str(), allocator), allocator);
          pair.PushBack(JsonValue(static_cast<int64_t>(item.value)), allocator);
          items.PushBack(pair, allocator);
        }
        next = item.value + 1;
      }
      object.AddMember("items", items, allocator);
    }
    properties.PushBack(object, allocator);
  }
  document.AddMember("properties", properties, allocator);
  return Core::write_json_file(path, document);
}

// Looks up by the same packed key as load, so an owner given by hash in the file matches a Name
// with that hash.
const Metadata* find(Core::Name owner_type, Core::Name property)
{
  const auto found = state.by_key.find(key(owner_type, property));
  return found == state.by_key.end() ? nullptr : &state.entries[found->second];
}

u32 count()
{
  return u32(state.entries.size());
}

std::string type_icon(Core::Name type)
{
  const auto found = state.icon_of_type.find(type.hash);
  if (found == state.icon_of_type.end())
    return default_icon;
  // An empty text from the icon table, such as an unknown icon name, also falls back to
  // default_icon.
  const char* text = EditorUi::icon(state.type_icons[found->second].second.c_str());
  return *text ? text : default_icon;
}

std::string type_label(Core::Name type)
{
  return type_icon(type) + "   " + type.text();
}

std::string row_label(const Metadata* metadata, Core::Name property)
{
  return metadata && !metadata->display_name.empty() ? metadata->display_name : property.text();
}
} // namespace Lumbra::Editor::PropertyMetadata
