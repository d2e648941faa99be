/*
 * Follows one handler's answer from phase to phase as its trace lines come in. A line without
 * bytes of its own goes through after_line. A line that carries bytes needs its end found first,
 * by exact_end from what earlier lines announced or by blind_end from what follows it, and then
 * goes through after_bytes. The echo supplies the path's length, line feeds and hash, by which
 * later path lines are checked. The functions share no changing state: each reads the answer it is
 * given and returns a new one.
 */
#include "trace_view/answers.hpp"

#include <algorithm>
#include <array>

namespace quarrow::trace_view {
namespace {

using verdict_of_end = line_end::verdict;

constexpr std::string_view get_method = "GET ";
constexpr std::string_view protocol_marker = "HTTP/1.";
// Bounds the guess in blind_end alone; echo_end measures by the announced size.
constexpr std::uint64_t longest_request = 4096;
// No line that carries a path is longer: the root (twice on the root path
// line), the request path of at most a request's length, an index name.
constexpr std::size_t longest_path_line = std::size_t{16} << 10;
// The names an index file is tried by, after the path with or without a
// separator of its own.
constexpr std::array<std::string_view, 4> index_ends = {"/index.html", "index.html", "/index.htm",
                                                        "index.htm"};

// Lets an answer remember a path in a fixed size: later lines are matched by length and hash, not
// by the bytes.
std::uint64_t hash_of(std::string_view bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char byte : bytes) {
    // Without the cast, a byte of 0x80 or more could be sign-extended and change the upper bits of
    // the hash.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// An empty path passes; any other must begin with a slash and have no component that is exactly
// "..". So "/a/../b" is refused while "/a..b" passes.
bool is_confined(std::string_view path) noexcept {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  for (std::size_t start = 1;;) {
    const std::size_t end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) ==
        "..")
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Whether `line` (the bytes of a path line after its label) ends with the
// answer's request path followed by `after`.
bool ends_with_path(const answer& now, std::string_view line, std::string_view after) noexcept {
  // The size check comes before the subtractions below, which would wrap around on a line shorter
  // than the path and its ending.
  if (!line.ends_with(after) || line.size() < after.size() + now.path_size) return false;
  const std::size_t path_end = line.size() - after.size();
  return hash_of(line.substr(path_end - now.path_size, now.path_size)) == now.path_hash;
}

// The full path line closes with a quote. For an index file each name is tried: "/docs" matches
// with "/index.html" after it, "/docs/" with "index.html".
bool names_the_file(const answer& now, answer_step step, std::string_view line) noexcept {
  if (step == answer_step::full_path) return ends_with_path(now, line, "'");
  if (!now.index) return ends_with_path(now, line, "");
  return std::any_of(index_ends.begin(), index_ends.end(),
                     [&](std::string_view name) { return ends_with_path(now, line, name); });
}

line_end path_line_end(const answer& now, answer_step step, std::string_view rest,
                       bool ended) noexcept {
  const std::size_t label = text_of_step(step).before.size();
  // The root holds no line feed: the line holds those of the request path.
  std::size_t at = label - 1;
  // Passes over as many line feeds as the path holds and stops at the next one: for the path
  // "/a\nb" the line ends at its second line feed.
  for (std::uint32_t feed = 0; feed <= now.path_feeds; ++feed) {
    at = rest.find('\n', at + 1);
    if (at > longest_path_line) {  // npos too
      // More input helps only while the line could still end within the longest length.
      const bool more = !ended && rest.size() <= longest_path_line;
      return {more ? verdict_of_end::need_more : verdict_of_end::no};
    }
  }
  if (!names_the_file(now, step, rest.substr(label, at - label))) return {verdict_of_end::no};
  return {verdict_of_end::fits, at};
}

line_end echo_end(const answer& now, std::string_view rest, bool ended) noexcept {
  const std::size_t label = text_of_step(answer_step::request_echo).before.size();
  const std::uint64_t end = label + now.size;
  // The line feed itself must have arrived too: with a size of 18 it stands 18 bytes after the
  // label, so label + 18 bytes are one too few. Line feeds inside the request do not matter here.
  if (rest.size() <= end) return {!ended ? verdict_of_end::need_more : verdict_of_end::no};
  if (rest[end] != '\n' || !rest.substr(label).starts_with(get_method)) return {verdict_of_end::no};
  return {verdict_of_end::fits, static_cast<std::size_t>(end)};
}

answer fresh(phase at) noexcept { return answer{.at = at}; }

std::optional<std::uint64_t> number_in(const trace_text& text, std::string_view line) noexcept {
  return value_of(text, line);
}

// The steps whose lines an answer in each phase may trace next (but for
// "Got command to execute", which any phase may meet).
bool takes(phase at, answer_step step) noexcept {
  // Phases not named for a step refuse it; idle and unknown are named for none, so callers must
  // treat an unknown answer separately.
  switch (step) {
    case answer_step::request_size:
      return at == phase::got;
    case answer_step::request_echo:
      return at == phase::counted;
    case answer_step::kind:
      return at == phase::echoed;
    case answer_step::full_path:
      return at == phase::kind_file;
    // An ordinary file comes here through its full path line, an index file or page straight from
    // its kind.
    case answer_step::file_start:
      return at == phase::kind_other || at == phase::named;
    case answer_step::path:
      return at == phase::started;
    // This step comes twice: after the path, and again after the root path.
    case answer_step::file_size:
      return at == phase::pathed || at == phase::rooted;
    case answer_step::file_opened:
      return at == phase::sized;
    case answer_step::root_path:
      return at == phase::opened;
    case answer_step::contents:
      return at == phase::resized;
    case answer_step::closed_file:
      return at == phase::contented;
    case answer_step::closed_socket:
      return at == phase::file_closed;
    case answer_step::closing_socket:
      return at == phase::counted || at == phase::refused || at == phase::echoed ||
             at == phase::kind_other;
    case answer_step::none:
    case answer_step::server_start:
    case answer_step::got_command:
      break;
  }
  return false;
}

phase kind_phase(std::string_view line) noexcept {
  return line.ends_with("ORDINARY_FILE") ? phase::kind_file : phase::kind_other;
}

// The state that a line of `text` leaves an answer in that took it, from
// `now`, which takes it.
std::optional<answer> seen_after(const answer& now, const trace_text& text,
                                 std::string_view line) noexcept {
  answer next = now;
  switch (text.step) {
    case answer_step::request_size: {
      const std::optional<std::uint64_t> size = number_in(text, line);
      if (!size) return std::nullopt;
      // A request shorter than "GET " cannot be echoed as a GET: size 0 gives refused, which takes
      // just the closing line, and 18 gives counted.
      next = fresh(*size >= get_method.size() ? phase::counted : phase::refused);
      next.size = *size;
      next.size_known = true;
      return next;
    }
    case answer_step::kind:
      next.at = kind_phase(line);
      return next;
    case answer_step::file_start:
      // Must be read before the phase is overwritten: it decides whether the path lines to come
      // may end in an index name.
      next.index = now.at == phase::kind_other;
      next.at = phase::started;
      return next;
    case answer_step::file_size: {
      const std::optional<std::uint64_t> size = number_in(text, line);
      if (!size) return std::nullopt;
      // The phase tells the two sizes apart; the second replaces the first and is the one kept for
      // the contents.
      next.at = now.at == phase::pathed ? phase::sized : phase::resized;
      next.size = *size;
      next.size_known = true;
      return next;
    }
    case answer_step::file_opened:
      next.at = phase::opened;
      return next;
    case answer_step::closed_file:
      next.at = phase::file_closed;
      return next;
    case answer_step::closed_socket:
    case answer_step::closing_socket:
      return fresh(phase::idle);
    // Steps that carry bytes end up here, as their next state comes from after_bytes.
    default:
      return std::nullopt;
  }
}

// An answer not seen from its beginning takes any line: it ends at a last
// line, learns the request's size exactly, and keeps a file size for the
// contents that may come.
std::optional<advance> unseen_after(const answer& now, const trace_text& text,
                                    std::string_view line) noexcept {
  switch (text.step) {
    case answer_step::request_size:
      // Starting from got makes the answer a known one from here on, so its echo can be measured
      // exactly.
      if (auto next = seen_after(fresh(phase::got), text, line)) return advance{*next, true};
      return std::nullopt;
    case answer_step::file_size: {
      const std::optional<std::uint64_t> size = number_in(text, line);
      if (!size) return std::nullopt;
      // The phase stays unknown: a size alone does not tell which of the two size lines this was.
      answer next = now;
      next.size = *size;
      next.size_known = true;
      return advance{next, true};
    }
    case answer_step::closed_socket:
    case answer_step::closing_socket:
      return advance{fresh(phase::idle), true};
    default:
      return advance{now, true};
  }
}

}  // namespace

std::string_view request_path(std::string_view request) noexcept {
  const std::size_t marker = request.find(protocol_marker);
  const std::size_t first = get_method.size();
  // A marker at or before the fifth byte leaves no path, and the length below would wrap around
  // for it. In "GET /index.html HTTP/1.0" the marker is at 16, so 16 - 4 - 1 = 11 bytes are cut
  // out.
  if (marker == std::string_view::npos || marker <= first) return {};
  return request.substr(first, marker - first - 1);
}

bool expects(const answer& now, answer_step step) noexcept { return takes(now.at, step); }

// Phases are listed by exclusion, so one added to the enum counts as able to fail until it is
// named here.
bool may_fail_here(phase at) noexcept {
  return at != phase::kind_file && at != phase::started && at != phase::pathed &&
         at != phase::rooted;
}

std::optional<advance> after_line(const answer& now, const trace_text& text,
                                  std::string_view line) noexcept {
  // Must come before the phase checks, since takes refuses this step in every phase.
  if (text.step == answer_step::got_command) return advance{fresh(phase::got)};
  if (now.at == phase::unknown) return unseen_after(now, text, line);
  if (!takes(now.at, text.step)) return std::nullopt;
  if (auto next = seen_after(now, text, line)) return advance{*next};
  return std::nullopt;
}

// Meant for steps that carry bytes: whatever is neither echo nor contents is measured as a path
// line. An unknown answer gets no here, which leaves its lines to blind_end.
line_end exact_end(const answer& now, answer_step step, std::string_view rest,
                   bool ended) noexcept {
  if (!takes(now.at, step)) return {verdict_of_end::no};
  if (step == answer_step::request_echo) return echo_end(now, rest, ended);
  if (step == answer_step::contents) return {verdict_of_end::no};
  return path_line_end(now, step, rest, ended);
}

guessed_end blind_end(answer_step step, std::string_view rest, bool ended) noexcept {
  const std::size_t label = text_of_step(step).before.size();
  const std::size_t longest =
      label + (step == answer_step::request_echo ? longest_request : longest_path_line);
  guessed_end found{{verdict_of_end::no}};
  std::size_t first_feed = std::string_view::npos;
  for (std::size_t at = rest.find('\n', label); at != std::string_view::npos && at <= longest;
       at = rest.find('\n', at + 1)) {
    // Recorded before the quote check, so the fallback below has an end even when no feed follows
    // a quote.
    if (first_feed == std::string_view::npos) first_feed = at;
    // A feed right after the label is passed over because the byte before it belongs to the label,
    // not to the path.
    if (step == answer_step::full_path && (at == label || rest[at - 1] != '\'')) continue;
    // A feed followed by "Host: localhost" lies inside the line, one followed by "Closed file" may
    // end it. Once the input has ended, an undecided rest counts as an end too.
    const verdict next = begins_a_line(rest.substr(at + 1));
    if (next == verdict::no) continue;
    if (next == verdict::need_more && !ended) {
      // A first end is already found, so an undecided second candidate is not waited for and goes
      // unreported.
      if (found.end.found == verdict_of_end::fits) break;
      return {{verdict_of_end::need_more}};
    }
    if (found.end.found == verdict_of_end::fits) {
      // The first end is still the one returned; the flag marks it as doubtful.
      found.more_than_one = true;
      return found;
    }
    found.end = {verdict_of_end::fits, at};
  }
  if (found.end.found == verdict_of_end::fits) return found;
  if (!ended && rest.size() <= longest) return {{verdict_of_end::need_more}};
  // Nothing like the end of such a line: it ends at its first line feed.
  if (first_feed != std::string_view::npos) return {{verdict_of_end::fits, first_feed}, true};
  return found;
}

answer after_bytes(const answer& now, answer_step step, std::string_view bytes) noexcept {
  // Handled before the unknown check: an echo holds all that the path lines need, so even an
  // answer not seen from its beginning is known from here on.
  if (step == answer_step::request_echo) {
    const std::string_view path = request_path(bytes);
    // stat cannot take a NUL: such an answer fails.
    if (path.find('\0') != std::string_view::npos) return fresh(phase::idle);
    // A refused path is not looked up, so the closing line is the next one taken. An empty path
    // passes and goes on as echoed.
    if (!is_confined(path)) return fresh(phase::refused);
    // Starting afresh drops the request's size, which has served its purpose once the echo is
    // read.
    answer next = fresh(phase::echoed);
    next.path_size = static_cast<std::uint32_t>(path.size());
    next.path_feeds = static_cast<std::uint32_t>(std::count(path.begin(), path.end(), '\n'));
    next.path_hash = hash_of(path);
    return next;
  }
  // Other lines with bytes do not show where an unknown answer stands, so it stays as it was.
  if (now.at == phase::unknown) return now;
  answer next = now;
  switch (step) {
    case answer_step::full_path:
      next.at = phase::named;
      break;
    case answer_step::path:
      next.at = phase::pathed;
      break;
    case answer_step::root_path:
      next.at = phase::rooted;
      break;
    case answer_step::contents:
      next.at = phase::contented;
      break;
    default:
      break;
  }
  return next;
}

}  // namespace quarrow::trace_view
