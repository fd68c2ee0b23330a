// Linux implementation of folder change notifications on inotify.
#include "core/platform/file_events.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace Lumbra::Core::Platform
{
FileEventQueue open_file_events()
{
  const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // A failed init becomes no_event_queue, and every other function here ignores a negative queue.
  return queue < 0 ? no_event_queue : queue;
}

void close_file_events(FileEventQueue queue)
{
  if (queue >= 0)
    close(queue);
}

int add_folder_watch(FileEventQueue queue, const char* folder)
{
  // A null or empty folder is refused before inotify sees it, with the same -1 that a failed
  // inotify_add_watch returns.
  if (queue < 0 || !folder || !*folder)
    return -1;
  // IN_CREATE and IN_MODIFY are left out on purpose: they fire while a file is half-written.
  const u32 mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
  return inotify_add_watch(queue, folder, mask);
}

void remove_folder_watch(FileEventQueue queue, int watch)
{
  if (queue >= 0 && watch >= 0)
    inotify_rm_watch(queue, watch);
}

bool read_file_events(FileEventQueue queue, u32 timeout_ms, std::vector<FileEvent>& events)
{
  if (queue < 0)
    return false;
  pollfd waiting{queue, POLLIN, 0};
  const int ready = poll(&waiting, 1, static_cast<int>(timeout_ms));
  // A signal that interrupts the wait is not a fault of the queue, so it counts as success with
  // nothing appended.
  if (ready < 0)
    return errno == EINTR;
  if (ready == 0)
    return true;

  // Large enough for many events at once; the kernel never splits one event across reads.
  alignas(inotify_event) char buffer[16 * 1024];
  // The queue is non-blocking, so the loop keeps reading until read fails with EAGAIN and drains
  // every pending event, not just one buffer's worth.
  for (;;)
  {
    const ssize_t got = read(queue, buffer, sizeof(buffer));
    if (got < 0)
      return errno == EAGAIN || errno == EINTR;
    if (got == 0)
      return true;
    // Each record is a header followed by `len` bytes of name padded with nulls; the loop stops
    // once no whole header is left in what was read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;)
    {
      inotify_event header;
      std::memcpy(&header, buffer + at, sizeof(header));
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + header.len);

      // Overflow records carry a watch descriptor of -1, which the event keeps as its watch.
      FileEvent event{FileEventKind::Written, header.wd, (header.mask & IN_ISDIR) != 0, {}};
      // strnlen drops the padding nulls so the name holds only its own characters.
      if (header.len > 0)
        event.name.assign(name, strnlen(name, header.len));
      // Overflow and IN_IGNORED are checked first because they describe the queue or the watch
      // rather than a file; a mask with none of the four bits is dropped.
      if (header.mask & IN_Q_OVERFLOW)
        event.kind = FileEventKind::Overflow;
      else if (header.mask & IN_IGNORED)
        event.kind = FileEventKind::WatchGone;
      else if (header.mask & IN_MOVED_TO)
        event.kind = FileEventKind::MovedIn;
      else if (header.mask & IN_CLOSE_WRITE)
        event.kind = FileEventKind::Written;
      else
        continue;
      events.push_back(std::move(event));
    }
  }
}
} // namespace Lumbra::Core::Platform
