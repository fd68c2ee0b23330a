// File access: data sources (a ".lbpkg" data package and/or a loose folder of the same name),
// reading a file by path through them, folder listings by extension, and the checked reading of
// a package's index and entries that the engine and the packing tool share.
//
// Package file layout (integers little-endian):
//   u32 N | N bytes of JSON index | data area
// The index is one object; each member name is a file's path with '/' separators and each value
// is {"byte_offset", "size_compressed", "size_uncompressed", "checksum"}, unsigned 32-bit.
// A file's bytes are one raw LZ4 block at 4 + N + byte_offset. The checksum is the packing tool's
// (see core/package_writer.h); the engine carries it but does not verify it on reads.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/platform/files.h"

namespace Lumbra::Core
{
// Where read_file and the listings look. Resource loading passes `resources`.
namespace SourceFlags
{
constexpr u32 packages = 0x1;   // the index of every loaded data package
constexpr u32 folders = 0x2;    // "<source name>/<path>" for every data source
constexpr u32 plain_path = 0x4; // the path as it stands (relative to the working directory or absolute)
constexpr u32 resources = packages | folders;
} // namespace SourceFlags

// Largest file a package may announce. Far above any resource the engine loads, and low enough
// that a damaged index can never make a reader allocate gigabytes.
constexpr u32 max_package_entry_bytes = 1u << 30; // 1 GiB
// The matching limit for an entry's compressed bytes: LZ4's worst case for the largest file.
constexpr u32 max_package_entry_compressed_bytes =
    max_package_entry_bytes + max_package_entry_bytes / 255u + 16u;

// Registers the data source `name` (from here on it exists, whatever else happens) and loads
// "<name>.lbpkg" from the working directory if there is one. A missing or damaged package logs a
// WARNING; the source then serves from its folder only. Loading a name again does nothing once
// its package is loaded, and otherwise tries the package file again.
void load_data_package(const char* name);
// Start-up: logs "Loading data packages...", then loads "base" and each name of the application
// metadata's "data_sources", in that order.
void load_data_sources();
bool is_data_source_registered(const char* name);
// Appends the name of every registered data source, in search order.
void list_data_sources(Array<Name>& names);

// Replaces `bytes` with the whole file. Packages shadow folders: a path found in any package is
// never read from a folder. On failure logs a WARNING, returns false and leaves `bytes` as it was.
// Paths inside data sources must be relative without ".." parts; under plain_path the caller's
// path is used as it stands.
bool read_file(const char* path, Array<u8>& bytes, u32 source_flags);

struct FileListingEntry
{
  Name data_source; // the package or folder the file was found in, or `filesystem` for plain_path
  String path;
};

// Appends every matching file not yet in `listing` (compared by path), in this order:
// - packages: entries whose path contains `folder` and contains `extension` (substring tests,
//   so files in subfolders are included);
// - folders (when plain_path is not set): the direct files of "<source>/<folder>" whose
//   extension, everything from the first "." of the file name, contains `extension`;
// - plain_path: the direct files of `folder` as it stands, by the same rule, as `filesystem`.
// A folder that does not exist contributes nothing; other errors of a folder walk log a WARNING
// naming the failed operation and end the listing.
void list_files(const char* folder, const char* extension, Array<FileListingEntry>& listing,
                u32 source_flags);
void list_file_paths(const char* folder, const char* extension, Array<String>& paths, u32 source_flags);
// Appends every folder below `folder` in the data sources' folders not yet in `folders`, relative
// to its source and ending in '/' ("media/meshes/a/"), in source order. Links are not followed:
// one could lead out of the data source. Packages need no walk: their listings already match
// paths below a folder.
void list_subfolders(const char* folder, Array<String>& folders);

// True for a path that stays inside a data source: not empty, not absolute (no leading '/' or
// '\\', no drive letter) and no ".." part between either kind of separator.
bool is_safe_data_path(const char* path);
// True for one plain file or folder name: a safe data path without any separator that is not "."
// or "..". World names, save data names and the active data source (`ed_active_data_source`,
// where the editor writes) must be such names.
bool is_plain_file_name(const char* name);

// ---- Reading a package, shared by the engine and the packing tool ----

struct PackageIndexEntry
{
  String path;
  u32 byte_offset = 0;
  u32 size_compressed = 0;
  u32 size_uncompressed = 0;
  u32 checksum = 0;
  u64 absolute_offset = 0; // 4 + N + byte_offset
};

struct PackageIndex
{
  Array<PackageIndexEntry> entries; // in index order, only entries that passed every check
  u32 rejected_entries = 0;         // entries refused by a check (each reported)
  u32 index_length = 0;
  u64 file_size = 0;
};

// Receives one sentence per problem found in a package.
using PackageProblemSink = void (*)(void* context, const char* message);

// Reads and checks the index of an open package: the index length against the file size, the
// JSON, each member's type, its path, its sizes against the caps and its bytes against the data
// area (in 64-bit arithmetic). Refused entries are reported and skipped. False when the package
// as a whole is unusable (then `index` has no entries).
bool read_package_index(Platform::FileHandle file, const char* file_name, PackageIndex& index,
                        PackageProblemSink sink, void* context);
// Reads and decompresses one checked entry. A block that does not decompress to exactly
// size_uncompressed bytes is reported and false; `bytes` is only replaced on success.
bool read_package_entry(Platform::FileHandle file, const char* file_name, const PackageIndexEntry& entry,
                        Array<u8>& bytes, PackageProblemSink sink, void* context);
} // namespace Lumbra::Core
