// The status line and the progress it shows, in-process with the console pointed at
// files: what it draws, and that taking it away gives back exactly the screen line the
// tool's own output had made. The real terminal is driven by terminal_test.sh.
#include <gtest/gtest.h>

#include <string>

#include "ops/progress.h"
#include "platform/console.h"
#include "support/harness.h"

namespace {

/// Enables the status line for one test and turns it off again.
struct status_on {
  status_on() { console::enable_status(true); }
  ~status_on() { console::enable_status(false); }
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(status_line, hiding_restores_the_line_it_covered) {
  const std::string scan = "Scan: ./video/1.mpg" + spaces(57);  // a 76-column walk line
  const struct {
    const char* what;
    std::string before;  // the tool's own output before the status is drawn
    std::string status;
    std::string drawn;   // bytes of show_status
    std::string hidden;  // bytes of hide_status
  } cases[] = {
      {"empty line", "Extracting file x\n", "x 1 B of 2 B", "\rx 1 B of 2 B" + spaces(64) + "\r",
       "\r" + spaces(76) + "\r"},
      {"walk progress line", scan + "\r", "abc", "\rabc" + spaces(73) + "\r",
       "\r" + scan + "\r"},
      {"cursor inside a line", "Select: ", "abc", "\rabc" + spaces(73) + "\r",
       "\rSelect: " + spaces(68) + "\rSelect: "},
      {"text cut to 76 columns", "", std::string(90, 'z'), "\r" + std::string(76, 'z') + "\r",
       "\r" + spaces(76) + "\r"},
      {"tab counts as blanks", "0\tab\r", "s", "\rs" + spaces(75) + "\r",
       "\r0       ab" + spaces(66) + "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::captured_console con;
    status_on on;
    console::err("%s", c.before.c_str());
    std::string start = con.err();
    console::show_status(c.status.c_str());
    std::string after_show = con.err();
    console::hide_status();
    EXPECT_EQ(after_show.substr(start.size()), c.drawn);
    EXPECT_EQ(con.err().substr(after_show.size()), c.hidden);
  }
}

TEST(status_line, taken_away_before_any_message_and_only_once) {
  harness::captured_console con;
  status_on on;
  console::show_status("working");
  console::err("Error: x\n");
  console::hide_status();  // nothing left to take away
  EXPECT_EQ(con.err(), "\rworking" + spaces(69) + "\r" + "\r" + spaces(76) + "\r" + "Error: x\n");
}

TEST(status_line, off_draws_nothing) {
  harness::captured_console con;
  console::enable_status(false);
  console::show_status("working");
  console::hide_status();
  console::err("x\n");
  EXPECT_EQ(con.err(), "x\n");
}

TEST(progress, off_draws_nothing) {
  harness::captured_console con;
  progress::enable(false);
  progress::copy_begin("a.mpg", 100);
  progress::copy_advance(50);
  progress::copy_end();
  progress::scan_begin(10);
  progress::scan_at(5);
  progress::scan_end();
  EXPECT_EQ(con.err(), "");
}

TEST(progress, single_copy_shows_name_and_sizes_then_goes) {
  harness::captured_console con;
  status_on on;
  progress::enable(true);
  progress::copy_begin("video/2.mpg", 5 * 1024 * 1024);
  progress::copy_end();
  progress::enable(false);
  EXPECT_EQ(con.err(), "\rvideo/2.mpg 0 B of 5.00 MiB   0%" + spaces(44) + "\r" + "\r" +
                           spaces(76) + "\r");
}

TEST(progress, extract_all_counts_files_and_leaves_the_line_to_the_walk) {
  harness::captured_console con;
  status_on on;
  progress::enable(true);
  progress::batch_begin();
  console::err("Scan: ./a%67s\r", "");
  progress::copy_begin("./a", 10);
  progress::copy_advance(10);
  progress::copy_end();
  std::string after_copy = con.err();
  progress::batch_end();
  progress::enable(false);
  EXPECT_NE(after_copy.find("\r0 files, 0 B | ./a 0 B of 10 B   0%"), std::string::npos);
  // The file's end leaves the line; the end of the batch gives back the walk's line.
  EXPECT_EQ(after_copy.back(), '\r');
  EXPECT_EQ(con.err().substr(after_copy.size()), "\rScan: ./a" + spaces(67) + "\r");
}

TEST(progress, sizes) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.00 KiB"},
      {10 * 1024, "10.0 KiB"}, {1023 * 1024, "1023 KiB"}, {5 * 1048576 + 1, "5.00 MiB"},
      {~std::uint64_t{0}, "16.0 EiB"},
  };
  for (const auto& c : cases) {
    char out[16];
    progress::format_size(c.bytes, out);
    EXPECT_STREQ(out, c.text) << c.bytes;
  }
}

}  // namespace
