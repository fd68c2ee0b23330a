// String localization: one table per language file in "media/localization/" of the data sources
// (texts keyed by hashed names), the selected language ("english" from the start), and the lookup
// of a text in it. Main thread only.
#pragma once

#include "core/name.h"
#include "core/types.h"

namespace Lumbra::Core::Localization
{
// Start-up step (also a full reload): logs "Initializing String Localization System...", loads
// every ".json" of "media/localization/" in listing order into a table of its own (two files of
// one language give two tables), then selects "english". A file that does not parse, whose root is
// no object or whose texts are no strings is skipped or loses those entries, with a warning.
void init_localization();
// Frees every table.
void shutdown_localization();

// Selects a language by name, loaded or not, and logs "Selected language '%s'...".
void select_language(Name language);
Name get_selected_language();

// The text of `key` in the selected language: from the last loaded table of that language that
// holds the key, else the key's own text ("" when its text was never interned). Valid until the
// next reload.
const char* get_text(Name key);

// The loaded tables, in loading order.
u32 get_language_count();
Name get_table_language(u32 table);   // no name for an index out of range
u32 get_table_entry_count(u32 table); // 0 for an index out of range
} // namespace Lumbra::Core::Localization
