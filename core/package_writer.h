// Writing, listing and checking ".lbpkg" data packages: the work behind the `lumbra-pack` tool,
// shared with the tests. The package layout is described in core/file_system.h.
//
// Checksum of an entry: 32-bit FNV-1a over the file's uncompressed bytes (offset basis
// 0x811C9DC5, prime 0x01000193, xor then multiply for each byte). The engine stores it but only
// `check_package` verifies it.
#pragma once
#include "core/file_system.h"

namespace Lumbra::Core
{
constexpr u32 fnv1a_offset_basis = 0x811C9DC5u;
constexpr u32 fnv1a_prime = 0x01000193u;
u32 package_checksum(const void* bytes, size_t count);

// Where the functions below send their lines. A missing function sends progress to the log at
// INFO and problems at WARNING.
struct PackageReport
{
  void (*progress)(void* context, const char* line) = nullptr;
  void (*problem)(void* context, const char* line) = nullptr;
  void* context = nullptr;
};

struct PackStatistics
{
  u32 files = 0;
  u64 bytes_uncompressed = 0;
  u64 bytes_compressed = 0;
  u64 package_bytes = 0;
};

// Packs every regular file below `folder`, subfolders included, into `output`. Members are
// sorted by path, so the same folder always gives the same package. The package is written to
// "<output>.partial" and renamed into place only when all of it was written; on failure nothing
// at `output` changes. Files over 1 GiB and data areas over 4 GiB are refused.
bool pack_folder(const char* folder, const char* output, const PackageReport& report,
                 PackStatistics* statistics = nullptr);

// Reads the checked index of a package file (see read_package_index). False when the file cannot
// be opened or its index is unusable; refused entries are reported and counted in `index`.
bool list_package(const char* package, PackageIndex& index, const PackageReport& report);

struct CheckStatistics
{
  u32 entries = 0; // entries the index announces, refused ones included
  u32 failed = 0;  // refused by the index check, or failing to decompress or to match the checksum
};

// Decompresses every entry and verifies its size and checksum. True only when the whole package
// is sound.
bool check_package(const char* package, const PackageReport& report, CheckStatistics* statistics = nullptr);
} // namespace Lumbra::Core
