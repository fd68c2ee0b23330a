// Colour grading on the CPU: cube files, grading, the grading LUT and its image. See
// color_grading.h.
#include "renderer/src/color_grading.h"

#include "core/file_system.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/settings.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/tonemapping.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Lumbra::Renderer::ColorGrading
{
namespace
{
// Parallel arrays: the same index names a LUT, its image and its current upload buffer.
// upload_grading_lut appends to all three together and release_grading_luts clears all three.
struct State
{
  Core::Array<Core::Name> lut_names; // one entry per uploaded LUT
  Core::Array<Core::Ref> images;
  Core::Array<Core::Ref> upload_buffers; // kept until the LUT is built again or released
} state;

struct EngineCube
{
  const char* path; // below the data folder
  bool identity;
  u32 tonemapper;
};
// Cube files that write_missing_cube_files creates when absent; the identity entry's tonemapper
// value is never read.
constexpr EngineCube engine_cubes[] = {
    {"utilities/display_lut_aces_13.cube", false, Tonemapping::Tonemapper::aces_13},
    {"utilities/display_lut_aces_10.cube", false, Tonemapping::Tonemapper::aces_10},
    {"utilities/display_lut_aces_10_no_blue_fix.cube", false, Tonemapping::Tonemapper::aces_10_no_blue_fix},
    {"utilities/display_lut_tony_mc_mapface.cube", false, Tonemapping::Tonemapper::tony_mc_mapface},
    {"utilities/display_lut_agx.cube", false, Tonemapping::Tonemapper::agx},
    {"base/media/post_processing/neutral.cube", true, 0},
};

size_t cube_index(u32 r, u32 g, u32 b)
{
  // Red varies fastest: with cube_size 33, (1, 0, 0) is entry 1, (0, 1, 0) is 33 and (0, 0, 1) is
  // 1089.
  return (size_t(b) * cube_size + g) * cube_size + r;
}

// The next line of `text` from `position` without its line feed or carriage return.
bool next_line(const char* text, size_t size, size_t& position, const char*& line, size_t& length)
{
  // After a final line feed, position equals size, so no empty trailing line is returned.
  if (position >= size)
    return false;
  line = text + position;
  size_t end = position;
  while (end < size && text[end] != '\n')
    ++end;
  length = end - position;
  // CRLF files produce the same lines as LF files.
  if (length > 0 && line[length - 1] == '\r')
    --length;
  position = end + 1;
  return true;
}

bool starts_with(const char* line, size_t length, const char* keyword)
{
  const size_t keyword_length = std::strlen(keyword);
  // The keyword must end at a blank or at the line's end, so "TITLEX" does not match "TITLE".
  return length >= keyword_length && std::memcmp(line, keyword, keyword_length) == 0 &&
         (length == keyword_length || line[keyword_length] == ' ' || line[keyword_length] == '\t');
}

// Exactly three finite numbers separated by blanks.
bool parse_row(const char* line, size_t length, glm::vec3& row)
{
  char buffer[160];
  // Lines of 160 characters or more are rejected rather than cut; the copy gives strtof a
  // terminated string.
  if (length >= sizeof(buffer))
    return false;
  std::memcpy(buffer, line, length);
  buffer[length] = '\0';
  const char* cursor = buffer;
  for (int k = 0; k < 3; ++k)
  {
    char* end = nullptr;
    // strtof skips leading blanks by itself, so only the character after each number needs
    // checking.
    const float value = std::strtof(cursor, &end);
    if (end == cursor || !std::isfinite(value))
      return false;
    // "0.1,0.2,0.3" fails here because a comma is neither a blank nor the end.
    if (*end != '\0' && *end != ' ' && *end != '\t')
      return false;
    row[k] = value;
    cursor = end;
  }
  // Trailing blanks are allowed; anything else after the third number, as in "0 0.5 1 x", rejects
  // the row.
  while (*cursor == ' ' || *cursor == '\t')
    ++cursor;
  return *cursor == '\0';
}

float grade_channel(float v, float lift, float gamma, float gain)
{
  // Lift raises the dark end while keeping 1 fixed (v = 0, lift 0.1 gives 0.1), then gain scales;
  // gamma is floored at 0.01, so the exponent is at most 100.
  v = (v + lift * (1.0f - v)) * gain;
  const float exponent = 1.0f / std::max(gamma, 0.01f);
  if (exponent != 1.0f)
    v = v < 0.0f ? -std::pow(-v, exponent) : std::pow(v, exponent);
  return v;
}

u16 to_unorm16(float value)
{
  // Clamped, then rounded half away from zero: 0.5 gives 32767.5, which becomes 32768.
  return u16(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
}
} // namespace

u32 init()
{
  LB_INFO("Initializing Color Grading...");
  // The tonemapping data must be loaded before the display cubes are computed; an empty folder
  // keeps the listed paths as they are.
  Tonemapping::load_data();
  return write_missing_cube_files("");
}

DisplayParameters current_display_parameters()
{
  DisplayParameters display;
  // Defaults when the settings are absent: brightness 0 stops and a 300-nit peak.
  display.brightness = Core::get_setting_or(LB_NAME("brightness"), 0.0f);
  display.peak_nits = Core::get_setting_or(LB_NAME("hdr_peak_brightness"), 300.0f);
  display.hdr_pq = RenderSystem::get_hdr_mode() == HdrMode::InUse;
  return display;
}

void make_identity_cube(CubeLut& cube)
{
  // The resize makes the cube exactly cube_entries long; entry (r, g, b) is (r, g, b) / 32.
  cube.values.resize(cube_entries);
  for (u32 b = 0; b < cube_size; ++b)
    for (u32 g = 0; g < cube_size; ++g)
      for (u32 r = 0; r < cube_size; ++r)
        cube.values[cube_index(r, g, b)] = glm::vec3(float(r), float(g), float(b)) / float(cube_size - 1);
}

glm::vec3 decode_lut_value(glm::vec3 c)
{
  // Maps [0, 1) to [0, infinity) by c / (1 - c): 0.5 becomes 1, and the clamp at 0.9999 caps the
  // result at 9999.
  c = glm::clamp(c, glm::vec3(0.0f), glm::vec3(0.9999f));
  return c / (glm::vec3(1.0f) - c);
}

// Each identity position is decoded to a scene value and tonemapped, so sampling the cube at an
// encoded colour yields its display colour.
void make_display_cube(u32 tonemapper, CubeLut& cube)
{
  make_identity_cube(cube);
  for (glm::vec3& value : cube.values)
    value = Tonemapping::tonemap(tonemapper, decode_lut_value(value));
}

bool parse_cube(const char* text, size_t size, CubeLut& cube, const char** reason)
{
  const char* ignored = nullptr;
  // With a null reason, messages go to a local; `cube` is written only on success.
  const char*& why = reason ? *reason : ignored;
  size_t position = 0;
  const char* line = nullptr;
  size_t length = 0;
  bool sized = false;
  Core::Array<glm::vec3> values;
  while (next_line(text, size, position, line, length))
  {
    while (length > 0 && (*line == ' ' || *line == '\t'))
    {
      ++line;
      --length;
    }
    // DOMAIN_MIN and DOMAIN_MAX are skipped, so the domain is taken to be 0 to 1 whatever the file
    // says.
    if (length == 0 || *line == '#' || starts_with(line, length, "TITLE") ||
        starts_with(line, length, "DOMAIN_MIN") || starts_with(line, length, "DOMAIN_MAX"))
      continue;
    if (starts_with(line, length, "LUT_3D_SIZE"))
    {
      // 11 is the length of "LUT_3D_SIZE"; strtol skips the blanks after it.
      const std::string number(line + 11, length - 11);
      char* end = nullptr;
      const long value = std::strtol(number.c_str(), &end, 10);
      while (end && (*end == ' ' || *end == '\t'))
        ++end;
      // Rejects a second size line, anything after the number and any size other than cube_size.
      if (sized || !end || *end != '\0' || value != long(cube_size))
      {
        why = sized ? "the file gives LUT_3D_SIZE twice" : "the LUT size is not 33";
        return false;
      }
      sized = true;
      values.reserve(cube_entries);
      continue;
    }
    if (!sized)
    {
      why = "the line LUT_3D_SIZE 33 does not come before the values";
      return false;
    }
    if (values.size() == cube_entries)
      break; // rows beyond 33^3 are not read
    glm::vec3 row;
    if (!parse_row(line, length, row))
    {
      why = "a row is not three finite numbers";
      return false;
    }
    values.push_back(row);
  }
  // An empty file ends here.
  if (!sized)
  {
    why = "the line LUT_3D_SIZE 33 is missing";
    return false;
  }
  if (values.size() < cube_entries)
  {
    why = "the file has fewer than 33^3 rows";
    return false;
  }
  cube.values = std::move(values);
  return true;
}

std::string format_cube(const CubeLut& cube, const char* title)
{
  std::string text;
  // About 30 characters per row, plus the header.
  text.reserve(cube.values.size() * 30 + 128);
  text += "TITLE \"";
  text += title;
  text += "\"\nLUT_3D_SIZE 33\n";
  char row[96];
  for (const glm::vec3& value : cube.values)
  {
    // Nine significant digits: a float read back is the float written.
    const int length = std::snprintf(row, sizeof(row), "%.9g %.9g %.9g\n", double(value.r), double(value.g),
                                     double(value.b));
    text.append(row, size_t(length));
  }
  return text;
}

bool write_cube_file(const std::string& path, const CubeLut& cube)
{
  // The path doubles as the TITLE; the parent folder is created before the atomic write.
  const std::string text = format_cube(cube, path.c_str());
  if (!Core::Platform::create_parent_folder(path) ||
      !Core::Platform::write_file_atomically(path, text.data(), text.size()))
  {
    LB_WARNING("Failed to write the cube file '%s'.", path.c_str());
    return false;
  }
  return true;
}

bool load_cube(const char* name, CubeLut& cube)
{
  const std::string path = std::string(cube_folder) + name + ".cube";
  Core::Array<u8> bytes;
  const char* reason = "the file could not be read";
  // An unsafe path counts as unreadable; any failure below replaces the cube with the identity and
  // returns false, so the caller always has usable values.
  if (Core::is_safe_data_path(path.c_str()) &&
      Core::read_file(path.c_str(), bytes, Core::SourceFlags::resources) &&
      parse_cube(reinterpret_cast<const char*>(bytes.data()), bytes.size(), cube, &reason))
    return true;
  LB_WARNING("Failed to load the grading LUT '%s' (%s); using a neutral LUT instead.", path.c_str(), reason);
  make_identity_cube(cube);
  return false;
}

u32 write_missing_cube_files(const std::string& data_folder)
{
  u32 written = 0;
  for (const EngineCube& file : engine_cubes)
  {
    // "data" gives "data/utilities/…", "data/" is used as it is, and an empty folder leaves the
    // listed path unchanged.
    const std::string path = data_folder.empty() || data_folder.back() == '/' ? data_folder + file.path
                                                                              : data_folder + "/" + file.path;
    std::error_code error;
    // The error_code overload does not throw: when the check fails, the file counts as absent and
    // a write is attempted.
    if (std::filesystem::exists(path, error))
      continue;
    if (!file.identity && Tonemapping::effective_tonemapper(file.tonemapper) != file.tonemapper)
    {
      // Written at a later start, when the transform's data is there.
      LB_WARNING("The cube file '%s' is not written: its tonemapper's data is not loaded.", path.c_str());
      continue;
    }
    // The count returned includes only files written successfully.
    CubeLut cube;
    if (file.identity)
      make_identity_cube(cube);
    else
      make_display_cube(file.tonemapper, cube);
    if (write_cube_file(path, cube))
    {
      LB_VERBOSE("Wrote the cube file '%s'.", path.c_str());
      ++written;
    }
  }
  return written;
}

glm::vec3 sample_cube(const CubeLut& cube, glm::vec3 input)
{
  // Inputs are clamped to 0..1 and scaled to 0..32; low is capped at 31 so low + 1 stays in range.
  // Input 1 gives position 32, low 31 and f = 1, so only the upper corners carry weight.
  const glm::vec3 position = glm::clamp(input, glm::vec3(0.0f), glm::vec3(1.0f)) * float(cube_size - 1);
  const glm::uvec3 low = glm::min(glm::uvec3(position), glm::uvec3(cube_size - 2));
  const glm::vec3 f = position - glm::vec3(low);
  glm::vec3 result(0.0f);
  for (u32 corner = 0; corner < 8; ++corner)
  {
    const glm::uvec3 c(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
    const float weight = (c.x ? f.x : 1.0f - f.x) * (c.y ? f.y : 1.0f - f.y) * (c.z ? f.z : 1.0f - f.z);
    // Zero-weight corners are skipped; an input of exactly 0.5 gives position 16, f = 0, and reads
    // only entry (16, 16, 16).
    if (weight != 0.0f)
      result += weight * cube.values[cube_index(low.x + c.x, low.y + c.y, low.z + c.z)];
  }
  return result;
}

glm::vec3 apply_grading(glm::vec3 color, const GradingParameters& p)
{
  glm::vec3 graded;
  // Lift is used as given; the gamma and gain offsets are added to 1, so all-zero parameters leave
  // each channel unchanged.
  for (int k = 0; k < 3; ++k)
    graded[k] = grade_channel(color[k], p.lift[k] + p.lift_master, 1.0f + p.gamma[k] + p.gamma_master,
                              1.0f + p.gain[k] + p.gain_master);
  // Written so a saturation of 0 returns the colour bit for bit.
  const float keep = 1.0f + p.saturation;
  // A saturation of -1 gives pure luminance grey; positive values push the colour away from it.
  const float grey = Tonemapping::luminance(graded);
  return graded * keep + glm::vec3(grey * (1.0f - keep));
}

glm::vec3 grade_texel(const CubeLut& cube, glm::vec3 input, const GradingParameters& parameters,
                      const DisplayParameters& display)
{
  // Grading runs in scene values before the tonemapper, or on the display result after it when the
  // style asks for that.
  const bool after = parameters.style == style_after_tonemapper;
  glm::vec3 color = decode_lut_value(sample_cube(cube, input));
  if (!after)
    color = apply_grading(color, parameters);
  // Brightness is in stops: 1 doubles the light, -1 halves it.
  color *= std::exp2(display.brightness);
  color = display.hdr_pq ? Tonemapping::hdr_output(parameters.tonemapper, color, display.peak_nits)
                         : Tonemapping::tonemap(parameters.tonemapper, color);
  if (after)
    color = apply_grading(color, parameters);
  // The final clamp keeps texels in 0..1 for the UNorm encoding.
  return glm::clamp(color, glm::vec3(0.0f), glm::vec3(1.0f));
}

void build_grading_lut(const CubeLut& cube, const GradingParameters& parameters,
                       const DisplayParameters& display, Core::Array<u16>& texels)
{
  // Four u16 texels per entry (RGBA); a cube of the wrong size is replaced by the identity, so the
  // output is always complete.
  texels.resize(size_t(cube_entries) * 4);
  CubeLut identity;
  const CubeLut* source = &cube;
  if (cube.values.size() != cube_entries)
  {
    make_identity_cube(identity);
    source = &identity;
  }
  u16* out = texels.data();
  // The work is split over blue slices, and each slice writes its own texels.
  Core::Jobs::run_parallel(Core::Jobs::main_pool(), cube_size,
                           [&](glm::uvec2 range, u32, u32)
                           {
                             for (u32 b = range.x; b < range.y; ++b)
                               for (u32 g = 0; g < cube_size; ++g)
                                 for (u32 r = 0; r < cube_size; ++r)
                                 {
                                   const glm::vec3 input = glm::vec3(r, g, b) / float(cube_size - 1);
                                   const glm::vec3 c = grade_texel(*source, input, parameters, display);
                                   u16* texel = out + cube_index(r, g, b) * 4;
                                   texel[0] = to_unorm16(c.r);
                                   texel[1] = to_unorm16(c.g);
                                   texel[2] = to_unorm16(c.b);
                                   // Alpha is always fully opaque.
                                   texel[3] = 65535;
                                 }
                           });
}

Core::Ref upload_grading_lut(Core::Name name, const Core::Array<u16>& texels)
{
  if (texels.size() != size_t(cube_entries) * 4)
  {
    LB_WARNING("A grading LUT needs 33^3 RGBA texels; the upload is skipped.");
    return {};
  }
  const std::string text = std::string("ColorGradingLut_") + name.text();
  size_t slot = 0;
  // LUTs are found by name; the first upload of a name creates its image, and later uploads refill
  // that same image.
  while (slot < state.lut_names.size() && state.lut_names[slot] != name)
    ++slot;
  if (slot == state.lut_names.size())
  {
    ImageDescription description;
    description.name = Core::Name(text.c_str());
    description.format = Format::R16G16B16A16UNorm;
    description.usage = ImageUsage::sampled | ImageUsage::volume;
    description.extent = glm::uvec3(cube_size);
    const Core::Ref image = ResourcesImage::create_image(description);
    if (!image.valid())
    {
      LB_WARNING("Failed to create the image '%s'.", text.c_str());
      return {};
    }
    // A missing view counts as failure, and the new image is destroyed so no half-made slot is
    // kept.
    ResourcesImage::create_resources(&image, 1);
    if (!ResourcesImage::get_view(image))
    {
      LB_WARNING("Failed to create the image '%s'.", text.c_str());
      ResourcesImage::destroy_image(image);
      return {};
    }
    state.lut_names.push_back(name);
    state.images.push_back(image);
    state.upload_buffers.push_back({});
  }
  // A fresh upload buffer each time: the one of an earlier build may still be copied from.
  if (state.upload_buffers[slot].valid())
    ResourcesBuffer::destroy_buffer(state.upload_buffers[slot]);
  BufferDescription upload;
  upload.name = Core::Name((std::string("_Upload") + text).c_str());
  upload.type = BufferType::Vertex;
  upload.memory_kind = MemoryKind::upload;
  // With cube_size 33 this is 35937 texels * 4 channels * 2 bytes = 287496 bytes.
  upload.size = u32(texels.size() * sizeof(u16));
  upload.initial_data = texels.data();
  state.upload_buffers[slot] = ResourcesBuffer::create_buffer(upload);
  ResourcesBuffer::create_resources(&state.upload_buffers[slot], 1);
  if (!ResourcesBuffer::get_buffer(state.upload_buffers[slot]))
  {
    // The previous upload buffer has already been destroyed, and the image keeps whatever it held
    // before.
    LB_WARNING("Failed to create the upload buffer of '%s'; the LUT keeps its old contents.", text.c_str());
    return state.images[slot];
  }
  // The copy is only queued; the buffer stays in state until the next upload for this name or
  // until release.
  ResourcesImage::queue_copy_from_buffer(state.images[slot], state.upload_buffers[slot]);
  return state.images[slot];
}

void release_grading_luts()
{
  for (size_t i = 0; i < state.images.size(); ++i)
  {
    if (state.upload_buffers[i].valid())
      ResourcesBuffer::destroy_buffer(state.upload_buffers[i]);
    ResourcesImage::destroy_image(state.images[i]);
  }
  // Once the names are cleared, the next upload of any name creates a fresh image.
  state.lut_names.clear();
  state.images.clear();
  state.upload_buffers.clear();
}
} // namespace Lumbra::Renderer::ColorGrading
