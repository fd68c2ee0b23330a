// The watcher thread and the pending list. The thread only appends to the pending list under the
// spin lock; callbacks run on the main thread, outside the lock, so a slow hot reload never makes
// the watcher thread spin.
#include "core/file_watcher.h"

#include "core/app_metadata.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform/file_events.h"
#include "core/platform/platform.h"
#include "core/spin_lock.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// How long the thread waits for events before it looks at the stop flag again; this bounds how
// long shutdown takes.
constexpr u32 wait_slice_ms = 50;

// One record per pair of system watch id and callback; several records share an id when different
// callbacks watch the same folder, and each of them gets its own notification.
struct Watch
{
  int id;
  String folder;
  FileWatchCallback callback;
  bool report_path; // the callback takes "<folder>/<name>"
};

struct Notification
{
  FileWatchCallback callback; // nullptr once unwatched before delivery
  String file_name;
};

struct State
{
  RecursiveSpinLock lock; // guards watches, pending and delivering
  Array<Watch> watches;
  Array<Notification> pending;
  Array<Notification> delivering; // the batch a poll is calling, so unwatch can cancel its rest
  Platform::FileEventQueue queue = Platform::no_event_queue;
  std::thread thread;
  std::atomic<bool> stop{false};
  // Set while poll_file_watcher delivers, so a poll started from inside a callback returns at once
  // instead of delivering the same batch again.
  bool polling = false;

  // A process that ends without shutdown_file_watcher must not die on a joinable thread.
  ~State()
  {
    if (thread.joinable())
    {
      stop = true;
      thread.join();
    }
  }
} state;

void run_watcher()
{
  Platform::set_thread_name("File watcher");
  std::vector<Platform::FileEvent> events;
  // read_file_events waits at most wait_slice_ms, so the stop flag is seen within about 50 ms of
  // being set.
  while (!state.stop)
  {
    events.clear();
    if (!Platform::read_file_events(state.queue, wait_slice_ms, events))
    {
      LB_WARNING("The file watcher stopped: reading folder events failed.");
      return;
    }
    // Recorded under the lock but logged after it is released, so logging never holds the spin
    // lock.
    bool overflowed = false;
    {
      ScopedSpinLock hold(state.lock);
      for (const Platform::FileEvent& event : events)
      {
        switch (event.kind)
        {
        case Platform::FileEventKind::Overflow:
          overflowed = true;
          break;
        case Platform::FileEventKind::WatchGone:
          // Drops every record on that id, whichever callback it belongs to.
          std::erase_if(state.watches, [&](const Watch& watch) { return watch.id == event.watch; });
          break;
        case Platform::FileEventKind::Written:
        case Platform::FileEventKind::MovedIn:
          if (event.is_folder || event.name.empty())
            break;
          // One notification per record on the event's id, appended in arrival order; with
          // report_path a watch on "base/media" turns the name "a.png" into "base/media/a.png".
          for (const Watch& watch : state.watches)
            if (watch.id == event.watch)
              state.pending.push_back({watch.callback, watch.report_path
                                                           ? watch.folder + "/" + event.name.c_str()
                                                           : String(event.name.c_str())});
          break;
        }
      }
    }
    if (overflowed)
      LB_WARNING("The file watcher missed changes: too many arrived at once.");
  }
}

// Starts the thread on the first watch. The queue is opened before the thread, which reads it from
// its first iteration.
bool ensure_running()
{
  if (state.thread.joinable())
    return true;
  state.queue = Platform::open_file_events();
  if (state.queue == Platform::no_event_queue)
  {
    LB_WARNING("Failed to start the file watcher.");
    return false;
  }
  // Reset because shutdown_file_watcher leaves it true; without this a restarted thread would exit
  // at once.
  state.stop = false;
  state.thread = std::thread(&run_watcher);
  return true;
}
} // namespace

namespace SimpleFileWatcher
{
namespace
{
bool add_watch(const char* path, FileWatchCallback callback, bool report_path)
{
  if (!path || !*path || !callback)
  {
    LB_WARNING("A file watch needs a folder and a callback.");
    return false;
  }
  if (!ensure_running())
    return false;
  int id = -1;
  {
    ScopedSpinLock hold(state.lock);
    // Adding the folder under the lock means the watcher thread cannot match events of a new id
    // before its record exists.
    id = Platform::add_folder_watch(state.queue, path);
    if (id >= 0)
    {
      // A record with the same id and callback is not added twice, so watching a folder again does
      // not double its notifications.
      const bool known =
          std::any_of(state.watches.begin(), state.watches.end(),
                      [&](const Watch& watch) { return watch.id == id && watch.callback == callback; });
      if (!known)
        state.watches.push_back({id, String(path), callback, report_path});
    }
  }
  if (id < 0)
  {
    LB_WARNING("Failed to watch folder '%s'.", path);
    return false;
  }
  return true;
}
} // namespace

bool watch(const char* path, FileWatchCallback callback)
{
  return add_watch(path, callback, false);
}

bool watch_tree(const char* path, FileWatchCallback callback)
{
  if (!add_watch(path, callback, true))
    return false;
  std::error_code error;
  // The first walk error ends the walk silently. A subfolder that fails to watch logs a WARNING
  // and is skipped, and folders created later are not added.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
  {
    if (it->is_directory(error))
      add_watch(it->path().string().c_str(), callback, true);
  }
  return true;
}

u32 watch_directory(const char* folder, FileWatchCallback callback)
{
  u32 watched = 0;
  for (const Name& source : get_app_metadata().data_sources)
  {
    // Source "base" and folder "media/meshes" give "base/media/meshes"; a null folder gives
    // "base/", the source's root.
    const std::string path = std::string(source.text()) + "/" + (folder ? folder : "");
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored) && watch(path.c_str(), callback))
      ++watched;
  }
  return watched;
}

u32 unwatch(FileWatchCallback callback)
{
  ScopedSpinLock hold(state.lock);
  // The ids are collected before the erase, which removes the records that hold them.
  Array<int> dropped;
  for (const Watch& watch : state.watches)
    if (watch.callback == callback)
      dropped.push_back(watch.id);
  const u32 removed = static_cast<u32>(
      std::erase_if(state.watches, [&](const Watch& watch) { return watch.callback == callback; }));
  // One system watch serves every callback on the same folder; it goes when the last one does.
  for (int id : dropped)
  {
    const bool still_used = std::any_of(state.watches.begin(), state.watches.end(),
                                        [&](const Watch& watch) { return watch.id == id; });
    if (!still_used)
      Platform::remove_folder_watch(state.queue, id);
  }
  // Cancelled entries keep their place with a null callback instead of being erased, so the index
  // poll_file_watcher walks through delivering stays valid.
  for (Notification& notification : state.pending)
    if (notification.callback == callback)
      notification.callback = nullptr;
  for (Notification& notification : state.delivering)
    if (notification.callback == callback)
      notification.callback = nullptr;
  return removed;
}
} // namespace SimpleFileWatcher

void poll_file_watcher()
{
  if (state.polling)
    return;
  state.polling = true;
  {
    ScopedSpinLock hold(state.lock);
    // The batch moves to delivering; events that arrive during delivery land in the now empty
    // pending list and wait for the next poll.
    state.delivering.swap(state.pending);
  }
  // The size is checked again under the lock on every step. The callback is copied and the name
  // swapped out, so the callback runs without the lock and an unwatch made inside it can still
  // cancel later entries.
  for (size_t i = 0;; ++i)
  {
    FileWatchCallback callback = nullptr;
    String file_name;
    {
      ScopedSpinLock hold(state.lock);
      if (i >= state.delivering.size())
        break;
      callback = state.delivering[i].callback;
      file_name.swap(state.delivering[i].file_name);
    }
    if (callback)
      callback(file_name.c_str());
  }
  {
    ScopedSpinLock hold(state.lock);
    state.delivering.clear();
  }
  state.polling = false;
}

void shutdown_file_watcher()
{
  // The thread is joined before the queue closes because it reads the queue until it sees the stop
  // flag.
  if (state.thread.joinable())
  {
    state.stop = true;
    state.thread.join();
  }
  Platform::close_file_events(state.queue);
  state.queue = Platform::no_event_queue;
  ScopedSpinLock hold(state.lock);
  state.watches.clear();
  state.pending.clear();
  state.delivering.clear();
}
} // namespace Lumbra::Core
