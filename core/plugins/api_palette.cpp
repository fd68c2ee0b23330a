// The table "lb_resource_palette_i": palette resources and their 768 words.
#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/plugins/engine_apis.h"
#include "core/voxels/palette_manager.h"

#include <cstring>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace Palettes = Voxels::PaletteManager;

bool live(lb_ref palette)
{
  return Core::is_live(Palettes::get_storage(), Ref(palette));
}

// The word of `entry` in the given third of the palette (0 colours, 1 materials, 2 emissions).
u32* word(lb_ref palette, u32 part, u32 entry)
{
  // Entries at or past num_entries, stale palettes and palettes without words all give null. part
  // is not checked here; the table passes only 0, 1 or 2.
  if (!live(palette) || entry >= Palettes::num_entries)
    return nullptr;
  u32* words = Palettes::get_words(Ref(palette));
  // The words are three runs of num_entries each, so entry 5 of the materials is at num_entries +
  // 5.
  return words ? words + part * Palettes::num_entries + entry : nullptr;
}

u32 read_word(lb_ref palette, u32 part, u32 entry)
{
  const u32* at = word(palette, part, entry);
  // A refused read gives 0, which the emission read turns into 0.0f.
  return at ? *at : 0;
}

void write_word(lb_ref palette, u32 part, u32 entry, u32 value)
{
  if (u32* at = word(palette, part, entry))
    *at = value;
}

// Writes change only the words in memory; upload is a separate entry the plugin calls itself.
lb_resource_palette_i palette_table = {
    []() -> lb_name { return LB_NAME("Palette").hash; },
    [](lb_name name, lb_name source) -> lb_ref
    { return Name(name).valid() ? Palettes::get_or_create(Name(name), Name(source)).value : LB_INVALID_REF; },
    [](lb_name name) -> lb_ref { return Palettes::find(Name(name)).value; },
    [](lb_ref palette)
    {
      if (live(palette))
        Palettes::destroy(Ref(palette));
    },
    []() { return Palettes::get_num_active(); },
    [](u32 index) -> lb_ref
    {
      // Positions are checked against the active count before handle_at is used.
      return index < Palettes::get_num_active() ? handle_at(Palettes::get_storage(), index).value
                                                : LB_INVALID_REF;
    },
    [](lb_ref palette) -> lb_bool { return live(palette) ? 1 : 0; },
    [](lb_ref palette) -> lb_name { return live(palette) ? Palettes::get_name(Ref(palette)).hash : 0; },
    [](lb_ref palette, u32 entry) { return read_word(palette, 0, entry); },
    [](lb_ref palette, u32 entry, u32 argb) { write_word(palette, 0, entry, argb); },
    [](lb_ref palette, u32 entry) { return read_word(palette, 1, entry); },
    [](lb_ref palette, u32 entry, u32 material) { write_word(palette, 1, entry, material); },
    [](lb_ref palette, u32 entry)
    {
      const u32 bits = read_word(palette, 2, entry);
      float emission;
      // Emission is stored as the raw bits of a float in a u32 word and read back by memcpy,
      // without conversion.
      std::memcpy(&emission, &bits, sizeof(emission));
      return emission;
    },
    [](lb_ref palette, u32 entry, float emission)
    {
      u32 bits;
      std::memcpy(&bits, &emission, sizeof(bits));
      write_word(palette, 2, entry, bits);
    },
    [](lb_ref palette)
    {
      if (live(palette))
        Palettes::upload(Ref(palette));
    },
    [](lb_ref palette, u32 level, u32 entry) -> i32
    {
      // Returns -1 for a stale palette, a level at or past num_damage_levels, or an entry at or
      // past num_entries.
      return live(palette) && level < Palettes::num_damage_levels && entry < Palettes::num_entries
                 ? Palettes::get_damage_mapping(Ref(palette), level, entry)
                 : -1;
    },
    [](lb_ref palette, u32* out) -> lb_bool
    {
      const u32* words = live(palette) ? Palettes::get_words(Ref(palette)) : nullptr;
      if (!words || !out)
        return 0;
      // Copies all num_words words, so out must have room for that many.
      std::memcpy(out, words, Palettes::num_words * sizeof(u32));
      return 1;
    },
    [](const char* folder) -> lb_bool
    {
      // The folder is checked with is_safe_data_path before anything is written.
      if (!folder || !is_safe_data_path(folder))
      {
        LB_WARNING(
            "A plugin asked to save the palettes into '%s', which is not a folder inside the data folder.",
            folder ? folder : "");
        return 0;
      }
      return Palettes::save_all(folder) ? 1 : 0;
    },
};
} // namespace

lb_resource_palette_i* palette_api()
{
  return &palette_table;
}
} // namespace Lumbra::Core::ApiRegistry
