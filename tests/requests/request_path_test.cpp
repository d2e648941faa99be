/*
 * Pins down the request-parsing functions with literal inputs and expected results: recognising a
 * GET, cutting out the path, spotting a complete head, judging whether a path is confined, and
 * joining a directory with an index name. The functions turn text into values, so the tests need
 * no server, socket or file and share no state. The table tests print the input in quotes on a
 * mismatch, because one expectation inside a loop reports the same source line for every row.
 */
#include "requests/request_path.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quarrow::requests {
namespace {

using namespace std::string_view_literals;

// The blank is part of the match: "GET " alone passes, while "GET" and "GETX /" fail.
TEST(request_path, is_get_wants_the_upper_case_method_and_its_blank) {
  struct row {
    std::string_view request;
    bool get;
  };
  const row rows[] = {
      {"GET / HTTP/1.0\r\n", true},
      {"GET ", true},
      {"GET", false},
      {"GE", false},
      {"", false},
      {"get / ", false},
      {"GET/ HTTP/1.0", false},
      {"HEAD / HTTP/1.0", false},
      {" GET / HTTP/1.0", false},
      {"GETX /", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_get(r.request), r.get) << '"' << r.request << '"';
}

// The path begins at offset 4 and ends one byte before the first "HTTP/1.". In "GET /xHTTP/1.0"
// the marker stands at offset 6, so the x at offset 5 is dropped and "/" remains. In "GET
// HTTP/1.0" the marker is at 4, which would put the end before the start; the result must then be
// empty.
TEST(request_path, cuts_between_the_method_and_the_byte_before_the_first_marker) {
  struct row {
    std::string_view request;
    std::string_view path;
  };
  // The NUL row needs the sv suffix on both literals, since a plain literal would be measured only
  // up to its first NUL.
  const row rows[] = {
      {"GET /index.html HTTP/1.0\r\n\r\n", "/index.html"},
      {"GET / HTTP/1.1\r\n", "/"},
      {"GET /a?b=1 HTTP/1.0\r\n", "/a?b=1"},
      {"GET /a%20b HTTP/1.0", "/a%20b"},            // never decoded
      {"GET /Mixed Case HTTP/1.0", "/Mixed Case"},  // blanks and case kept
      {"GET HTTP/1.0\r\n", ""},
      {"GET  HTTP/1.0\r\n", ""},  // only the dropped byte stands before the marker
      {"GET x HTTP/1.0", "x"},
      {"GET /x\r\n", ""},  // no marker: the document root
      {"GET /x", ""},
      {"GET /xHTTP/1.0", "/"},                // the byte before the marker goes, whatever it is
      {"GET /a HTTP/1.0 /b HTTP/1.1", "/a"},  // the first marker counts
      {"GET /a\r\nHost: x HTTP/1.1", "/a\r\nHost: x"},
      {"GET /a\0b HTTP/1.0"sv, "/a\0b"sv},  // a NUL byte stays in the path
      {"GET HTTP/1.", ""},
      {"GET /HTTP/1 HTTP/1.0", "/HTTP/1"},  // "HTTP/1" without the dot is no marker
  };
  for (const auto& r : rows) EXPECT_EQ(request_path(r.request), r.path) << '"' << r.request << '"';
}

// Bare newlines count as well as CRLF pairs, and bytes after the empty line do not matter.
TEST(request_path, a_whole_head_ends_in_an_empty_line) {
  struct row {
    std::string_view request;
    bool whole;
  };
  const row rows[] = {
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: a=b\r\n\r\n", true},
      {"GET / HTTP/1.0\n\n", true},
      {"GET / HTTP/1.0\r\n\r\nleft over", true},
      {"GET / HTTP/1.0\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.0\r\n\r", false},
      {"GET /x", false},
      {"\r\n", false},
      {"", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(holds_whole_head(r.request), r.whole) << '"' << r.request << '"';
}

// Only a segment that is exactly ".." is refused, so "/..a" and "/..." pass. Empty must pass
// because request_path yields it when there is no marker.
TEST(request_path, confines_to_empty_or_rooted_paths_without_parent_segments) {
  struct row {
    std::string_view path;
    bool confined;
  };
  const row rows[] = {
      {"", true},         {"/", true},      {"/index.html", true}, {"/a/b/", true},
      {"/..a", true},     {"/a..", true},   {"/...", true},        {"/.", true},
      {"//", true},       {"/a/./b", true}, {"x", false},          {"index.html", false},
      {"../x", false},    {"..", false},    {"/..", false},        {"/../", false},
      {"/a/../b", false}, {"/a/..", false}, {"//..//", false},     {" /a", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_confined(r.path), r.confined) << '"' << r.path << '"';
}

TEST(request_path, index_path_puts_one_slash_between_directory_and_name) {
  EXPECT_EQ(index_path("/var/www", "index.html"), "/var/www/index.html");
  EXPECT_EQ(index_path("/var/www/", "index.html"), "/var/www/index.html");
  EXPECT_EQ(index_path("/var/www/docs", "index.htm"), "/var/www/docs/index.htm");
  EXPECT_EQ(index_path("/var/www/docs/", "index.htm"), "/var/www/docs/index.htm");
}

}  // namespace
}  // namespace quarrow::requests
