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
  // Which thread wrote each line (0: the listener and the others; 1 and 2:
  // the handlers) and its length, for a person to read a failing case by.
  struct written {
    std::size_t writer;
    std::size_t length;
  };
  std::vector<written> lines;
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
      const std::size_t length = choose.below(12);
      const auto letter = static_cast<char>('a' + choose.below(26));
      made.append(std::string(length, letter));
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

// Where an answer may end without a word, as the server's steps can fail:
// counted from 1 in the order it meets them; 0 for none.
class failing_at {
 public:
  explicit failing_at(chooser& choose) : point_(choose.below(4) == 0 ? 1 + choose.below(10) : 0) {}
  // Whether the answer fails at the next point it meets.
  bool here() { return ++met_ == point_; }

 private:
  std::size_t point_;
  std::size_t met_ = 0;
};

// A file sent: its lines, up to where it fails.
inline void file_lines(answer_lines& made, const std::string& path, const std::string& contents,
                       failing_at& fails) {
  const std::string size = " " + std::to_string(contents.size());
  made.lines.push_back(line("Handle_File start"));
  made.lines.push_back(line("Path:   " + path));
  made.lines.push_back(line("File size: " + size));
  if (fails.here()) return;  // the open
  made.lines.push_back(line("File opened"));
  if (fails.here()) return;  // the first rows
  made.lines.push_back(line("Root path: " + root + path));
  made.lines.push_back(line("File size: " + size));
  if (fails.here()) return;  // the read
  made.lines.push_back("Contents: " + contents + "\r\n\n");
  if (fails.here()) return;  // the last rows
  made.lines.push_back(line("Closed file"));
  if (fails.here()) return;  // the socket's close
  made.lines.push_back(line("Closed socket"));
  made.answered = true;
}

inline answer_lines answer(chooser& choose) {
  answer_lines made;
  failing_at fails(choose);
  made.lines.push_back(line("Got command to execute"));
  if (fails.here()) return made;  // the receive
  std::string request;
  switch (choose.below(4)) {
    case 0:
      request = choose.below(2) == 0 ? "POST /" + bytes(choose, 40) : bytes(choose, 3);
      break;
    default: {
      // Each choice in its own statement: the operands of + come in no
      // fixed order, and a run must be the same whatever the compiler.
      request = "GET /" + bytes(choose, 60);
      if (choose.below(5) != 0) request += " HTTP/1.0\r\n";
      request += bytes(choose, 200);
      request += "\r\n\r\n";
      break;
    }
  }
  made.lines.push_back(line("Odczytano: " + std::to_string(request.size()) + " znakow"));
  // A fixed answer: its rows may fail to go out.
  const auto fixed_answer = [&] {
    if (fails.here()) return;
    made.lines.push_back(line("Closing socket"));
    made.answered = true;
  };
  if (!request.starts_with("GET ")) {
    fixed_answer();
    return made;
  }
  made.lines.push_back("GET Command: " + request + "\n");
  const std::string path(request_path(request));
  if (!confined(path)) {
    fixed_answer();
    return made;
  }
  if (path.find('\0') != std::string::npos) return made;  // stat cannot take it
  const std::size_t kind = choose.below(4);
  if (kind == 0) {  // no such file
    fixed_answer();
    return made;
  }
  const std::string mapped = root + path;
  if (kind == 1) {
    made.lines.push_back(line("Kind: ORDINARY_FILE"));
    made.lines.push_back(line("Full path: '" + mapped + "'"));
    if (fails.here()) return made;  // a file too large for the answer
    const std::string contents = bytes(choose, 300);
    file_lines(made, mapped, contents, fails);
    return made;
  }
  made.lines.push_back(line(choose.below(2) == 0 ? "Kind: DIRECTORY" : "Kind: SPECIAL_FILE"));
  if (kind == 2) {  // no index file: the directory page
    fixed_answer();
    return made;
  }
  if (fails.here()) return made;  // an index file that is a directory
  const std::string separator = mapped.ends_with('/') ? "" : "/";
  const std::string index =
      mapped + separator + (choose.below(2) == 0 ? "index.html" : "index.htm");
  const std::string contents = bytes(choose, 300);
  file_lines(made, index, contents, fails);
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
  const auto write = [&made](std::size_t writer, const std::string& text) {
    made.text += text;
    made.lines.push_back({writer, text.size()});
  };
  write(0, line("start of server"));
  write(1, line("start client handler with id: 1"));
  write(2, line("start client handler with id: 2"));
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
    const std::size_t writer = ready[choose.below(count)];
    write(writer, due[writer].front());
    due[writer].pop_front();
  }
  write(0, line("SIGINT handled"));
  write(0, line("end of server"));
  return made;
}

}  // namespace quarrow::trace_view::testing
