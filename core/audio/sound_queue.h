// The byte queues between the main thread and the mixer: records of a {u32 type, u32 payload
// size} header and the payload, appended under a recursive spin lock into a buffer reserved once.
// A record that does not fit is dropped and counted; the reader reports the count.
#pragma once
#include "core/memory.h"
#include "core/spin_lock.h"

namespace Lumbra::Core::Audio
{
struct SoundQueue
{
  RecursiveSpinLock lock;
  Array<u8> bytes; // capacity reserved by reserve_queue, size = bytes in use
  size_t capacity = 0;
  u32 dropped = 0; // records refused since the last drain
};

struct SoundRecordHeader
{
  u32 type;
  u32 size; // payload bytes that follow
};

void reserve_queue(SoundQueue& queue, size_t capacity);
// Appends one record; false (and counted in `dropped`) when the queue has no room for it.
bool post_record(SoundQueue& queue, u32 type, const void* payload, u32 size);
// Calls `visit` for every record in order under the lock, then empties the queue. Returns the
// records dropped since the last drain.
using SoundRecordVisitor = void (*)(void* context, u32 type, const u8* payload, u32 size);
u32 drain_queue(SoundQueue& queue, SoundRecordVisitor visit, void* context);
} // namespace Lumbra::Core::Audio
