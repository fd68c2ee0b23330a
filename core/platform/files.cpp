// Linux implementation of the read-only file handles and of the atomic file replacement.
#include "core/platform/files.h"

#include "core/log.h"
#include "core/platform/platform.h"

#include <cerrno>
#include <cstdio>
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

namespace
{
bool write_all(int file, const void* bytes, size_t count)
{
  const auto* in = static_cast<const char*>(bytes);
  while (count > 0)
  {
    const ssize_t put = write(file, in, count);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    in += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

// The folder that holds `path`: "." for a bare file name.
std::string parent_folder(const std::string& path)
{
  const size_t separator = path.find_last_of('/');
  return separator == std::string::npos ? "." : separator == 0 ? "/" : path.substr(0, separator);
}

// A rename is only durable once the folder that holds the entry is flushed too.
bool sync_folder(const std::string& path)
{
  const int handle = open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0)
    return false;
  // Some file systems cannot flush a folder; their renames are as durable as they get.
  const bool synced = fsync(handle) == 0 || errno == EINVAL;
  close(handle);
  return synced;
}
} // namespace

bool write_file_atomically(const std::string& path, const void* bytes, size_t size)
{
  const std::string temporary = path + ".tmp";
  // A temporary left by a crash is simply overwritten; a folder of that name makes the open fail.
  const int file =
      path.empty() ? -1 : open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool written = file >= 0 && write_all(file, bytes, size) && fsync(file) == 0;
  if (file >= 0)
    written = close(file) == 0 && written;
  written = written && std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written && file >= 0)
    unlink(temporary.c_str());
  if (!written || !sync_folder(path))
  {
    LB_WARNING("Failed to write file '%s'", path.c_str());
    return false;
  }
  return true;
}

bool create_parent_folder(const std::string& path)
{
  return create_folder(parent_folder(path));
}

bool replace_file(const std::string& from, const std::string& to)
{
  const int file = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0)
    return false;
  const bool synced = fsync(file) == 0;
  close(file);
  return synced && std::rename(from.c_str(), to.c_str()) == 0 && sync_folder(to);
}
} // namespace Lumbra::Core::Platform
