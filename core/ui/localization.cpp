// The language tables and the selected language.
#include "core/ui/localization.h"

#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/memory.h"

namespace Lumbra::Core::Localization
{
namespace
{
constexpr const char* folder = "media/localization/";

// One table per loaded file. When the file has no usable "identifier", `language` keeps its
// default Name, and the table is only found when that same Name is selected.
struct LanguageTable
{
  Name language;
  HashMap<Name, String> texts;
};

struct State
{
  // Tables stay in loading order so that get_text can search from the back, which lets a later
  // file of the same language override an earlier one key by key.
  Array<LanguageTable> tables; // loading order
  Name selected = LB_NAME("english");
} state;

// One file's table, appended; false (warned) when the file is skipped.
bool load_table(const FileListingEntry& file)
{
  Array<u8> bytes;
  if (!read_file(file.path.c_str(), bytes, SourceFlags::resources))
    return false;
  JsonDocument document;
  if (!parse_json(bytes, document)) // warns "Failed to parse JSON file with the following error: '%s'"
    return false;
  if (!document.IsObject())
  {
    LB_WARNING("The language file '%s' is not a JSON object; it is skipped.", file.path.c_str());
    return false;
  }
  LanguageTable table;
  // A missing "identifier" gives no warning; only one that is not a string is reported.
  const auto identifier = document.FindMember("identifier");
  if (identifier != document.MemberEnd())
  {
    if (identifier->value.IsString())
      table.language = Name(identifier->value.GetString());
    else
      LB_WARNING("The \"identifier\" of the language file '%s' is not a text; the language has no name.",
                 file.path.c_str());
  }
  // A missing "loca_table" leaves the table empty without a warning, but the table is still
  // appended and counted.
  const auto texts = document.FindMember("loca_table");
  if (texts != document.MemberEnd() && !texts->value.IsObject())
    LB_WARNING("The \"loca_table\" of the language file '%s' is not an object; the language has no texts.",
               file.path.c_str());
  else if (texts != document.MemberEnd())
  {
    for (auto member = texts->value.MemberBegin(); member != texts->value.MemberEnd(); ++member)
    {
      if (!member->value.IsString())
      {
        LB_WARNING("The text of '%s' in the language file '%s' is not a text; it is skipped.",
                   member->name.GetString(), file.path.c_str());
        continue;
      }
      // A key named twice keeps its later text.
      table.texts[Name(member->name.GetString())] =
          String(member->value.GetString(), member->value.GetStringLength());
    }
  }
  LB_INFO("Loaded language '%s' with %u localization table entries...", table.language.text(),
          u32(table.texts.size()));
  state.tables.push_back(std::move(table));
  return true;
}
} // namespace

void init_localization()
{
  LB_INFO("Initializing String Localization System...");
  Log::indent();
  Array<FileListingEntry> files;
  list_files(folder, ".json", files, SourceFlags::resources);
  // The old tables are dropped before the listing is loaded, so a reload replaces them instead of
  // adding duplicates.
  state.tables.clear();
  state.tables.shrink_to_fit(); // a reload gives the old tables' memory back
  for (const FileListingEntry& file : files)
    load_table(file);
  // A reload resets the selection to "english" even if another language was selected before.
  select_language(LB_NAME("english"));
  Log::unindent();
}

void shutdown_localization()
{
  state.tables.clear();
  state.tables.shrink_to_fit();
}

void select_language(Name language)
{
  state.selected = language;
  LB_INFO("Selected language '%s'...", language.text());
}

Name get_selected_language()
{
  return state.selected;
}

const char* get_text(Name key)
{
  // Counts down from the size: with 3 tables, `i` takes 2, 1, 0. With no tables the body never
  // runs and the key's own text is returned.
  for (size_t i = state.tables.size(); i-- > 0;)
  {
    const LanguageTable& table = state.tables[i];
    if (table.language != state.selected)
      continue;
    const auto found = table.texts.find(key);
    if (found != table.texts.end())
      return found->second.c_str();
  }
  return key.text();
}

u32 get_language_count()
{
  return u32(state.tables.size());
}

Name get_table_language(u32 table)
{
  // An index equal to or above the table count gives an empty Name rather than reading past the
  // end.
  return table < state.tables.size() ? state.tables[table].language : Name();
}

u32 get_table_entry_count(u32 table)
{
  return table < state.tables.size() ? u32(state.tables[table].texts.size()) : 0;
}
} // namespace Lumbra::Core::Localization
