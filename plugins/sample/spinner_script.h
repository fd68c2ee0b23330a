// The sample plugin's script: the custom component type "Spinner" (a "speed" in degrees per
// second and an "axis") and the script "Spinner", which turns every scripted entity carrying a
// Spinner component about its axis while the game plays.
#pragma once
#include "api/lumbra_api.h"

// Declares the type and registers the script; false when the engine offers neither custom
// components nor nodes (the plugin then runs without its script).
bool load_spinner_script(lb_api_manager_i* api);
// Unregisters the script and releases the type (its components go with it).
void unload_spinner_script();
