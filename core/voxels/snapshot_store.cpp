// The process-wide snapshot store, the refresh and restore rules, and the ".lvs" folder of a world.
#include "core/voxels/snapshot_store.h"

#include "core/file_system.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/uuid.h"
#include "core/voxels/voxel_grid.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

namespace Lumbra::Core::Voxels::SnapshotStore
{
namespace
{
namespace fs = std::filesystem;

using UuidSet = std::unordered_set<u64, std::hash<u64>, std::equal_to<u64>, Memory::EASTLAllocator<u64>>;

struct State
{
  HashMap<u64, Array<u8>> entries;
  // Uuids that a component other than their owner kept sharing since the last save. The owner must
  // not overwrite such an entry with different voxels: the sharer has already been written out
  // pointing at it, so the owner moves to a fresh uuid instead.
  UuidSet kept_shared;
  FileWriter writer = nullptr;
} state;

constexpr const char* extension = ".lvs";

// Each snapshot reaches the disk before the folder holding the set is swapped into place.
bool write_plain_file(const std::string& path, const u8* bytes, size_t size)
{
  return Platform::write_file_atomically(path, bytes, size);
}

bool same_bytes(const Array<u8>& a, const Array<u8>& b)
{
  // The hash first: different snapshots almost always differ there, and it is what a file written
  // by anyone else would be compared by; the bytes settle the rare collision.
  return voxel_hash(a) == voxel_hash(b) && a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool all_non_zero(glm::u16vec3 size)
{
  return size.x && size.y && size.z;
}

bool grid_equals_resource(const Subject& subject)
{
  const u64 count = voxel_count(subject.dimensions);
  if (voxel_hash(subject.voxels, count) != subject.resource_hash)
    return false;
  if (!subject.resource_blob)
    return true;
  Array<u8> resource;
  // A resource grid that does not decompress cannot vouch for the component's voxels.
  if (!decompress_blob(subject.resource_blob, subject.resource_blob_size, resource))
    return false;
  return resource.size() == count && (count == 0 || std::memcmp(resource.data(), subject.voxels, count) == 0);
}

bool needs_snapshot(const Subject& subject)
{
  if (subject.snapshot_uuid != no_snapshot)
    return true;
  if (!subject.has_resource)
    return all_non_zero(subject.custom_size);
  return !grid_equals_resource(subject);
}

u64 fresh_uuid()
{
  u64 uuid = new_uuid();
  while (uuid == no_snapshot || state.entries.count(uuid))
    uuid = new_uuid();
  return uuid;
}

// ---- Files ----

// The stem (before the first dot) as a hexadecimal number: leading hex digits, up to the first
// other character. False for more than 16 digits, which no uuid has.
bool parse_stem(const String& name, u64& uuid)
{
  u64 value = 0;
  u32 digits = 0;
  for (char c : name)
  {
    u32 digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<u32>(c - 'A' + 10);
    else
      break;
    if (++digits > 16)
      return false;
    value = (value << 4) | digit;
  }
  uuid = value;
  return true;
}

bool ends_with(const String& text, const char* suffix)
{
  const size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The ".lvs" files directly inside `folder` (package listings match by substring, so files of
// subfolders and of sibling folders sharing the prefix are filtered out here).
void list_snapshot_files(const std::string& folder, Array<FileListingEntry>& files)
{
  Array<FileListingEntry> listing;
  list_files(folder.c_str(), extension, listing, SourceFlags::resources);
  String prefix(folder.c_str());
  if (!prefix.empty() && prefix.back() != '/')
    prefix += '/';
  for (FileListingEntry& entry : listing)
  {
    if (entry.path.compare(0, prefix.size(), prefix) != 0)
      continue;
    if (entry.path.find('/', prefix.size()) != String::npos || !ends_with(entry.path, extension))
      continue;
    files.push_back(std::move(entry));
  }
}

// Only the sizes are checked here; the payload is looked at when a component restores from it.
bool plausible_blob(const Array<u8>& bytes)
{
  u32 payload = 0;
  return bytes.size() <= blob_capacity(max_payload_bytes) &&
         blob_payload_size(bytes.data(), bytes.size(), payload) && payload >= payload_header_bytes &&
         payload <= max_payload_bytes;
}

u32 load_files(const Array<FileListingEntry>& files)
{
  u32 taken = 0;
  for (const FileListingEntry& file : files)
  {
    const String name = file.path.substr(file.path.rfind('/') + 1);
    u64 uuid = 0;
    if (!parse_stem(name, uuid) || uuid == no_snapshot)
    {
      LB_WARNING("The snapshot file '%s' is not named after a snapshot uuid; it is skipped.",
                 file.path.c_str());
      continue;
    }
    Array<u8> bytes;
    if (!read_file(file.path.c_str(), bytes, SourceFlags::resources))
      continue;
    if (!plausible_blob(bytes))
    {
      LB_WARNING("The snapshot file '%s' does not hold a voxel snapshot (bad sizes); it is skipped.",
                 file.path.c_str());
      continue;
    }
    state.entries[uuid] = std::move(bytes);
    ++taken;
  }
  return taken;
}

std::string without_trailing_separator(const std::string& folder)
{
  std::string path = folder;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
    path.pop_back();
  return path;
}

bool contains_sorted(const Array<u64>& sorted, u64 uuid)
{
  return std::binary_search(sorted.begin(), sorted.end(), uuid);
}

Array<u64> sorted_copy(const Array<u64>& uuids)
{
  Array<u64> sorted(uuids);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

void remove_quietly(const std::string& path)
{
  std::error_code ignored;
  fs::remove_all(path, ignored);
}
} // namespace

bool build_snapshot_payload(const u8* voxels, glm::u16vec3 dimensions, Array<u8>& blob)
{
  if (dimensions.x > max_snapshot_axis || dimensions.y > max_snapshot_axis ||
      dimensions.z > max_snapshot_axis)
    return false;
  const u64 count = voxel_count(dimensions);
  Array<u8> payload(payload_header_bytes + count);
  payload[0] = static_cast<u8>(dimensions.x);
  payload[1] = static_cast<u8>(dimensions.y);
  payload[2] = static_cast<u8>(dimensions.z);
  if (count)
    std::memcpy(payload.data() + payload_header_bytes, voxels, count);
  return compress_blob(payload.data(), payload.size(), blob);
}

u64 refresh(const Subject& subject)
{
  if (!needs_snapshot(subject))
    return subject.snapshot_uuid;
  Array<u8> blob;
  if (!build_snapshot_payload(subject.voxels, subject.dimensions, blob))
  {
    LB_WARNING("A voxel shape of %u x %u x %u voxels is larger than a snapshot can hold (%u per axis); its "
               "changed voxels are not saved.",
               subject.dimensions.x, subject.dimensions.y, subject.dimensions.z, max_snapshot_axis);
    return no_snapshot;
  }

  const u64 own = subject.node_uuid == no_snapshot ? fresh_uuid() : subject.node_uuid;
  const u64 current = subject.snapshot_uuid;
  u64 result = own;
  if (current != no_snapshot && current != own)
  {
    // A copied component points at the snapshot of the shape it was copied from; it keeps
    // sharing it while the voxels are the same.
    const Array<u8>* stored = find(current);
    if (!stored || same_bytes(*stored, blob))
    {
      result = current;
      state.kept_shared.insert(current);
    }
  }
  if (result == own && state.kept_shared.count(own))
  {
    const Array<u8>* stored = find(own);
    if (stored && !same_bytes(*stored, blob))
      result = fresh_uuid();
  }
  put(result, std::move(blob));
  return result;
}

bool restore(u64& snapshot_uuid, u8* voxels, glm::u16vec3 dimensions)
{
  if (snapshot_uuid == no_snapshot)
    return false;
  const Array<u8>* blob = find(snapshot_uuid);
  if (!blob)
  {
    snapshot_uuid = no_snapshot;
    return false;
  }
  Array<u8> payload;
  const bool decoded = decompress_blob(blob->data(), blob->size(), payload, max_payload_bytes) &&
                       payload.size() >= payload_header_bytes &&
                       payload.size() == payload_header_bytes + u64(payload[0]) * payload[1] * payload[2];
  if (!decoded)
  {
    LB_WARNING("The voxel snapshot %016" PRIx64 " is damaged (its sizes do not agree); the shape starts from "
               "its resource.",
               snapshot_uuid);
    snapshot_uuid = no_snapshot;
    return false;
  }

  const u64 count = voxel_count(dimensions);
  if (count)
    std::memset(voxels, 0, count);
  const u32 stored_x = payload[0], stored_y = payload[1], stored_z = payload[2];
  const u32 row = std::min<u32>(dimensions.x, stored_x);
  const u32 rows = std::min<u32>(dimensions.y, stored_y);
  const u32 layers = std::min<u32>(dimensions.z, stored_z);
  const u8* stored = payload.data() + payload_header_bytes;
  for (u32 z = 0; z < layers; ++z)
    for (u32 y = 0; y < rows; ++y)
      std::memcpy(voxels + voxel_index(dimensions, 0, y, z), stored + (u64(y) + u64(stored_y) * z) * stored_x,
                  row);
  return true;
}

u32 load_folder(const char* folder)
{
  if (!folder || !*folder)
    return 0;
  const std::string path = without_trailing_separator(folder);
  Array<FileListingEntry> files;
  list_snapshot_files(path, files);
  // An interrupted save can leave the old set only in its set-aside folder.
  if (files.empty())
    list_snapshot_files(set_aside_folder(path), files);
  const u32 taken = load_files(files);
  if (taken)
    LB_INFO("Loaded %u voxel snapshots from '%s'...", taken, path.c_str());
  return taken;
}

bool save_folder(const std::string& folder, const Array<u64>& live, const Array<u64>& leave_out)
{
  const Array<u64> live_sorted = sorted_copy(live);
  const Array<u64> left_out = sorted_copy(leave_out);
  for (auto entry = state.entries.begin(); entry != state.entries.end();)
  {
    if (contains_sorted(live_sorted, entry->first))
      ++entry;
    else
      entry = state.entries.erase(entry);
  }
  state.kept_shared.clear();

  Array<u64> written;
  for (const auto& entry : state.entries)
    if (!contains_sorted(left_out, entry.first))
      written.push_back(entry.first);
  std::sort(written.begin(), written.end());

  const std::string target = without_trailing_separator(folder);
  const std::string saving = saving_folder(target);
  const std::string aside = set_aside_folder(target);
  std::error_code error;

  // A save interrupted earlier may have left its half-written set behind.
  fs::remove_all(saving, error);
  if (error)
  {
    LB_WARNING("Failed to save voxel snapshots: '%s' could not be removed (%s).", saving.c_str(),
               error.message().c_str());
    return false;
  }
  if (!written.empty())
  {
    fs::create_directories(saving, error);
    if (error)
    {
      LB_WARNING("Failed to create the snapshot folder '%s' (%s).", saving.c_str(), error.message().c_str());
      return false;
    }
    const FileWriter writer = state.writer ? state.writer : &write_plain_file;
    for (u64 uuid : written)
    {
      const Array<u8>& bytes = state.entries[uuid];
      const std::string path = saving + "/" + file_name(uuid);
      if (!writer(path, bytes.data(), bytes.size()))
      {
        LB_WARNING("Failed to write the voxel snapshot '%s'; the snapshots of '%s' stay as they were.",
                   path.c_str(), target.c_str());
        remove_quietly(saving);
        return false;
      }
    }
  }

  // The swap: the old set goes aside, the new one takes its place, then the old one is dropped.
  const bool had_old = fs::exists(target, error);
  if (error)
  {
    LB_WARNING("Failed to save voxel snapshots: '%s' cannot be looked at (%s).", target.c_str(),
               error.message().c_str());
    remove_quietly(saving);
    return false;
  }
  if (had_old)
  {
    fs::remove_all(aside, error);
    if (!error)
      fs::rename(target, aside, error);
    if (error)
    {
      LB_WARNING("Failed to replace the snapshot folder '%s' (%s); it stays as it was.", target.c_str(),
                 error.message().c_str());
      remove_quietly(saving);
      return false;
    }
  }
  if (!written.empty())
  {
    fs::rename(saving, target, error);
    if (error)
    {
      LB_WARNING("Failed to put the new snapshot folder '%s' in place (%s); the old one is kept.",
                 target.c_str(), error.message().c_str());
      std::error_code ignored;
      if (had_old)
        fs::rename(aside, target, ignored);
      remove_quietly(saving);
      return false;
    }
  }
  fs::remove_all(aside, error);
  if (error)
    LB_WARNING("The old snapshot folder '%s' could not be removed (%s).", aside.c_str(),
               error.message().c_str());
  return true;
}

void clear()
{
  state.entries.clear();
  state.kept_shared.clear();
}

u32 count()
{
  return static_cast<u32>(state.entries.size());
}

bool contains(u64 uuid)
{
  return state.entries.count(uuid) != 0;
}

const Array<u8>* find(u64 uuid)
{
  const auto found = state.entries.find(uuid);
  return found == state.entries.end() ? nullptr : &found->second;
}

void put(u64 uuid, Array<u8> blob)
{
  state.entries[uuid] = std::move(blob);
}

std::string file_name(u64 uuid)
{
  char name[32];
  std::snprintf(name, sizeof(name), "%016" PRIx64 "%s", uuid, extension);
  return name;
}

std::string folder_of_world_file(const std::string& world_file)
{
  const size_t separator = world_file.find_last_of("/\\");
  const size_t dot = world_file.rfind('.');
  const bool has_extension =
      dot != std::string::npos && (separator == std::string::npos || dot > separator + 1);
  return (has_extension ? world_file.substr(0, dot) : world_file) + ".snapshots";
}

std::string saving_folder(const std::string& folder)
{
  return without_trailing_separator(folder) + ".saving";
}

std::string set_aside_folder(const std::string& folder)
{
  return without_trailing_separator(folder) + ".previous";
}

void set_file_writer(FileWriter writer)
{
  state.writer = writer;
}
} // namespace Lumbra::Core::Voxels::SnapshotStore
