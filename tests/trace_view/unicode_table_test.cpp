// The committed table of how characters are shown against the Unicode
// Character Database it was made from, where Debian's unicode-data package
// has installed it: every code point, by the rules of tools/unicode_table.py
// (which the table's header states). Without the package, or with another
// version of it, the test says so and passes over.

#include "trace_view/unicode_table.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrow::trace_view {
namespace {

const std::string data_dir = "/usr/share/unicode";

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = line.find(';', start)) != std::string::npos; start = end + 1)
    fields.push_back(line.substr(start, end - start));
  fields.push_back(line.substr(start));
  return fields;
}

// The general category of every assigned code point, "Cn" for the rest.
std::vector<std::string> read_categories() {
  std::vector<std::string> found(0x110000, "Cn");
  std::ifstream data(data_dir + "/UnicodeData.txt");
  char32_t first = 0;
  for (std::string line; std::getline(data, line);) {
    const std::vector<std::string> fields = fields_of(line);
    const auto code = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
    if (fields[1].ends_with(", First>")) {
      first = code;
      continue;
    }
    const char32_t from = fields[1].ends_with(", Last>") ? first : code;
    for (char32_t each = from; each <= code; ++each) found[each] = fields[2];
  }
  return found;
}

// The East Asian Width of every listed code point, "" for the rest, from
// lines such as "3400..4DBF;W  # Lo ..." and "00A1;A  # Po ...".
std::vector<std::string> read_widths(std::string& version) {
  std::vector<std::string> found(0x110000);
  std::ifstream data(data_dir + "/EastAsianWidth.txt");
  const std::string named = "# EastAsianWidth-";
  for (std::string line; std::getline(data, line);) {
    if (line.starts_with(named))
      version = line.substr(named.size(), line.find(".txt") - named.size());
    const std::size_t semicolon = line.find(';');
    if (line.empty() || line[0] == '#' || semicolon == std::string::npos) continue;
    const std::string codes = line.substr(0, semicolon);
    const std::size_t dots = codes.find("..");
    const auto first = static_cast<char32_t>(std::stoul(codes.substr(0, dots), nullptr, 16));
    const auto last = dots == std::string::npos
                          ? first
                          : static_cast<char32_t>(std::stoul(codes.substr(dots + 2), nullptr, 16));
    std::string width = line.substr(semicolon + 1);
    width = width.substr(0, width.find_first_of(" #\t"));
    for (char32_t each = first; each <= last; ++each) found[each] = width;
  }
  return found;
}

shown_as expected(char32_t code, const std::string& category, const std::string& width) {
  if (category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp")
    return shown_as::escaped;
  if (category == "Mn" || category == "Me" || (code >= 0x1160 && code <= 0x11FF))
    return shown_as::zero_width;
  if (width == "W" || width == "F") return shown_as::wide;
  const bool wide_block =
      (code >= 0x3400 && code <= 0x4DBF) || (code >= 0x4E00 && code <= 0x9FFF) ||
      (code >= 0xF900 && code <= 0xFAFF) || (code >= 0x20000 && code <= 0x2FFFD) ||
      (code >= 0x30000 && code <= 0x3FFFD);
  if (width.empty() && wide_block) return shown_as::wide;
  return shown_as::narrow;
}

TEST(unicode_table, every_code_point_is_shown_as_the_unicode_data_says) {
  if (!std::ifstream(data_dir + "/UnicodeData.txt") ||
      !std::ifstream(data_dir + "/EastAsianWidth.txt"))
    GTEST_SKIP() << "no Unicode data in " << data_dir << " (Debian's unicode-data)";
  std::string version;
  const std::vector<std::string> widths = read_widths(version);
  if (version != unicode_version)
    GTEST_SKIP() << "the table is of Unicode " << unicode_version << ", the data of " << version;
  const std::vector<std::string> categories = read_categories();
  std::size_t wrong = 0;
  for (char32_t code = 0; code < 0x110000 && wrong < 20; ++code) {
    const shown_as want = expected(code, categories[code], widths[code]);
    if (how_shown(code) == want) continue;
    ++wrong;
    ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(code) << " ("
                  << categories[code] << ", " << widths[code] << ")";
  }
}

}  // namespace
}  // namespace quarrow::trace_view
