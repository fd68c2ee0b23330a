// JSON documents at the file boundary: parsing bytes with a cap on nesting depth, and saving a
// document as two-space pretty JSON that replaces the old file atomically.
#pragma once
#include "core/memory.h"

#include <rapidjson/document.h>

#include <string>

namespace Lumbra::Core
{
using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;
using JsonAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;

// Deeper than any file the engine writes (a world file nests 6 levels), and low enough that
// nothing that later walks a document recursively can run out of stack.
constexpr u32 default_json_depth_limit = 64;

// Parses `size` bytes (no terminator needed) into `document`. The parser works iteratively and
// stops at the first array or object nested deeper than `depth_limit`. On failure logs the WARNING
// "Failed to parse JSON file with the following error: '%s'" and returns false; `document` is
// then null.
bool parse_json(const void* bytes, size_t size, JsonDocument& document,
                u32 depth_limit = default_json_depth_limit);
inline bool parse_json(const Array<u8>& bytes, JsonDocument& document,
                       u32 depth_limit = default_json_depth_limit)
{
  return parse_json(bytes.data(), bytes.size(), document, depth_limit);
}

// Reads the file at `path` (relative to the working directory, or absolute) through a 64 KiB
// stream. Logs the WARNING "File '%s' not found." when it cannot be opened and "Failed to parse
// JSON file '%s' with the following error: '%s'" when it does not parse; then returns false.
bool read_json_file(const char* path, JsonDocument& document);

// Writes `value` as pretty JSON over `path` through Platform::write_file_atomically, creating missing
// folders first. On any failure logs the WARNING "Failed to write file '%s'" and returns false: the
// old file, if any, is left as it was. Numbers JSON cannot hold (NaN, infinities) fail the write
// rather than produce a file nobody can read back.
bool write_json_file(const std::string& path, const JsonValue& value);

// "uuid": {"value": n}; readers also take a plain number.
void write_uuid(JsonValue& object, JsonAllocator& allocator, u64 uuid);
bool read_uuid(const JsonValue& object, u64& uuid);
// An unsigned 64-bit member written as {"value": n} or as a plain number; false (quietly) when it
// is missing or not such a number.
bool read_u64_member(const JsonValue& object, const char* member, u64& value);
} // namespace Lumbra::Core
