/*
 * Turns argv into an options struct, or ends the process. parse_options walks the arguments as
 * name and value pairs and hands each pair to take, which picks the field and converts numbers
 * through parse. Once the last pair is stored, complete checks the rules that span several
 * options, so the order of options does not matter. Bad input ends in usage, which exits, so these
 * helpers return no error codes.
 */
#include "command_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace quarrow::load {
namespace {

// The defaults in parentheses are plain text: the values that apply are set in options, in
// complete and, for --threads, in main.cpp, so a changed default has to be edited in both places.
constexpr std::string_view usage_text = R"(usage: quarrow_load [options]
  --host ADDR        IPv4 address of the server (127.0.0.1)
  --port N           its port (required with --path or --idle)
  --path P           request path, e.g. /1k; without it no request is made and
                     the run only watches the server for --duration
  --size N           expected body size in bytes; another size is an error
  -c, --concurrency N  requests in flight (1)
  --threads N        event loops of the client (1 up to C=2, else 2)
  --duration S       seconds of load after the warm-up (5 when --requests is absent)
  --requests N       or stop after N counted requests
  --warmup S         seconds of load that are not counted (0)
  --timeout S        time limit of one request (10)
  --slow S           a request slower than this is counted as slow, warm-up
                     included (0.4)
  --max-errors N     give up after N failed requests (1000)
  --idle N           hold N idle connections open during the run (0)
  --idle-settle S    pause after opening them (0.5)
  --watch PID        measure CPU and memory of the process tree of PID
  --sample-ms N      memory sampling interval (5)
  --label TEXT       copied into the RESULT line (no blanks)
)";

template <typename number>
number parse(std::string_view option, const std::string& text) {
  try {
    std::size_t used = 0;
    number value{};
    if constexpr (std::is_floating_point_v<number>) {
      value = static_cast<number>(std::stod(text, &used));
      // Written as !(value >= 0) so that NaN, for which the comparison is false, is refused along
      // with negatives. Zeroing `used` makes the length check below fail: "inf" gives 0 against a
      // size of 3.
      if (!(value >= 0) || !std::isfinite(value)) used = 0;
    } else {
      // stoull accepts a minus sign and wraps, so "-1" would become 2^64 - 1; the sign has to be
      // caught before the conversion.
      if (!text.empty() && text.front() == '-')
        usage(std::string(option) + ": not a count: " + text);
      value = static_cast<number>(std::stoull(text, &used));
    }
    // Trailing characters are refused: "5x" converts to 5 but uses only 1 of 2 characters.
    if (used != text.size()) throw std::invalid_argument(text);
    return value;
  } catch (const std::logic_error&) {
    // Both invalid_argument and out_of_range derive from logic_error, so text that is no number
    // and one too large for the conversion end here.
    usage(std::string(option) + ": not a number: " + text);
  }
}

// Sets the option `name` from `value`.
void take(options& o, std::string_view name, const std::string& value) {
  if (name == "--host") o.host = value;
  else if (name == "--port") o.port = parse<unsigned>(name, value);
  else if (name == "--path") o.path = value;
  else if (name == "--size") o.size = parse<std::uint64_t>(name, value);
  else if (name == "-c" || name == "--concurrency") o.concurrency = parse<unsigned>(name, value);
  else if (name == "--threads") o.threads = parse<unsigned>(name, value);
  else if (name == "--duration") o.duration = parse<double>(name, value);
  else if (name == "--requests") o.requests = parse<std::uint64_t>(name, value);
  else if (name == "--warmup") o.warmup = parse<double>(name, value);
  else if (name == "--timeout") o.timeout = parse<double>(name, value);
  else if (name == "--slow") o.slow = parse<double>(name, value);
  else if (name == "--max-errors") o.max_errors = parse<std::uint64_t>(name, value);
  else if (name == "--idle") o.idle = parse<unsigned>(name, value);
  else if (name == "--idle-settle") o.idle_settle = parse<double>(name, value);
  else if (name == "--watch") o.watch = static_cast<pid_t>(parse<unsigned>(name, value));
  else if (name == "--sample-ms") o.sample_ms = std::max(1U, parse<unsigned>(name, value));
  else if (name == "--label") o.label = value;
  else usage("unknown option " + std::string(name));
}

// The checks that need the whole command line, and the default duration.
void complete(options& o) {
  if ((o.path || o.idle > 0) && !o.port) usage("--port is required");
  // main.cpp narrows the port to 16 bits, where 65616 would turn into 80.
  if (o.port && (*o.port == 0 || *o.port > 65535)) usage("--port: out of range");
  if (o.concurrency == 0) usage("--concurrency must be at least 1");
  if (!o.path && !o.watch) usage("nothing to do: give --path, --watch or both");
  if (!o.duration && !o.requests) o.duration = 5;
  if (o.label.find_first_of(" \t\n") != std::string::npos) usage("--label: no blanks");
}

}  // namespace

void usage(const std::string& complaint) {
  std::cerr << "quarrow_load: " << complaint << "\n" << usage_text;
  std::exit(1);
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Tested before the value check, because help is the one option that takes no value.
    if (name == "-h" || name == "--help") {
      std::cout << usage_text;
      std::exit(0);
    }
    // The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes.
    if (i + 1 >= argc) usage(std::string(name) + " needs a value");
    take(o, name, argv[++i]);
  }
  complete(o);
  return o;
}

}  // namespace quarrow::load
