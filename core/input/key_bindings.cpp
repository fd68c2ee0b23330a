// Key binding files and the global binding map.
#include "core/input/key_bindings.h"

#include "core/json_file.h"

#include "core/log.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

namespace Lumbra::Core::Input
{
namespace
{
constexpr const char* global_bindings_file = "keybindings_global.json";

// global_loaded records that a load was attempted, not that it succeeded.
struct State
{
  KeyBindingMap global;
  bool global_loaded = false;
} state;

// Returns nullptr both for a missing member and for one that is not a string, so callers cannot
// tell the two apart.
const char* string_member(const rapidjson::Value& object, const char* member)
{
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd() || !found->value.IsString())
    return nullptr;
  return found->value.GetString();
}

// Unknown names are kept as Invalid (a key that never fires, or no modifier), as the engine's
// binding files promise; the warning tells the author about the typo.
InputKey key_from_member(const rapidjson::Value& object, const char* member, const char* binding,
                         const char* path)
{
  // A missing member is silent because "modifier" is optional. Only a present but malformed value
  // warns.
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return InputKey::Invalid;
  if (!found->value.IsString())
  {
    LB_WARNING("The \"%s\" of key binding '%s' in '%s' is not a string.", member, binding, path);
    return InputKey::Invalid;
  }
  const char* name = found->value.GetString();
  const InputKey key = input_key_from_name(name);
  // "Invalid" is itself a key name: it spells out "no key" on purpose.
  if (key == InputKey::Invalid && std::strcmp(name, input_key_name(InputKey::Invalid)) != 0)
    LB_WARNING("The \"%s\" of key binding '%s' in '%s' names the unknown key '%s'.", member, binding, path,
               name);
  // For example, "Ctrl" returns Ctrl, while "ctrl" returns Invalid with a warning, because the
  // lookup is case-sensitive.
  return key;
}

void read_bindings(const rapidjson::Value& root, const char* path, KeyBindingMap& map)
{
  // The caller has already checked that root is an object. GetObject would not accept anything
  // else.
  for (const auto& member : root.GetObject())
  {
    const char* binding = member.name.GetString();
    if (binding[0] == '\0')
    {
      LB_WARNING("A key binding without a name in '%s' is skipped.", path);
      continue;
    }
    const rapidjson::Value& value = member.value;
    if (!value.IsObject())
    {
      LB_WARNING("Key binding '%s' in '%s' is not an object and is skipped.", binding, path);
      continue;
    }
    const char* description = string_member(value, "description");
    // Because "key" is checked as a string here, the later read of it can only warn about an
    // unknown name. The modifier may still be a non-string, which reads as Invalid.
    if (!string_member(value, "key") || !description)
    {
      LB_WARNING("Key binding '%s' in '%s' needs the strings \"key\" and \"description\" and is skipped.",
                 binding, path);
      continue;
    }
    // operator[] inserts or reuses an entry. All three fields are assigned, so a binding name
    // repeated in the file keeps the last occurrence's values.
    KeyBinding& entry = map[Name(binding)];
    entry.key = key_from_member(value, "key", binding, path);
    entry.modifier = key_from_member(value, "modifier", binding, path);
    entry.description = description;
  }
}
} // namespace

bool load_key_bindings(KeyBindingMap& map, const char* path)
{
  rapidjson::Document document;
  if (!read_json_file(path, document))
    return false;
  if (!document.IsObject())
  {
    LB_WARNING("Key binding file '%s' does not hold an object of bindings.", path);
    return false;
  }
  // The clear happens only after the file has been read and shaped as an object, so a failed load
  // leaves the previous bindings in place.
  map.clear();
  read_bindings(document, path, map);
  return true;
}

KeyBindingMap& global_key_bindings()
{
  return state.global;
}

bool load_global_key_bindings()
{
  // The flag is set before loading, so a failed load still counts. init_input will not retry until
  // clear_global_key_bindings resets it.
  state.global_loaded = true;
  return load_key_bindings(state.global, global_bindings_file);
}

bool global_key_bindings_loaded()
{
  return state.global_loaded;
}

const KeyBinding* find_key_binding(const KeyBindingMap& map, Name binding)
{
  const auto found = map.find(binding);
  return found == map.end() ? nullptr : &found->second;
}

KeyState key_binding_state(const KeyBindingMap& map, Name binding)
{
  const KeyBinding* entry = find_key_binding(map, binding);
  // Only row 0 is read and the modifier is not consulted, so controller rows never drive a
  // binding.
  return entry ? get_key_state(entry->key, 0) : KeyState::Released;
}

bool global_binding_just_released(Name binding)
{
  // JustReleased lasts a single frame, so this is true only in the frame after the key went up,
  // until begin_input_frame moves it on.
  return key_binding_state(state.global, binding) == KeyState::JustReleased;
}

void clear_global_key_bindings()
{
  state.global.clear();
  // Resetting the flag is what lets the next init_input load the file again.
  state.global_loaded = false;
}
} // namespace Lumbra::Core::Input
