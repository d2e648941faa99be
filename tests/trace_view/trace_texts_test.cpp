// The attribution of every text of the trace to the kind of thread that
// prints it, and what the view counts it as, from one table of lines.

#include "trace_view/trace_texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrow::trace_view {
namespace {

struct attribution {
  std::string line;
  lane kind;
  counted counts = counted::nothing;
};

const std::vector<attribution> attributions = {
    // The listener.
    {"start of server", lane::listener},
    {"Binded", lane::listener},
    {"Listening", lane::listener},
    {"Waiting to accept", lane::listener},
    {"Accepted", lane::listener, counted::accepted},
    {"Handled by listener", lane::listener},
    {"end of server", lane::listener},
    // The SIGINT monitor.
    {"SIGINT handled", lane::sigint_monitor},
    // The dispatcher.
    {"dispatch command", lane::dispatcher},
    {"All handlers are busy", lane::dispatcher, counted::queued},
    {"Handled undispatched client", lane::dispatcher, counted::handed_over},
    {"stop command, stopping dispatcher", lane::dispatcher},
    // A handler, its own steps.
    {"start client handler with id: 1", lane::handler},
    {"start client handler with id: 2", lane::handler},
    {"Socket consumed by client handler", lane::handler},
    {"Got command to stop", lane::handler},
    {"end client handler", lane::handler},
    // A watcher.
    {"start watcher", lane::watcher},
    {"Watch loop start", lane::watcher},
    {"There is 0 sockets to watch", lane::watcher},
    {"There is 1000 sockets to watch", lane::watcher},
    {"setting to read sockets", lane::watcher},
    {"start of check_selector", lane::watcher},
    {"end of check_selector", lane::watcher},
    {"Sending command to client handler", lane::watcher},
    {"Watch loop end", lane::watcher},
    {"exit watcher", lane::watcher},
    // A request, on the handler's thread.
    {"Got command to execute", lane::handler},
    {"Odczytano: 18 znakow", lane::handler},
    {"Odczytano: 0 znakow", lane::handler},
    {"GET Command: GET /index.html HTTP/1.0", lane::handler},
    {"Kind: DIRECTORY", lane::handler},
    {"Kind: ORDINARY_FILE", lane::handler},
    {"Kind: SPECIAL_FILE", lane::handler},
    {"Full path: '/var/www/index.html'", lane::handler},
    {"Closing socket", lane::handler, counted::answered},
    // A file, on the handler's thread.
    {"Handle_File start", lane::handler},
    {"Path:   /var/www/index.html", lane::handler},
    {"File size:  1024", lane::handler},
    {"File size:  0", lane::handler},
    {"File opened", lane::handler},
    {"Root path: /var/www/var/www/index.html", lane::handler},
    {"Contents: <html></html>\r\n", lane::handler},
    {"Closed file", lane::handler},
    {"Closed socket", lane::handler, counted::answered},
    // Lines that no table names: near misses of its texts, and others.
    {"", lane::other},
    {"accepted", lane::other},
    {"Accepted ", lane::other},
    {"There is many sockets to watch", lane::other},
    {"There is  sockets to watch", lane::other},
    {"start client handler with id: ", lane::other},
    {"Odczytano: 18", lane::other},
    {"Kind: FIFO", lane::other},
    {"File size: 1024", lane::other},
    {"Full path: '/var/www/x", lane::other},
    {"trace: 3 lines lost", lane::other},
};

TEST(trace_texts, every_text_goes_to_the_lane_of_its_thread_kind) {
  for (const auto& [line, kind, counts] : attributions) {
    const trace_text* text = text_of(line);
    EXPECT_EQ(lane_of(text), kind) << '"' << line << '"';
    EXPECT_EQ(text != nullptr ? text->counts : counted::nothing, counts) << '"' << line << '"';
  }
  // Each text of the table is in the list above, so none goes untested.
  for (const trace_text& text : trace_texts()) {
    bool named = false;
    for (const auto& case_ : attributions) named = named || text_of(case_.line) == &text;
    EXPECT_TRUE(named) << '"' << text.before << '"';
  }
}

TEST(trace_texts, a_following_line_is_known_by_its_first_bytes) {
  EXPECT_EQ(begins_a_line("Closed file\n"), verdict::yes);
  EXPECT_EQ(begins_a_line("Watch lo"), verdict::yes);
  EXPECT_EQ(begins_a_line("Binded"), verdict::yes);
  EXPECT_EQ(begins_a_line("Watch"), verdict::need_more);
  EXPECT_EQ(begins_a_line(""), verdict::need_more);
  EXPECT_EQ(begins_a_line("Host: localhost\r\n"), verdict::no);
  EXPECT_EQ(begins_a_line("\r\n"), verdict::no);
}

}  // namespace
}  // namespace quarrow::trace_view
