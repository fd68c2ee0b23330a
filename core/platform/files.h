// Files: read-only handles with positioned reads, and the one way the engine writes a file.
// Data packages stay open for the life of the process and are read from several threads at once;
// a positioned read carries its own offset, so two readers of one package can never interleave a
// seek with someone else's read.
#pragma once
#include "core/types.h"

#include <string>

namespace Lumbra::Core::Platform
{
using FileHandle = int;
constexpr FileHandle no_file = -1;

// Opens a regular file for reading; folders and other non-files give no_file.
FileHandle open_for_reading(const char* path);
bool get_file_size(FileHandle file, u64& size);
// Reads exactly `count` bytes at `offset`; false on an error or when the file ends first.
bool read_at(FileHandle file, u64 offset, void* bytes, size_t count);
void close_file(FileHandle file); // no_file is ignored

// Replaces the file at `path` with `size` bytes so that a crash or a power cut at any moment leaves
// either the old file or the new one, whole: the bytes go to "<path>.tmp" beside the target and
// reach the disk, the temporary is renamed over the target, and the folder's new entry reaches the
// disk too. The folder must exist; one writer per path at a time. On failure logs the WARNING
// "Failed to write file '%s'", removes the temporary and returns false; the old file stays as it
// was. (Only when the folder cannot be flushed after the rename is the new file already in place.)
bool write_file_atomically(const std::string& path, const void* bytes, size_t size);
// Creates the folder that holds `path` (and its parents) when missing; a bare file name needs none.
bool create_parent_folder(const std::string& path);
// The same for a file already written whole at `from` (too large to hold in memory): its bytes
// reach the disk, it is renamed over `to`, and the folder's new entry reaches the disk. False when
// any step fails; `from` is left for the caller to remove.
bool replace_file(const std::string& from, const std::string& to);
} // namespace Lumbra::Core::Platform
