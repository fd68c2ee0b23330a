// Linux implementation of the read-only file handles.
#include "core/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lumbra::Core::Platform
{
FileHandle open_for_reading(const char* path)
{
  if (!path || !*path)
    return no_file;
  int file = -1;
  do
    file = open(path, O_RDONLY | O_CLOEXEC);
  while (file < 0 && errno == EINTR);
  if (file < 0)
    return no_file;
  // open() accepts folders; a folder is never a file of the data.
  struct stat info
  {
  };
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
  {
    close(file);
    return no_file;
  }
  return file;
}

bool get_file_size(FileHandle file, u64& size)
{
  struct stat info
  {
  };
  if (file < 0 || fstat(file, &info) != 0)
    return false;
  size = static_cast<u64>(info.st_size);
  return true;
}

bool read_at(FileHandle file, u64 offset, void* bytes, size_t count)
{
  if (file < 0)
    return false;
  auto* out = static_cast<char*>(bytes);
  while (count > 0)
  {
    const ssize_t got = pread(file, out, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    out += got;
    offset += static_cast<u64>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

void close_file(FileHandle file)
{
  if (file >= 0)
    close(file);
}
} // namespace Lumbra::Core::Platform
