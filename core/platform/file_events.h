// Folder change notifications from the operating system (inotify on Linux). Only the two
// events after which a file is complete are asked for: closed after writing, and moved into
// the folder. A file that is still being written is therefore never reported.
#pragma once
#include "core/types.h"

#include <string>
#include <vector>

namespace Lumbra::Core::Platform
{
using FileEventQueue = int;
constexpr FileEventQueue no_event_queue = -1;

enum class FileEventKind : u8
{
  Written,   // a file was closed after being opened for writing
  MovedIn,   // a file was renamed or moved into the folder
  WatchGone, // the folder was deleted or unmounted; its watch no longer exists
  Overflow,  // the system dropped events because nobody read them in time
};

struct FileEvent
{
  FileEventKind kind;
  int watch;        // the id add_folder_watch returned (-1 for Overflow)
  bool is_folder;   // the entry that changed is a folder
  std::string name; // the entry's name inside the watched folder, "" for folder-wide events
};

FileEventQueue open_file_events();
void close_file_events(FileEventQueue queue);
// Watches the direct contents of one folder; returns the watch id or -1. Watching the same
// folder twice returns the same id.
int add_folder_watch(FileEventQueue queue, const char* folder);
void remove_folder_watch(FileEventQueue queue, int watch);
// Waits up to `timeout_ms` for events and appends them in arrival order. False on an error of
// the queue itself; a timeout without events is true with nothing appended.
bool read_file_events(FileEventQueue queue, u32 timeout_ms, std::vector<FileEvent>& events);
} // namespace Lumbra::Core::Platform
