// Read-only file handles with positioned reads. Data packages stay open for the life of the
// process and are read from several threads at once; a positioned read carries its own offset,
// so two readers of one package can never interleave a seek with someone else's read.
#pragma once
#include "core/types.h"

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
} // namespace Lumbra::Core::Platform
