#include "arguments.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "facilities/errors.hpp"

#ifndef QUARROW_VERSION
#error "QUARROW_VERSION is set by the build: the project's version"
#endif

namespace quarrow {
namespace {

constexpr int status_misuse = 2;

constexpr const char* usage = R"(Usage: quarrow [--help | --version]

Serves the files under /var/www over HTTP/1.0 on port 6666 of the loopback
address (127.0.0.1, the address of localhost), in the foreground, until
Ctrl-C (SIGINT) stops it in order.

Every step of every thread is traced on standard output, one line each, the
bytes of every file served among them: follow it with
  quarrow-trace -- quarrow
or keep it in a file (quarrow > trace.log). Errors go to standard error.

  --help     show this help and exit
  --version  show the version and exit

More in the manual page: man quarrow.
)";

// The argument as it can be shown on a terminal: a byte that could steer it
// (a control byte, or any byte past ASCII, which may begin a C1 control) is
// written as \xNN, and so is the backslash that would make that ambiguous.
std::string shown(std::string_view argument) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += c;
      continue;
    }
    text += "\\x";
    text += digits[byte >> 4U];
    text += digits[byte & 0xfU];
  }
  return text;
}

// Writes `text` whole to `stream`: false, with errno, when it could not.
bool put(std::FILE* stream, std::string_view text) noexcept {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

// An answer asked for on standard output; a failed write is said on
// standard error, since a script that captured nothing should learn why.
int answer(std::string_view text) noexcept {
  if (put(stdout, text)) return 0;
  const int failure = errno;
  try {
    const std::string message =
        "quarrow: cannot write to standard output: " + system_text(failure) + "\n";
    (void)put(stderr, message);
  } catch (...) {
    // Short of memory for the message: the status still says it.
  }
  return 1;
}

int refuse(std::string_view argument) noexcept {
  try {
    const std::string message = "quarrow: unknown argument '" + shown(argument) + "'\n";
    (void)put(stderr, message);
  } catch (...) {
    // Short of memory: the usage and the status still say it.
  }
  (void)put(stderr, usage);
  return status_misuse;
}

}  // namespace

std::optional<int> answer_arguments(std::span<const char* const> arguments) noexcept {
  if (arguments.empty()) return std::nullopt;
  const std::string_view first = arguments[0];
  // One question at a time: what follows it is refused, not ignored.
  if (arguments.size() > 1) {
    const bool asked = first == "--help" || first == "--version";
    return refuse(asked ? arguments[1] : first);
  }
  if (first == "--help") return answer(usage);
  if (first == "--version") return answer("quarrow " QUARROW_VERSION "\n");
  return refuse(first);
}

}  // namespace quarrow
