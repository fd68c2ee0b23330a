// The byte queues between the main thread and the mixer.
#include "core/audio/sound_queue.h"

#include <cstring>

namespace Lumbra::Core::Audio
{
// `capacity` is the limit post_record enforces; the reserve is there so that appends up to it do
// not reallocate the buffer while the other thread posts.
void reserve_queue(SoundQueue& queue, size_t capacity)
{
  ScopedSpinLock hold(queue.lock);
  queue.bytes.clear();
  queue.bytes.reserve(capacity);
  queue.capacity = capacity;
  queue.dropped = 0;
}

bool post_record(SoundQueue& queue, u32 type, const void* payload, u32 size)
{
  ScopedSpinLock hold(queue.lock);
  const size_t used = queue.bytes.size();
  const size_t record = sizeof(SoundRecordHeader) + size;
  // The used bytes never exceed capacity, so `capacity - used` cannot underflow; a record larger
  // than the room left is counted and refused whole, never cut.
  if (record > queue.capacity - used)
  {
    ++queue.dropped;
    return false;
  }
  // Within the reserved capacity: the resize never reallocates.
  queue.bytes.resize(used + record);
  // The header goes in through memcpy because records start at any byte offset in the buffer.
  const SoundRecordHeader header{type, size};
  std::memcpy(queue.bytes.data() + used, &header, sizeof(header));
  if (size)
    std::memcpy(queue.bytes.data() + used + sizeof(header), payload, size);
  return true;
}

u32 drain_queue(SoundQueue& queue, SoundRecordVisitor visit, void* context)
{
  ScopedSpinLock hold(queue.lock);
  size_t at = 0;
  // Walks header by header; each payload is handed to `visit` in place, as a pointer into the
  // buffer.
  while (at + sizeof(SoundRecordHeader) <= queue.bytes.size())
  {
    SoundRecordHeader header;
    std::memcpy(&header, queue.bytes.data() + at, sizeof(header));
    at += sizeof(header);
    // The visitor runs with the lock held, so a post from the other thread waits until the whole
    // drain has finished.
    visit(context, header.type, queue.bytes.data() + at, header.size);
    at += header.size;
  }
  // Emptying and resetting the drop count under the same lock means each refused record is
  // reported exactly once.
  queue.bytes.clear();
  const u32 dropped = queue.dropped;
  queue.dropped = 0;
  return dropped;
}
} // namespace Lumbra::Core::Audio
