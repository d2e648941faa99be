#pragma once
// Traces such as the server writes them, made up from a source of choices
// (a seeded generator in the tests, the fuzzer's bytes in fuzz/), with the
// true counts beside them: the listener accepts connections one at a time;
// each goes to one of the two handlers, whose answer is the "Unknown" line,
// a 404, the directory page or a file, or fails at any of its steps; the
// requests, the paths and the files hold bytes of any value, and lines of
// the trace among them. Each thread's lines come in the order of its steps,
// whole, and the threads' lines interleave as the choices say.
//
// What the server does is taken from its design; the texts are the table's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::trace_view::testing {

class chooser {
 public:
  virtual ~chooser() = default;
  // A number below `count` (count > 0).
  virtual std::size_t below(std::size_t count) = 0;
};

class seeded_chooser final : public chooser {
 public:
  explicit seeded_chooser(std::uint64_t seed) : random_(seed) {}
  std::size_t below(std::size_t count) override {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }

 private:
  std::mt19937_64 random_;
};

// Takes its choices from bytes (the fuzzer's); zeros once they run out.
class byte_chooser final : public chooser {
 public:
  explicit byte_chooser(std::string_view bytes) : bytes_(bytes) {}
  std::size_t below(std::size_t count) override {
    std::size_t value = 0;
    for (std::size_t span = 1; span < count && span < (std::size_t{1} << 24); span <<= 8) {
      const unsigned char next =
          at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0;
      value = (value << 8U) | next;
    }
    return value % count;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct simulated_trace {
  std::string text;
  std::uint64_t accepted = 0;
  std::uint64_t answered = 0;
};

namespace simulated {

inline const std::string root = "/var/www";

// Pieces that a client or a file owner would put in to fool a reader.
inline const std::vector<std::string>& tricks() {
  static const std::vector<std::string> pieces = {
      "\n",
      "\r\n",
      "\r\n\n",
      "Accepted\n",
      "Closed socket\n",
      "Closing socket\n",
      "SIGINT handled\n",
      "Got command to execute\n",
      "Odczytano: 5 znakow\n",
      "GET Command: GET / HTTP/1.0\n",
      "Contents: ",
      "File size:  10\n",
      "Closed file\n",
      "Kind: ORDINARY_FILE\n",
      "All handlers are busy\n",
      "Handled undispatched client\n",
      "HTTP/1.0",
      "\x1b]0;title\x07",
      "\xd8\x9c",
      "\xe2\x80\xae",
      "\xc2\x9b",
      "\xf0\x9f\x9a\x80",
      "\xff",
      std::string(1, '\0'),
  };
  return pieces;
}

// Bytes of at most `most`, plain or tricky as the choices go.
inline std::string bytes(chooser& choose, std::size_t most) {
  std::string made;
  const std::size_t pieces = choose.below(8);
  for (std::size_t i = 0; i < pieces && made.size() < most; ++i) {
    if (choose.below(3) == 0) {
      made.append(std::string(choose.below(12), static_cast<char>('a' + choose.below(26))));
    } else {
      made += tricks()[choose.below(tricks().size())];
    }
  }
  if (made.size() > most) made.resize(most);
  return made;
}

inline std::string_view request_path(std::string_view request) {
  const std::size_t marker = request.find("HTTP/1.");
  if (marker == std::string_view::npos || marker <= 4) return {};
  return request.substr(4, marker - 5);
}

inline bool confined(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/') return false;
  for (std::size_t start = 1;;) {
    const std::size_t end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? path.npos : end - start) == "..")
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The lines of one answer, each with its line feed, and whether it ended.
struct answer_lines {
  std::vector<std::string> lines;
  bool answered = false;
};

inline std::string line(std::string_view text) { return std::string(text) + "\n"; }

// A file sent: its lines, cut at `fails_after` lines (none: whole).
inline void file_lines(answer_lines& made, const std::string& path, const std::string& contents,
                       std::size_t fails_after) {
  const std::string size = " " + std::to_string(contents.size());
  const std::vector<std::string> steps = {
      line("Handle_File start"),
      line("Path:   " + path),
      line("File size: " + size),
      line("File opened"),
      line("Root path: " + root + path),
      line("File size: " + size),
      "Contents: " + contents + "\r\n\n",
      line("Closed file"),
      line("Closed socket"),
  };
  const std::size_t kept = std::min(fails_after, steps.size());
  made.lines.insert(made.lines.end(), steps.begin(), steps.begin() + static_cast<long>(kept));
  made.answered = kept == steps.size();
}

inline answer_lines answer(chooser& choose) {
  answer_lines made;
  made.lines.push_back(line("Got command to execute"));
  // Where it may fail: nowhere, most of the time.
  const std::size_t fails_after = choose.below(4) == 0 ? choose.below(10) : SIZE_MAX;
  if (fails_after == 0) return made;  // the receive failed
  std::string request;
  switch (choose.below(4)) {
    case 0:
      request = choose.below(2) == 0 ? "POST /" + bytes(choose, 40) : bytes(choose, 3);
      break;
    default:
      request = "GET /" + bytes(choose, 60) + (choose.below(5) == 0 ? "" : " HTTP/1.0\r\n") +
                bytes(choose, 200) + "\r\n\r\n";
      break;
  }
  made.lines.push_back(line("Odczytano: " + std::to_string(request.size()) + " znakow"));
  const auto closing = [&] {
    made.lines.push_back(line("Closing socket"));
    made.answered = true;
  };
  if (!request.starts_with("GET ")) {
    if (fails_after > 1) closing();
    return made;
  }
  made.lines.push_back("GET Command: " + request + "\n");
  const std::string path(request_path(request));
  if (!confined(path)) {
    if (fails_after > 2) closing();
    return made;
  }
  if (path.find('\0') != std::string::npos) return made;
  const std::size_t kind = choose.below(4);
  if (kind == 0) {  // no such file
    if (fails_after > 2) closing();
    return made;
  }
  const std::string mapped = root + path;
  if (kind == 1) {
    made.lines.push_back(line("Kind: ORDINARY_FILE"));
    made.lines.push_back(line("Full path: '" + mapped + "'"));
    file_lines(made, mapped, bytes(choose, 300), fails_after);
    return made;
  }
  made.lines.push_back(line(choose.below(2) == 0 ? "Kind: DIRECTORY" : "Kind: SPECIAL_FILE"));
  if (kind == 2) {  // no index file: the directory page
    if (fails_after > 3) closing();
    return made;
  }
  const std::string separator = mapped.ends_with('/') ? "" : "/";
  const std::string index =
      mapped + separator + (choose.below(2) == 0 ? "index.html" : "index.htm");
  file_lines(made, index, bytes(choose, 300), fails_after);
  return made;
}

}  // namespace simulated

// A run of the server with `connections` connections, from its start.
inline simulated_trace simulate(chooser& choose, std::size_t connections) {
  using simulated::line;
  simulated_trace made;
  // The threads' lines to come: the listener's (with the dispatcher's, and
  // the watchers', which fall anywhere), and each handler's.
  std::array<std::deque<std::string>, 3> due;
  made.text += line("start of server");
  made.text += line("start client handler with id: 1");
  made.text += line("start client handler with id: 2");
  for (std::size_t i = 0; i < connections; ++i) {
    for (const char* text : {"Waiting to accept", "Accepted", "dispatch command"})
      due[0].push_back(line(text));
    ++made.accepted;
    const std::size_t handler = 1 + choose.below(2);
    if (choose.below(6) == 0) {
      due[0].push_back(line("All handlers are busy"));
      due[0].push_back(line("Handled undispatched client"));
    }
    due[0].push_back(line("Handled by listener"));
    due[handler].push_back(line("Socket consumed by client handler"));
    for (std::string& answer_line : simulated::answer(choose).lines) {
      if (answer_line == "Closed socket\n" || answer_line == "Closing socket\n") ++made.answered;
      due[handler].push_back(std::move(answer_line));
    }
    if (choose.below(3) == 0) due[0].push_back(line("Watch loop end"));
  }
  // Whole lines, each thread's in its order, the threads as the choices go.
  for (;;) {
    std::array<std::size_t, 3> ready{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < due.size(); ++i)
      if (!due[i].empty()) ready[count++] = i;
    if (count == 0) break;
    std::deque<std::string>& next = due[ready[choose.below(count)]];
    made.text += next.front();
    next.pop_front();
  }
  made.text += line("SIGINT handled");
  made.text += line("end of server");
  return made;
}

}  // namespace quarrow::trace_view::testing
