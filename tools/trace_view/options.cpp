/*
 * Turns the argument list into an options value, or raises usage_error with a message for the
 * first thing it cannot take. parse_options walks the arguments once from left to right and tries
 * each as an option with a value, then as a flag, then as the file; "--" ends the walk and leaves
 * the rest to the command. Combinations are judged only after the walk, so options may stand in
 * any order before "--". A repeated value option overwrites the earlier one.
 */
#include "trace_view/options.hpp"

#include <charconv>
#include <cstddef>
#include <string_view>

#include "facilities/errors.hpp"

namespace quarrow::trace_view {
namespace {

// The figures quoted here are plain text: the 32 of --preview repeats the default in options, and
// the 120 columns repeat columns_from, so a change there has to be made here too.
constexpr const char* usage = R"(usage: quarrow-trace [OPTION]... -- COMMAND [ARG]...
       quarrow-trace [OPTION]... [FILE]
       quarrow-trace -f [OPTION]... FILE
Shows a quarrow trace so that it can be followed: each line in the lane of
the thread that printed it, file contents and requests escaped, and the
counts of connections on a status line.

  quarrow-trace -- quarrow
  quarrow | quarrow-trace
  quarrow-trace -f /var/log/quarrow/trace.log

With -- COMMAND, the view starts COMMAND (the server) and reads its
standard output as the trace; the lines of its standard error are shown
apart, marked stderr, and again in the summary. Ctrl-C reaches both: the
server stops in order, the view shows its trace to the end and the summary,
and exits with the server's exit status (128 + N when signal N killed it).
A SIGINT sent to the view alone is passed on to the server.
Without a COMMAND or FILE, the trace comes on standard input; a trace read
from a pipe ends with the server's orderly stop (Ctrl-C twice ends the view
at once). Rates per second are shown where the trace is read as the server
writes it (a COMMAND, a pipe, -f), counts alone for a file read whole. The
counts say "uncertain" where the trace can be read two ways that count
differently.

  -f, --follow         follow FILE, a regular file, as it grows, across
                       logrotate's copytruncate and a file put in its place;
                       start at its end; the first Ctrl-C ends the view
      --from-start     with --follow: show what FILE holds first
      --lanes=WHICH    columns, prefix or auto (columns on a terminal of at
                       least 120 columns)
      --colour=WHEN    always, never or auto (on a terminal); also --color
      --times          stamp each line with the view's time of reading it
      --preview=N      bytes of a file's contents to show (32; 65536 at most)
      --width=N        columns of the output (the terminal's)
  -h, --help           this text
)";

// Being [[noreturn]], it lets when_of and lanes_of end in a call to it, with no value to return
// after it.
[[noreturn]] void complain(const std::string& text) { throw usage_error(text); }

// The whole text must be decimal digits. For an unsigned type from_chars takes no sign or space,
// and it reports a number too large for size_t through `failure`. It stops at the first other
// character: "80x" gives 80 with `end` at the x, which the comparison with the text's end refuses.
std::size_t count_of(std::string_view option, std::string_view text) {
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc{} || end != text.data() + text.size() || text.empty())
    complain(std::string(option) + ": not a count: " + std::string(text));
  return value;
}

when when_of(std::string_view option, std::string_view text) {
  if (text == "auto") return when::automatic;
  if (text == "always") return when::always;
  if (text == "never") return when::never;
  complain(std::string(option) + ": always, never or auto, not " + std::string(text));
}

lanes_choice lanes_of(std::string_view text) {
  if (text == "auto") return lanes_choice::automatic;
  if (text == "columns") return lanes_choice::columns;
  if (text == "prefix") return lanes_choice::prefix;
  complain("--lanes: columns, prefix or auto, not " + std::string(text));
}

// An option that takes a value: "--name=value" or "--name value".
bool takes_value(std::string_view name) {
  return name == "--lanes" || name == "--colour" || name == "--color" || name == "--preview" ||
         name == "--width";
}

// The names here and in takes_value go together: one listed there without a line here would be
// accepted and its value dropped silently.
void take_value(options& chosen, std::string_view name, std::string_view value) {
  if (name == "--lanes") chosen.lanes = lanes_of(value);
  if (name == "--colour" || name == "--color") chosen.colour = when_of(name, value);
  if (name == "--preview") chosen.preview = count_of(name, value);
  if (name == "--width") chosen.width = count_of(name, value);
}

// Each assignment yields true, so a match sets the field and reports itself at once. The caller
// passes the whole argument, "=" included, so "--times=1" matches nothing here and ends as an
// unknown option.
bool take_flag(options& chosen, std::string_view name) {
  if (name == "-f" || name == "--follow") return chosen.follow = true;
  if (name == "--from-start") return chosen.from_start = true;
  if (name == "--times") return chosen.times = true;
  if (name == "-h" || name == "--help") return chosen.help = true;
  return false;
}

}  // namespace

options parse_options(const std::vector<std::string>& arguments) {
  options chosen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      // Everything after "--" is copied unread, the command's own options too: "--times -- quarrow
      // -f" gives the command {quarrow, -f} and leaves follow false.
      chosen.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            arguments.end());
      if (chosen.command.empty()) complain("-- needs a COMMAND");
      break;
    }
    // Without an "=", `equals` is npos and substr gives the whole argument, so both spellings
    // yield the bare name.
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    if (argument.starts_with("--") && takes_value(name)) {
      if (equals != std::string_view::npos) {
        take_value(chosen, name, argument.substr(equals + 1));
      } else if (i + 1 < arguments.size()) {
        // The next argument is the value whatever it looks like, and ++i keeps the loop from
        // reading it again. "--width --" is therefore refused by count_of and starts no command.
        take_value(chosen, name, arguments[++i]);
      } else {
        complain(std::string(name) + " needs a value");
      }
    } else if (take_flag(chosen, argument)) {
    } else if (argument.starts_with("-") && argument != "-") {
      complain("unknown option " + std::string(argument));
    } else if (chosen.file) {
      complain("one file at most");
    } else if (argument != "-") {
      // A lone "-" does not get here: file stays empty, which means standard input, and --follow
      // then still lacks its FILE.
      chosen.file = std::string(argument);
    }
  }
  // An empty command means that no "--" came, since the loop refuses "--" with nothing after it.
  if (!chosen.command.empty() && (chosen.file || chosen.follow))
    complain("a FILE or a COMMAND, not both");
  if (chosen.follow && !chosen.file) complain("--follow needs a FILE");
  if (chosen.from_start && !chosen.follow) complain("--from-start goes with --follow");
  return chosen;
}

const char* usage_text() noexcept { return usage; }

}  // namespace quarrow::trace_view
