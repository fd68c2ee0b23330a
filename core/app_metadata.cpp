// The application metadata record and its loader. The file comes from whoever ships the game, so
// every member is type-checked before it is read: a wrong type costs a warning, never a crash.
#include "core/app_metadata.h"

#include "core/json_file.h"

#include "core/log.h"

#include <rapidjson/document.h>

#include <cstdio>

namespace Lumbra::Core
{
namespace
{
// The record holds its defaults only after ensure_defaults has run, which is why both public
// functions call it first.
struct State
{
  AppMetadata metadata;
} state;

struct NameMember
{
  const char* key;
  Name AppMetadata::*field;
};
// read_members walks this table, so a new Name field of AppMetadata is read from the file only
// once it has an entry here.
constexpr NameMember name_members[] = {
    {"application_name", &AppMetadata::application_name},
    {"organization_name", &AppMetadata::organization_name},
    {"initial_world", &AppMetadata::initial_world},
    {"initial_game_state", &AppMetadata::initial_game_state},
    {"version_string", &AppMetadata::version_string},
};

struct BoolMember
{
  const char* key;
  bool AppMetadata::*field;
};
constexpr BoolMember bool_members[] = {
    {"disable_telemetry", &AppMetadata::disable_telemetry},
    {"show_splash_screen", &AppMetadata::show_splash_screen},
};

// With the defaults "LUMBRA" and "development" the title is "LUMBRA | development". It is formed
// again after each load, so it follows the file's values.
void form_window_title(AppMetadata& metadata)
{
  String title = metadata.application_name.text();
  title += " | ";
  title += metadata.version_string.text();
  metadata.window_title = Name(title.c_str());
}

// The data sources are cleared so that a second load does not append to the list of the first.
void reset_to_defaults(AppMetadata& metadata)
{
  metadata.application_name = Name("LUMBRA");
  metadata.organization_name = Name("Lumbra Games");
  metadata.data_sources.clear();
  metadata.initial_world = Name("empty");
  metadata.initial_game_state = Name("Main");
  metadata.version_string = Name("development");
  metadata.disable_telemetry = false;
  metadata.show_splash_screen = false;
  form_window_title(metadata);
}

void ensure_defaults()
{
  // The log asks for the application name with its first message, which may come from any thread
  // and before the metadata is loaded; the defaults are set exactly once either way.
  [[maybe_unused]] static const bool ready = (reset_to_defaults(state.metadata), true);
}

bool read_json(const char* path, rapidjson::Document& document)
{
  if (!read_json_file(path, document))
    return false;
  if (!document.IsObject())
  {
    LB_WARNING("File '%s' does not hold a JSON object; the application metadata keeps its defaults.", path);
    return false;
  }
  return true;
}

// Elements that are not strings are skipped one by one: ["a", 3, "b"] adds "a" and "b" and logs
// one warning.
void read_data_sources(const rapidjson::Value& sources, const char* path, Array<Name>& output)
{
  if (!sources.IsArray())
  {
    LB_WARNING("Member 'data_sources' of '%s' is not an array; no extra data sources are used.", path);
    return;
  }
  for (const rapidjson::Value& source : sources.GetArray())
  {
    if (source.IsString())
      output.push_back(Name(source.GetString()));
    else
      LB_WARNING("An element of 'data_sources' in '%s' is not a string and is skipped.", path);
  }
}

// A member missing from the file is skipped without a warning, and keys outside the tables are
// ignored. Only a present member of the wrong type warns.
void read_members(const rapidjson::Value& root, const char* path, AppMetadata& metadata)
{
  for (const NameMember& member : name_members)
  {
    const auto found = root.FindMember(member.key);
    if (found == root.MemberEnd())
      continue;
    if (found->value.IsString())
      metadata.*member.field = Name(found->value.GetString());
    else
      LB_WARNING("Member '%s' of '%s' is not a string; it keeps its default.", member.key, path);
  }
  for (const BoolMember& member : bool_members)
  {
    const auto found = root.FindMember(member.key);
    if (found == root.MemberEnd())
      continue;
    if (found->value.IsBool())
      metadata.*member.field = found->value.GetBool();
    else
      LB_WARNING("Member '%s' of '%s' is not true or false; it keeps its default.", member.key, path);
  }
  if (const auto found = root.FindMember("data_sources"); found != root.MemberEnd())
    read_data_sources(found->value, path, metadata.data_sources);
}
} // namespace

// The record is reset to its defaults even after ensure_defaults, so a reload starts from the
// defaults rather than the previous file's values. The title is formed even when the read fails.
void load_app_metadata(const char* path)
{
  ensure_defaults();
  AppMetadata& metadata = state.metadata;
  reset_to_defaults(metadata);
  rapidjson::Document document;
  if (read_json(path, document))
    read_members(document, path, metadata);
  form_window_title(metadata);
}

// This is a reference to the one shared record, so a later load_app_metadata changes what callers
// already hold.
const AppMetadata& get_app_metadata()
{
  ensure_defaults();
  return state.metadata;
}
} // namespace Lumbra::Core
