// The console's command interpreter. A typed value chooses the setting's type by its form, so
// "fov 90" stores an unsigned integer and "fov 90.0" a float.
#include "core/console_command.h"

#include "core/input/window.h"
#include "core/log.h"
#include "core/settings.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string_view>

namespace Lumbra::Core
{
namespace
{
// A line is either one word (a command or a setting name) or a name and a value, so only two words
// are kept; a longer line still counts its extra words and is refused.
constexpr size_t max_words = 2;
const char* const command_names[] = {"ls", "load_settings", "save_user_settings"};

struct Words
{
  String items[max_words];
  size_t count = 0; // every word, also those beyond max_words
};

// Words are split on spaces only, so a tab stays inside a word. Example: "  fov   90 " gives "fov"
// and "90" with count 2, while "a b c" keeps "a" and "b" with count 3.
Words split(std::string_view text)
{
  Words words;
  size_t at = 0;
  while (at < text.size())
  {
    while (at < text.size() && text[at] == ' ')
      ++at;
    if (at == text.size())
      break;
    // find gives npos for the last word, and min turns that into the end of the text.
    const size_t end = std::min(text.find(' ', at), text.size());
    if (words.count < max_words)
      words.items[words.count] = String(text.substr(at, end - at));
    ++words.count;
    at = end;
  }
  return words;
}

bool is_digit(char c)
{
  return c >= '0' && c <= '9';
}

size_t skip_digits(std::string_view text, size_t at)
{
  while (at < text.size() && is_digit(text[at]))
    ++at;
  return at;
}

// from_chars takes no '+', so it is dropped here; "+-5" keeps it and is no number.
std::string_view without_plus(std::string_view text)
{
  return text.size() > 1 && text[0] == '+' && text[1] != '-' ? text.substr(1) : text;
}

// A base-10 integer within 32 bits, signed or unsigned; a negative one keeps its two's complement.
bool parse_integer(std::string_view text, u32& value)
{
  text = without_plus(text);
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Only digits may follow the sign, so "1.0" and "1e3" fail here and are tried as numbers next.
  if (digits.empty() || skip_digits(digits, 0) != digits.size())
    return false;
  u64 magnitude = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec != std::errc{})
    return false;
  // Example: "-2147483648" has magnitude 0x80000000 and is kept. "-2147483649" and "4294967296"
  // are refused here and then become float settings through parse_number.
  if (magnitude > (negative ? 0x80000000ull : 0xFFFFFFFFull))
    return false;
  // Unsigned subtraction gives the two's complement, so "-1" is stored as 0xFFFFFFFF.
  value = negative ? 0u - static_cast<u32>(magnitude) : static_cast<u32>(magnitude);
  return true;
}

// Plain decimal notation only: words such as "inf", "nan" or hexadecimal forms stay texts.
bool parse_number(std::string_view text, double& value)
{
  text = without_plus(text);
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t integer_end = skip_digits(text, at);
  // Digits on both sides of the point are counted, so ".5" and "5." are numbers but ".", "-" and
  // "e5" are not.
  size_t mantissa_digits = integer_end - at;
  at = integer_end;
  if (at < text.size() && text[at] == '.')
  {
    const size_t fraction_end = skip_digits(text, at + 1);
    mantissa_digits += fraction_end - at - 1;
    at = fraction_end;
  }
  if (mantissa_digits == 0)
    return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
  {
    size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
      ++exponent;
    const size_t exponent_end = skip_digits(text, exponent);
    // An 'e' with no exponent digits, as in "1e" or "1e+", makes the whole word a text.
    if (exponent_end == exponent)
      return false;
    at = exponent_end;
  }
  if (at != text.size())
    return false;
  // The text was already checked as plain decimal. A result_out_of_range still counts as a number,
  // so such a word never becomes a name setting.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc{} || result.ec == std::errc::result_out_of_range;
}

// Commands are checked before setting names, so a setting named "ls" could not be shown by typing
// its name.
void run_single_word(const String& word)
{
  if (word == "save_user_settings")
    save_user_settings();
  else if (word == "load_settings")
    apply_setting_change_flags(load_settings());
  else if (word == "ls")
  {
    for (const Setting& setting : settings_table())
      LB_CONSOLE("%s", format_setting(setting).c_str());
  }
  else if (const Setting* setting = get_setting(Name(hash_name(word.c_str()))))
    LB_CONSOLE("%s", format_setting(*setting).c_str());
  else
    LB_CONSOLE("Setting or command '%s' not found!", word.c_str());
}

// The value's form picks the type in a fixed order: integer, then decimal number, then true or
// false, else a name. Examples: "fov 90" gives a uint32, "fov 90.0" a float, "vsync true" a bool
// and "mode fast" a name.
void run_assignment(const String& name_text, const String& value_text)
{
  const Name name(name_text.c_str());
  Setting record{};
  u32 integer = 0;
  double number = 0.0;
  if (parse_integer(value_text, integer))
    record = make_uint32_setting(name, integer);
  else if (parse_number(value_text, number))
  {
    // A finite double beyond float range, such as "1e40", is refused instead of being stored as
    // infinity.
    if (!(std::fabs(number) <= FLT_MAX))
    {
      LB_CONSOLE("Value '%s' is beyond the range of a float!", value_text.c_str());
      return;
    }
    record = make_float_setting(name, static_cast<float>(number));
  }
  else if (value_text == "true" || value_text == "false")
    record = make_bool_setting(name, value_text == "true");
  else
    record = make_name_setting(name, Name(value_text.c_str()));

  // The change flags are applied only after the result has been echoed.
  const u8 flags = set_setting(record);
  // The stored record: a refused value (a bad data source) shows the value that was kept.
  const Setting* stored = get_setting(name);
  LB_CONSOLE("%s", format_setting(stored ? *stored : record).c_str());
  apply_setting_change_flags(flags);
}
} // namespace

void execute_console_command(const char* text)
{
  // A null line is treated as empty, which gives zero words and so the parse failure message.
  const std::string_view line = text ? text : "";
  const Words words = split(line);
  if (words.count == 1)
    run_single_word(words.items[0]);
  else if (words.count == 2)
    run_assignment(words.items[0], words.items[1]);
  else
    LB_CONSOLE("Failed to parse command '%s'!", text ? text : "");
}

std::span<const char* const> console_command_names()
{
  return command_names;
}

// Window settings are applied before the listeners hear of the change; the listeners receive the
// flags narrowed to u8.
void apply_setting_change_flags(unsigned flags)
{
  if (flags & SettingChange::window)
    Window::apply_window_settings();
  notify_setting_change_listeners(static_cast<u8>(flags));
}
} // namespace Lumbra::Core
