// Application metadata ("app_metadata.json"): who the game is, which data packages it uses
// beyond "base", which world and game state it starts with, and whether the splash shows.
#pragma once
#include "core/memory.h"
#include "core/name.h"

namespace Lumbra::Core
{
struct AppMetadata
{
  Name application_name;
  Name organization_name;
  Array<Name> data_sources;
  Name initial_world;
  Name initial_game_state;
  Name version_string;
  bool disable_telemetry = false;
  bool show_splash_screen = false;
  Name window_title; // "<application name> | <version string>", formed after loading
};

// Resets the record to its defaults, then reads `path` (relative to the working directory).
// A missing or malformed file, or a member of the wrong type, logs a WARNING and keeps the default.
void load_app_metadata(const char* path = "app_metadata.json");
const AppMetadata& get_app_metadata();

// The fixed paths of the renderer's configuration inside the data.
constexpr const char* renderer_config_path = "config/renderer_config.json";
constexpr const char* material_pass_config_path = "config/material_pass_config.json";
} // namespace Lumbra::Core
