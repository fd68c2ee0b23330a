// The file watcher: change notifications for hot reload. A watcher thread collects finished
// files (closed after writing, or moved into place) in watched folders; poll_file_watcher hands
// them to their callbacks on the main thread, in arrival order, once per frame. Folders are
// watched one level deep unless watched as a tree; changes to folders themselves are not reported.
#pragma once
#include "core/types.h"

namespace Lumbra::Core
{
// Receives the changed file's name (no folder part), UTF-8. Runs on the main thread.
using FileWatchCallback = void (*)(const char* file_name);

namespace SimpleFileWatcher
{
// Watches "<source>/<folder>" for each data source named in the application metadata's
// "data_sources". Sources without that folder are skipped. Returns how many folders are watched.
u32 watch_directory(const char* folder, FileWatchCallback callback);
// Watches one folder path as it stands. Watching a folder again with the same callback does
// nothing. False (with a WARNING) when the folder cannot be watched.
bool watch(const char* path, FileWatchCallback callback);
// Watches `path` and every folder below it as they stand now; `callback` then receives the
// changed file's full path ("<folder>/<name>") instead of its name. False (with a WARNING) when
// `path` itself cannot be watched.
bool watch_tree(const char* path, FileWatchCallback callback);
// Removes every watch of `callback` and drops its undelivered notifications, so a plugin can be
// unloaded safely. Returns how many watches were removed.
u32 unwatch(FileWatchCallback callback);
} // namespace SimpleFileWatcher

// Main thread, once per frame: calls each pending callback with its file name. A file changed
// twice before a poll is reported twice.
void poll_file_watcher();
// Stops and joins the watcher thread and forgets every watch and pending notification. Watching
// again afterwards starts a new thread.
void shutdown_file_watcher();
} // namespace Lumbra::Core
