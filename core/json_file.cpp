// Parsing JSON with a nesting cap, and saving JSON so that a failed save never damages the old file.
#include "core/json_file.h"

#include "core/log.h"
#include "core/platform/files.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>

namespace Lumbra::Core
{
namespace
{
// Passes every parse event on to the document and stops the parse at the first array or object
// that would nest deeper than the limit. With the iterative parser this keeps both the parser and
// every later recursive walk of the document (copies, writers) off deep stacks.
template <typename Handler> struct DepthCap
{
  Handler& out;
  u32 limit;
  u32 depth = 0;
  bool too_deep = false;

  bool open()
  {
    if (++depth > limit)
    {
      too_deep = true;
      return false;
    }
    return true;
  }

  bool Null() { return out.Null(); }
  bool Bool(bool value) { return out.Bool(value); }
  bool Int(int value) { return out.Int(value); }
  bool Uint(unsigned value) { return out.Uint(value); }
  bool Int64(int64_t value) { return out.Int64(value); }
  bool Uint64(uint64_t value) { return out.Uint64(value); }
  bool Double(double value) { return out.Double(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
  {
    return out.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy)
  {
    return out.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return out.Key(text, length, copy); }
  bool StartObject() { return open() && out.StartObject(); }
  bool EndObject(rapidjson::SizeType members)
  {
    --depth;
    return out.EndObject(members);
  }
  bool StartArray() { return open() && out.StartArray(); }
  bool EndArray(rapidjson::SizeType elements)
  {
    --depth;
    return out.EndArray(elements);
  }
};

// Feeds the document through the depth cap (GenericDocument::Populate hands us its handler).
struct CappedParse
{
  const char* bytes;
  size_t size;
  u32 limit;
  rapidjson::ParseResult result;
  bool too_deep = false;

  template <typename Handler> bool operator()(Handler& handler)
  {
    DepthCap<Handler> capped{handler, limit};
    rapidjson::MemoryStream memory(bytes, size);
    // Skips a UTF-8 byte order mark, which editors on some systems put in front of hand-edited files.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    rapidjson::Reader reader;
    result = reader.Parse<rapidjson::kParseIterativeFlag>(input, capped);
    too_deep = capped.too_deep;
    return !result.IsError();
  }
};

} // namespace

bool parse_json(const void* bytes, size_t size, JsonDocument& document, u32 depth_limit)
{
  document.SetNull();
  CappedParse parse{static_cast<const char*>(bytes), size, depth_limit, {}};
  document.Populate(parse);
  if (!parse.result.IsError())
    return true;
  document.SetNull();
  if (parse.too_deep)
  {
    char text[96];
    std::snprintf(text, sizeof(text), "Arrays and objects nest deeper than %u levels.", depth_limit);
    LB_WARNING("Failed to parse JSON file with the following error: '%s'", text);
  }
  else
  {
    LB_WARNING("Failed to parse JSON file with the following error: '%s'",
               rapidjson::GetParseError_En(parse.result.Code()));
  }
  return false;
}

bool write_json_file(const std::string& path, const JsonValue& value)
{
  // The whole document is formatted in memory first, so that it reaches the disk in one replacement.
  rapidjson::StringBuffer output;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(output);
  writer.SetIndent(' ', 2);
  if (!value.Accept(writer))
  {
    LB_WARNING("The document holds a number JSON cannot store (NaN or infinity).");
    LB_WARNING("Failed to write file '%s'", path.c_str());
    return false;
  }
  output.Put('\n');
  // A folder that cannot be created makes the write below fail and say so.
  Platform::create_parent_folder(path);
  return Platform::write_file_atomically(path, output.GetString(), output.GetSize());
}

bool read_json_file(const char* path, JsonDocument& document)
{
  std::FILE* file = std::fopen(path, "rb");
  if (!file)
  {
    LB_WARNING("File '%s' not found.", path);
    return false;
  }
  {
    Array<char> buffer(64 * 1024);
    rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
    document.ParseStream(stream);
  }
  std::fclose(file);
  if (document.HasParseError())
  {
    LB_WARNING("Failed to parse JSON file '%s' with the following error: '%s'", path,
               rapidjson::GetParseError_En(document.GetParseError()));
    return false;
  }
  return true;
}

void write_uuid(JsonValue& object, JsonAllocator& allocator, u64 uuid)
{
  JsonValue entry(rapidjson::kObjectType);
  entry.AddMember("value", JsonValue(static_cast<uint64_t>(uuid)), allocator);
  object.AddMember("uuid", entry, allocator);
}

namespace
{
const JsonValue* find_u64_member(const JsonValue& object, const char* member)
{
  if (!object.IsObject())
    return nullptr;
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return nullptr;
  const JsonValue* value = &found->value;
  if (value->IsObject())
  {
    const auto inner = value->FindMember("value");
    if (inner == value->MemberEnd())
      return nullptr;
    value = &inner->value;
  }
  return value;
}
} // namespace

bool read_u64_member(const JsonValue& object, const char* member, u64& value)
{
  const JsonValue* found = find_u64_member(object, member);
  if (!found || !found->IsUint64())
    return false;
  value = found->GetUint64();
  return true;
}

bool read_uuid(const JsonValue& object, u64& uuid)
{
  const JsonValue* value = find_u64_member(object, "uuid");
  if (!value)
    return false;
  if (!value->IsUint64())
  {
    LB_WARNING("A \"uuid\" is not a whole number; a new one is used.");
    return false;
  }
  uuid = value->GetUint64();
  return true;
}

} // namespace Lumbra::Core
