// Data sources and file access. The table of data sources is filled during start-up on the main
// thread and only read afterwards, so reads from any thread need no lock: package files are read
// with positioned reads and every read works on its own buffers.
#include "core/file_system.h"

#include "core/app_metadata.h"
#include "core/log.h"

#include <lz4.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_set>

namespace Lumbra::Core
{
namespace
{
// Hashes the characters through string_view, so equal paths hash alike whatever String's own hash
// would give.
struct PathHash
{
  size_t operator()(const String& path) const noexcept { return std::hash<std::string_view>{}(path); }
};
using PathSet = std::unordered_set<String, PathHash, std::equal_to<String>, Memory::EASTLAllocator<String>>;

// One registered source: its name is both the folder of its loose files and the stem of its
// package file.
struct DataSource
{
  String name;
  Name id;
  String package_file;                              // name + ".lbpkg"
  Platform::FileHandle package = Platform::no_file; // open for the life of the process
  Array<PackageIndexEntry> entries;                 // index order, for listings
  HashMap<String, u32, PathHash> lookup;            // path -> position in entries
};

struct State
{
  Array<DataSource> sources; // registration order, which is also the search order
} state;

void report(PackageProblemSink sink, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The message is formatted into half a log line, and longer text is cut off by vsnprintf. Nothing
// is formatted when there is no sink.
void report(PackageProblemSink sink, void* context, const char* format, ...)
{
  if (!sink)
    return;
  char message[Log::line_capacity / 2];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);
  sink(context, message);
}

void warn_sink(void*, const char* message)
{
  LB_WARNING("%s", message);
}

DataSource* find_source(std::string_view name)
{
  for (DataSource& source : state.sources)
    if (std::string_view(source.name) == name)
      return &source;
  return nullptr;
}

// Assembled byte by byte, so the result does not depend on the host's byte order.
u32 read_u32_le(const u8* bytes)
{
  return u32(bytes[0]) | (u32(bytes[1]) << 8) | (u32(bytes[2]) << 16) | (u32(bytes[3]) << 24);
}

bool is_separator(char c)
{
  return c == '/' || c == '\\';
}

// Reads a loose file whole; `found` tells a missing file from one that failed to read.
bool read_loose_file(const char* path, Array<u8>& bytes, bool& found)
{
  found = false;
  const Platform::FileHandle file = Platform::open_for_reading(path);
  if (file == Platform::no_file)
    return false;
  found = true;
  u64 size = 0;
  bool ok = Platform::get_file_size(file, size);
  // Loose files share the size limit of a package entry.
  if (ok && size > max_package_entry_bytes)
  {
    LB_WARNING("File '%s' is %llu bytes long, more than the limit of %u bytes.", path,
               static_cast<unsigned long long>(size), max_package_entry_bytes);
    ok = false;
  }
  else if (ok)
  {
    Array<u8> contents(static_cast<size_t>(size));
    ok = Platform::read_at(file, 0, contents.data(), contents.size());
    if (ok)
      bytes.swap(contents);
    else
      LB_WARNING("Failed to read file '%s'.", path);
  }
  Platform::close_file(file);
  return ok;
}

// Backslashes become slashes and a trailing slash is added: "maps\\a" gives "maps/a/". An empty
// folder stays empty, so listed paths start at the source root.
String folder_prefix(const char* folder)
{
  String prefix = folder;
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  if (!prefix.empty() && prefix.back() != '/')
    prefix += '/';
  return prefix;
}

// `listed` holds every path already in `out`. A path found in several sources, or in both a
// package and a folder, is therefore listed once, under the first source that yields it.
struct Listing
{
  Array<FileListingEntry>& out;
  PathSet listed;

  void add(Name source, String path)
  {
    if (listed.insert(path).second)
      out.push_back({source, std::move(path)});
  }
};

// Lists the direct files of `folder` whose extension (from the first "." of the name) contains
// `extension`. False when the walk failed and the listing has to end.
bool walk_folder(const std::string& folder, const String& prefix, const char* extension, Name source,
                 Listing& listing)
{
  namespace fs = std::filesystem;
  std::error_code error;
  const bool present = fs::is_directory(folder, error);
  // A missing folder, or a path that is not a folder, is not a failure; there is simply nothing to
  // list.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
  {
    LB_WARNING("Failed to list folder '%s': 'exists' failed (%s).", folder.c_str(), error.message().c_str());
    return false;
  }
  if (!present)
    return true;

  fs::directory_iterator walk(folder, error);
  if (error)
  {
    LB_WARNING("Failed to list folder '%s': 'directory_iterator::directory_iterator' failed (%s).",
               folder.c_str(), error.message().c_str());
    return false;
  }
  // The system hands out names in no particular order; sorted listings load the same way on
  // every machine.
  Array<String> names;
  // Each step uses the error_code form of increment, so a failing walk is logged and ends the
  // listing instead of throwing.
  for (const fs::directory_iterator end; walk != end;)
  {
    std::error_code kind_error;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (walk->is_regular_file(kind_error))
    {
      const std::string name = walk->path().filename().string();
      // The extension starts at the first dot: "a.world.json" has ".world.json", so both ".json"
      // and ".world" match. An empty `extension` matches every file, even one without a dot.
      const size_t dot = name.find('.');
      const std::string_view file_extension =
          dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
      if (file_extension.find(extension) != std::string_view::npos)
        names.emplace_back(name.c_str());
    }
    walk.increment(error);
    if (error)
    {
      LB_WARNING("Failed to list folder '%s': 'directory_iterator::operator++' failed (%s).", folder.c_str(),
                 error.message().c_str());
      return false;
    }
  }
  std::sort(names.begin(), names.end());
  for (const String& name : names)
    listing.add(source, prefix + name);
  return true;
}
} // namespace

// Refuses an empty path, a leading separator, a drive prefix such as "C:", and any part that is
// exactly "..". Example: "a/../b" is refused, while "a/..b" and "./a" pass.
bool is_safe_data_path(const char* path)
{
  if (!path || !*path)
    return false;
  if (is_separator(path[0]))
    return false;
  // For a one-character path, path[1] is the terminator, so this index stays in bounds.
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':')
    return false;
  const char* part = path;
  for (const char* at = path;; ++at)
  {
    if (*at == '\0' || is_separator(*at))
    {
      // Each part lies between `part` and the separator or end at `at`; only a two-character part
      // of two dots is refused.
      if (at - part == 2 && part[0] == '.' && part[1] == '.')
        return false;
      if (*at == '\0')
        return true;
      part = at + 1;
    }
  }
}

bool is_plain_file_name(const char* name)
{
  return is_safe_data_path(name) && !std::strpbrk(name, "/\\") && std::strcmp(name, ".") != 0;
}

// Package layout: a 4-byte little-endian index length, the JSON index, then the data, with each
// entry's byte_offset counted from the data start. Bad entries are logged, counted and skipped.
// False comes only when the size, header or index itself cannot be used.
bool read_package_index(Platform::FileHandle file, const char* file_name, PackageIndex& index,
                        PackageProblemSink sink, void* context)
{
  index = PackageIndex{};
  if (!Platform::get_file_size(file, index.file_size))
  {
    report(sink, context, "Failed to read the size of data package '%s'.", file_name);
    return false;
  }
  u8 length_bytes[4];
  if (index.file_size < sizeof(length_bytes) ||
      !Platform::read_at(file, 0, length_bytes, sizeof(length_bytes)))
  {
    report(sink, context, "Data package '%s' is damaged: at %llu bytes it is too short to hold an index.",
           file_name, static_cast<unsigned long long>(index.file_size));
    return false;
  }
  const u32 length = read_u32_le(length_bytes);
  // Added in 64 bits, so a length near 4 GiB cannot wrap past the file size check.
  if (u64(sizeof(length_bytes)) + length > index.file_size)
  {
    report(sink, context,
           "Data package '%s' is damaged: its index of %u bytes runs past the end of the file (%llu bytes).",
           file_name, length, static_cast<unsigned long long>(index.file_size));
    return false;
  }
  index.index_length = length;

  Array<char> text(length);
  if (!Platform::read_at(file, sizeof(length_bytes), text.data(), text.size()))
  {
    report(sink, context, "Failed to read the index of data package '%s'.", file_name);
    return false;
  }
  rapidjson::Document document;
  // Parsed with an explicit length, so the buffer needs no terminator.
  document.Parse(text.data(), text.size());
  if (document.HasParseError())
  {
    report(sink, context, "Failed to parse JSON file with the following error: '%s'",
           rapidjson::GetParseError_En(document.GetParseError()));
    return false;
  }
  if (!document.IsObject())
  {
    report(sink, context, "Data package '%s' is damaged: its index is not a JSON object.", file_name);
    return false;
  }

  const u64 data_start = sizeof(length_bytes) + u64(length);
  const u64 data_size = index.file_size - data_start;
  HashMap<std::string_view, u32> seen;
  index.entries.reserve(document.MemberCount());
  for (const auto& member : document.GetObject())
  {
    // The name's stored length is used, so a name holding a NUL byte is seen whole and refused
    // below.
    const std::string_view path(member.name.GetString(), member.name.GetStringLength());
    const String path_text(path.data(), path.size());
    auto refuse = [&](const char* why)
    {
      report(sink, context, "Data package '%s': entry '%s' skipped: %s.", file_name, path_text.c_str(), why);
      ++index.rejected_entries;
    };
    if (path.find('\0') != std::string_view::npos || !is_safe_data_path(path_text.c_str()))
    {
      refuse("paths must be relative and must not contain '..'");
      continue;
    }
    if (!member.value.IsObject())
    {
      refuse("its value is not an object");
      continue;
    }
    u32 values[4] = {};
    static constexpr const char* keys[4] = {"byte_offset", "size_compressed", "size_uncompressed",
                                            "checksum"};
    const char* bad_key = nullptr;
    for (int k = 0; k < 4 && !bad_key; ++k)
    {
      const auto found = member.value.FindMember(keys[k]);
      if (found == member.value.MemberEnd() || !found->value.IsUint())
        bad_key = keys[k];
      else
        values[k] = found->value.GetUint();
    }
    if (bad_key)
    {
      char why[96];
      std::snprintf(why, sizeof(why), "\"%s\" is missing or not an unsigned 32-bit integer", bad_key);
      refuse(why);
      continue;
    }
    PackageIndexEntry entry;
    entry.byte_offset = values[0];
    entry.size_compressed = values[1];
    entry.size_uncompressed = values[2];
    entry.checksum = values[3];
    entry.absolute_offset = data_start + entry.byte_offset;
    if (entry.size_uncompressed > max_package_entry_bytes ||
        entry.size_compressed > max_package_entry_compressed_bytes)
    {
      refuse("its sizes pass the 1 GiB limit of one entry");
      continue;
    }
    // Checked in 64 bits. Example: with 100 data bytes, offset 90 and a compressed size of 20, the
    // end 110 passes 100 and the entry is refused.
    if (u64(entry.byte_offset) + u64(entry.size_compressed) > data_size)
    {
      refuse("its bytes run past the end of the file");
      continue;
    }
    // The keys are views into the document, which lives through the loop. The first entry for a
    // path is kept and later ones are refused.
    if (!seen.emplace(path, 0u).second)
    {
      refuse("the path is listed twice");
      continue;
    }
    entry.path = path_text;
    index.entries.push_back(std::move(entry));
  }
  return true;
}

bool read_package_entry(Platform::FileHandle file, const char* file_name, const PackageIndexEntry& entry,
                        Array<u8>& bytes, PackageProblemSink sink, void* context)
{
  // An entry with both sizes zero yields empty bytes without touching the file.
  if (entry.size_uncompressed == 0 && entry.size_compressed == 0)
  {
    bytes.clear();
    return true;
  }
  Array<char> packed(entry.size_compressed);
  if (!Platform::read_at(file, entry.absolute_offset, packed.data(), packed.size()))
  {
    report(sink, context, "Failed to read '%s' from data package '%s'.", entry.path.c_str(), file_name);
    return false;
  }
  Array<u8> unpacked(entry.size_uncompressed);
  // Both sizes are capped well below INT_MAX when the index is read.
  const int produced =
      LZ4_decompress_safe(packed.data(), reinterpret_cast<char*>(unpacked.data()),
                          static_cast<int>(packed.size()), static_cast<int>(unpacked.size()));
  // Anything other than exactly the indexed size is a failure, including a shorter but valid
  // block.
  if (produced != static_cast<int>(entry.size_uncompressed))
  {
    if (produced < 0)
      report(sink, context, "Failed to decompress '%s' from data package '%s': the LZ4 block is damaged.",
             entry.path.c_str(), file_name);
    else
      report(sink, context,
             "Failed to decompress '%s' from data package '%s': it gives %d bytes instead of %u.",
             entry.path.c_str(), file_name, produced, entry.size_uncompressed);
    return false;
  }
  // `bytes` changes only on success.
  bytes.swap(unpacked);
  return true;
}

void load_data_package(const char* name)
{
  if (!name || !*name)
  {
    LB_WARNING("A data source needs a name; the empty one is skipped.");
    return;
  }
  // The name becomes a folder path; one that climbs out of the working directory is refused.
  if (!is_safe_data_path(name))
  {
    LB_WARNING("Refused data source '%s': its name must be a relative path without '..'.", name);
    return;
  }
  DataSource* known = find_source(name);
  // A source whose package is already open is left as it is.
  if (known && known->package != Platform::no_file)
    return;
  // A source registered before its package existed (or from another working directory) keeps
  // its place in the search order and gets its package now.
  DataSource& source = known ? *known : state.sources.emplace_back();
  // A new source is added to the search order before its package is opened. If the open or the
  // index fails, it stays registered without a package, and its folder is still searched.
  if (!known)
  {
    source.name = name;
    source.id = Name(name);
    source.package_file = source.name + ".lbpkg";
  }

  // The package file is opened relative to the working directory.
  const Platform::FileHandle file = Platform::open_for_reading(source.package_file.c_str());
  if (file == Platform::no_file)
  {
    LB_WARNING("Failed to load data package '%s'...", source.package_file.c_str());
    return;
  }
  PackageIndex index;
  if (!read_package_index(file, source.package_file.c_str(), index, &warn_sink, nullptr))
  {
    Platform::close_file(file);
    return;
  }
  source.package = file;
  source.entries = std::move(index.entries);
  source.lookup.reserve(source.entries.size());
  // Duplicate paths were refused while reading the index, so every entry gets a lookup slot.
  for (u32 i = 0; i < source.entries.size(); ++i)
    source.lookup.emplace(source.entries[i].path, i);
  LB_INFO("Loaded data package '%s' with %zu files...", source.package_file.c_str(), source.entries.size());
}

void load_data_sources()
{
  LB_INFO("Loading data packages...");
  Log::indent();
  // "base" is registered first, so it is searched before the app's own sources.
  load_data_package("base");
  for (const Name& name : get_app_metadata().data_sources)
    load_data_package(name.text());
  Log::unindent();
}

bool is_data_source_registered(const char* name)
{
  // True also for a source whose package could not be loaded.
  return name && find_source(name);
}

void list_data_sources(Array<Name>& names)
{
  for (const DataSource& source : state.sources)
    names.push_back(source.id);
}

// Search order: the packages of all sources in registration order, then their folders in the same
// order, then the plain path. The first place that holds the file decides the result, even when
// its read fails.
bool read_file(const char* path, Array<u8>& bytes, u32 source_flags)
{
  if (!path)
  {
    LB_WARNING("File '' not found.");
    return false;
  }
  const bool from_sources = (source_flags & SourceFlags::resources) != 0;
  const bool safe = is_safe_data_path(path);
  // An unsafe path is refused only when plain_path is not allowed; with plain_path it skips the
  // sources and is read as given.
  if (from_sources && !safe && !(source_flags & SourceFlags::plain_path))
  {
    LB_WARNING("Refused to read '%s': paths inside data sources must be relative and must not contain '..'.",
               path);
    return false;
  }

  if (safe && (source_flags & SourceFlags::packages))
  {
    const String key(path);
    for (const DataSource& source : state.sources)
    {
      const auto found = source.lookup.find(key);
      if (found != source.lookup.end())
        return read_package_entry(source.package, source.package_file.c_str(), source.entries[found->second],
                                  bytes, &warn_sink, nullptr);
    }
  }
  if (safe && (source_flags & SourceFlags::folders))
  {
    for (const DataSource& source : state.sources)
    {
      const String full = source.name + "/" + path;
      bool found = false;
      const bool ok = read_loose_file(full.c_str(), bytes, found);
      if (found)
        return ok;
    }
  }
  if (source_flags & SourceFlags::plain_path)
  {
    bool found = false;
    const bool ok = read_loose_file(path, bytes, found);
    if (found)
      return ok;
  }
  LB_WARNING("File '%s' not found.", path);
  return false;
}

namespace
{
// Folders inside data sources are listed only by safe relative paths.
bool listable_folder(const char* folder)
{
  // An empty folder means the root of each source.
  if (!*folder || is_safe_data_path(folder))
    return true;
  LB_WARNING("Refused to list '%s': folders inside data sources must be relative and must not contain '..'.",
             folder);
  return false;
}
} // namespace

// Package entries match when `folder` and `extension` occur anywhere in the path, while folder
// walks list only the direct files of the exact folder. Entries already in `out` are not added
// again.
void list_files(const char* folder, const char* extension, Array<FileListingEntry>& out, u32 source_flags)
{
  if (!folder)
    folder = "";
  if (!extension)
    extension = "";
  Listing listing{out, {}};
  listing.listed.reserve(out.size());
  for (const FileListingEntry& entry : out)
    listing.listed.insert(entry.path);

  if (source_flags & SourceFlags::packages)
  {
    for (const DataSource& source : state.sources)
      for (const PackageIndexEntry& entry : source.entries)
        if (entry.path.find(folder) != String::npos && entry.path.find(extension) != String::npos)
          listing.add(source.id, entry.path);
  }

  const String prefix = folder_prefix(folder);
  // With plain_path the source folders are not walked; only the plain folder is listed.
  if ((source_flags & SourceFlags::folders) && !(source_flags & SourceFlags::plain_path))
  {
    if (!listable_folder(folder))
      return;
    for (const DataSource& source : state.sources)
      if (!walk_folder(std::string(source.name.c_str()) + "/" + folder, prefix, extension, source.id,
                       listing))
        return;
  }

  if (source_flags & SourceFlags::plain_path)
    walk_folder(*folder ? folder : ".", prefix, extension, LB_NAME("filesystem"), listing);
}

// The caller's paths seed the listing so they are not repeated; only newly found paths are
// appended.
void list_file_paths(const char* folder, const char* extension, Array<String>& paths, u32 source_flags)
{
  Array<FileListingEntry> listing;
  listing.reserve(paths.size());
  for (const String& path : paths)
    listing.push_back({Name(), path});
  const size_t known = listing.size();
  list_files(folder, extension, listing, source_flags);
  for (size_t i = known; i < listing.size(); ++i)
    paths.push_back(std::move(listing[i].path));
}

// Walks every source's folder recursively and collects folders relative to the source root, each
// with a trailing '/'. Folders already in `folders`, or found in an earlier source, are added
// once, using a linear search.
void list_subfolders(const char* folder, Array<String>& folders)
{
  namespace fs = std::filesystem;
  if (!folder)
    folder = "";
  if (!listable_folder(folder))
    return;
  for (const DataSource& source : state.sources)
  {
    const fs::path source_root(source.name.c_str());
    const fs::path root = source_root / folder;
    std::error_code error;
    if (!fs::is_directory(root, error))
      continue;
    for (fs::recursive_directory_iterator walk(root, fs::directory_options::none, error), end;
         !error && walk != end; walk.increment(error))
    {
      std::error_code kind_error;
      // Symlinked folders and entries whose type cannot be read are skipped.
      if (!walk->is_directory(kind_error) || walk->is_symlink(kind_error))
        continue;
      const std::string relative = fs::relative(walk->path(), source_root, kind_error).generic_string();
      // A relative path that fails or climbs out with ".." is not listed.
      if (kind_error || !is_safe_data_path(relative.c_str()))
        continue;
      String entry((relative + "/").c_str());
      if (std::find(folders.begin(), folders.end(), entry) == folders.end())
        folders.push_back(std::move(entry));
    }
    // A failed walk ends only this source's folders; the next source is still walked.
    if (error)
      LB_WARNING("Failed to walk the folder '%s' (%s).", root.generic_string().c_str(),
                 error.message().c_str());
  }
}
} // namespace Lumbra::Core
