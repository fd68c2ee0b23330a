// The shader cache index and the ".lbsc" code files.
#include "renderer/src/shader_cache.h"

#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"

#include <spirv-tools/libspirv.h>

#include <cstring>
#include <string>

namespace Lumbra::Renderer::ShaderCache
{
namespace
{
using Core::Array;
using Core::String;

// The first word of every SPIR-V module; is_valid_spirv rejects a module whose first word differs
// before the validator is started.
constexpr u32 spirv_magic = 0x07230203u;
// The SPIR-V header is five words long, so a module with fewer words cannot be valid and is
// rejected as too short.
constexpr size_t spirv_header_words = 5;

// One index record. set_hash overwrites an existing record instead of appending, so no cache name
// ever appears twice.
struct Entry
{
  String cache_name;
  u32 hash = 0;
};

struct State
{
  Array<Entry> entries; // few hundred at most: a linear search is cheaper than hashing strings twice
} state;

// Compares the whole string. The returned pointer points into state.entries, and a later push_back
// in set_hash can move it, so callers use it at once.
Entry* find_entry(const char* cache_name)
{
  for (Entry& entry : state.entries)
    if (entry.cache_name == cache_name)
      return &entry;
  return nullptr;
}
} // namespace

void load_index()
{
  // Clearing first means every early return below leaves an empty index, and with an empty index
  // every program is compiled.
  state.entries.clear();
  const std::string path = std::string(read_folder) + index_file_name;
  Array<u8> bytes;
  // A missing index is the normal first start; read it only when some data source has it.
  Array<Core::FileListingEntry> listing;
  // The presence test compares full paths, so a listing entry must equal
  // "media/shaders/shader_cache.json" exactly to count.
  Core::list_files(read_folder, ".json", listing, Core::SourceFlags::resources);
  bool present = false;
  for (const Core::FileListingEntry& entry : listing)
    present = present || entry.path == path.c_str();
  if (!present || !Core::read_file(path.c_str(), bytes, Core::SourceFlags::resources))
    return;
  Core::JsonDocument document;
  if (!Core::parse_json(bytes, document))
  {
    LB_WARNING("Shader cache index '%s' is damaged; every program will be compiled.", path.c_str());
    return;
  }
  if (!document.IsObject())
  {
    LB_WARNING("Shader cache index '%s' is not a JSON object; every program will be compiled.", path.c_str());
    return;
  }
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member)
  {
    if (!member->value.IsUint())
    {
      LB_WARNING("Shader cache entry '%s' is not an unsigned 32-bit number; ignored.",
                 member->name.GetString());
      continue;
    }
    // If a name occurs twice in the JSON, the later member's value wins, because set_hash updates
    // the existing record.
    set_hash(member->name.GetString(), member->value.GetUint());
  }
}

void clear_index()
{
  state.entries.clear();
}

bool find_hash(const char* cache_name, u32& hash)
{
  const Entry* entry = find_entry(cache_name);
  if (!entry)
    return false;
  hash = entry->hash;
  return true;
}

// Updates the hash in place when the name is known and appends a record otherwise, so index_size
// counts distinct names.
void set_hash(const char* cache_name, u32 hash)
{
  if (Entry* entry = find_entry(cache_name))
  {
    entry->hash = hash;
    return;
  }
  state.entries.push_back(Entry{String(cache_name), hash});
}

u32 index_size()
{
  return static_cast<u32>(state.entries.size());
}

bool save_index()
{
  Core::JsonDocument document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  // Members come out in the order of state.entries: the names that were loaded, then names added
  // since.
  for (const Entry& entry : state.entries)
  {
    // The key is copied into the document's allocator with its explicit length, so the document
    // does not point into entry.cache_name.
    rapidjson::Value key(entry.cache_name.c_str(), static_cast<rapidjson::SizeType>(entry.cache_name.size()),
                         allocator);
    document.AddMember(key, rapidjson::Value(entry.hash), allocator);
  }
  // The result is ignored here; when the folder is missing, write_json_file fails and that failure
  // is returned.
  Core::Platform::create_folder(write_folder);
  return Core::write_json_file(std::string(write_folder) + index_file_name, document);
}

bool write_code(const char* cache_name, const u32* words, size_t count)
{
  if (!Core::Platform::create_folder(write_folder))
  {
    LB_WARNING("Failed to write file '%s'", write_folder);
    return false;
  }
  // The file is the words in little-endian order; the engine only runs on little-endian hosts,
  // so the in-memory words are already that layout.
  const std::string path = std::string(write_folder) + cache_name + code_extension;
  // `count` is in words, so 1000 words become a 4000-byte file. The write goes through a temporary
  // file, so a reader never sees a partly written module.
  return Core::Platform::write_file_atomically(path, words, count * sizeof(u32));
}

// The data is loaded into a local array and swapped in only after validation, so on every failure
// `words` keeps its previous contents.
bool read_code(const char* cache_name, Array<u32>& words)
{
  const std::string stem = std::string(read_folder) + cache_name;
  const std::string path = stem + code_extension;
  LB_INFO("Trying to load shader cache file '%s' from cache...", stem.c_str());
  Array<Core::FileListingEntry> listing;
  Core::list_files(read_folder, code_extension, listing, Core::SourceFlags::resources);
  bool present = false;
  for (const Core::FileListingEntry& entry : listing)
    present = present || entry.path == path.c_str();
  Array<u8> bytes;
  if (!present || !Core::read_file(path.c_str(), bytes, Core::SourceFlags::resources))
  {
    LB_WARNING("Shader cache file '%s' not found!", stem.c_str());
    return false;
  }
  // For example, a 4002-byte file fails here, before anything is copied.
  if (bytes.size() % sizeof(u32) != 0)
  {
    LB_WARNING("Shader cache file '%s' is damaged (its size is not a multiple of 4 bytes)!", stem.c_str());
    return false;
  }
  // Copying avoids reading the byte buffer as u32 in place. An empty file skips the copy and then
  // fails the header check.
  Array<u32> loaded(bytes.size() / sizeof(u32));
  if (!bytes.empty())
    std::memcpy(loaded.data(), bytes.data(), bytes.size());
  const char* reason = "";
  if (!is_valid_spirv(loaded.data(), loaded.size(), &reason))
  {
    LB_WARNING("Shader cache file '%s' is damaged (%s)!", stem.c_str(), reason);
    return false;
  }
  words.swap(loaded);
  return true;
}

bool is_valid_spirv(const u32* words, size_t count, const char** reason)
{
  const char* ignored = nullptr;
  // `why` refers to the caller's pointer or to a local, so the assignments below always have a
  // target whether or not `reason` is given.
  const char*& why = reason ? *reason : ignored;
  if (!words || count < spirv_header_words)
  {
    why = "shorter than a SPIR-V header";
    return false;
  }
  if (words[0] != spirv_magic)
  {
    why = "no SPIR-V magic number";
    return false;
  }
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
  spv_const_binary_t binary{words, count};
  spv_diagnostic diagnostic = nullptr;
  // The cheap checks run first; the validator runs only on words that look like SPIR-V. The
  // context and the diagnostic are destroyed on this path whatever the result.
  const spv_result_t result = spvValidate(context, &binary, &diagnostic);
  // The validator's detailed message goes only to the verbose log. The caller receives the fixed
  // reason.
  if (result != SPV_SUCCESS && diagnostic)
    LB_VERBOSE("SPIR-V validator: %s", diagnostic->error);
  spvDiagnosticDestroy(diagnostic);
  spvContextDestroy(context);
  if (result != SPV_SUCCESS)
  {
    why = "rejected by the SPIR-V validator";
    return false;
  }
  return true;
}
} // namespace Lumbra::Renderer::ShaderCache
