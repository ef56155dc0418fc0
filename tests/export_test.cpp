// spindig-export: the names, NFO texts and UTF-8 rule in process, then the real binary
// on a disk with real ffmpeg recordings: tags read back by ffprobe, packets equal to
// spindig -e's file, NFO files that xmllint accepts, every path inside the folder, a
// rerun that writes nothing, --format mpg byte for byte, --check finding a gap made on
// purpose. The runs skip, saying why, where ffmpeg, ffprobe or xmllint are missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "export/naming.h"
#include "export/nfo.h"
#include "export/options.h"
#include "export/show_info.h"
#include "image/ddrescue_map.h"
#include "mount/tree.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every field that the name and NFO tests read is filled in here, and each test copies the result
// and changes single fields. recorded_time 1000000000 shows up in the expected texts as 2001-09-09
// 01:46 in UTC. duration 1800 is in seconds and appears in the NFO as a runtime of 30 minutes.
show_info sample_show() {
  show_info s;
  s.file = "1.mpg";
  s.file_number = 1;
  s.title = "The Evening News";
  s.description = "Headlines.";
  s.source_name = "KTVU";
  s.source_detail = "2";
  s.recorded_time = 1000000000;
  s.duration = 1800;
  return s;
}

}  // namespace

// The cases cover several kinds of input. Path separators, characters that Windows forbids and
// control bytes each become '_'. Braces and valid UTF-8 pass unchanged. An empty name becomes "_".
// Names made only of dots get an underscore on both sides. Reserved device names (CON, NUL even
// with an extension, COM7) get a leading '_', but COM10 is left alone. A trailing dot or space
// gets a '_' appended.
TEST(export_names, components_are_safe_on_linux_and_windows) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a/b\\c", "a_b_c"},
      {"say \"hi\" <now> | why? *:", "say _hi_ _now_ _ why_ __"},
      {"tab\there\x01", "tab_here_"},
      {"{channel}", "{channel}"},
      {"", "_"},
      {".", "_._"},  // "_." would lose its dot on Windows
      {"..", "_.._"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com7", "_com7"},
      {"COM10", "COM10"},
      {"Mr. T.", "Mr. T._"},
      {"trailing ", "trailing _"},
      {"caf\xC3\xA9 & co", "caf\xC3\xA9 & co"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // 255 is the byte limit for one component; every case here is short enough that no cutting
    // happens.
    EXPECT_EQ(safe_component(c.in, 255), c.out);
  }
}

// 200 two-byte characters make 400 bytes. Cutting at 255 would split the 128th character, so the
// result stops at 254 bytes: 127 whole characters that are still valid UTF-8.
TEST(export_names, a_long_name_is_cut_between_utf8_characters) {
  std::string title;
  for (int i = 0; i < 200; ++i) title += "\xC3\xA9";  // 400 bytes of é
  std::string cut = safe_component(title, 255);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_TRUE(is_valid_utf8(cut));
  // "x" followed by 300 dots, cut to 100 bytes, would end in 99 dots. Trailing dots are dropped
  // after the cut instead of being escaped, so only "x" remains.
  std::string dots(300, '.');
  EXPECT_EQ(safe_component("x" + dots, 100), "x");  // no trailing dot left behind the cut
}

// In the template, '/' separates folders, but a '/' inside a field value becomes '_' within a
// component. Empty components from leading or doubled slashes are dropped. A "." or ".." component
// is escaped like a single name, so it cannot climb out of the folder. quality 1 is written as
// "Medium Quality".
TEST(export_names, template_fields_fill_components_and_only_the_template_makes_folders) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ=UTC has just been set and read by tzset, so {date} and {time} give fixed strings for
  // recorded_time whatever zone the machine is in.
  show_info s = sample_show();
  s.title = "AC/DC: Live";
  s.quality = 1;
  const struct {
    const char* tmpl;
    const char* name;
  } cases[] = {
      {"{title} ({date} {time})", "AC_DC_ Live (2001-09-09 01.46)"},
      {"{channel}/{title}/{number} {quality}", "KTVU/AC_DC_ Live/1 Medium Quality"},
      {"/{title}//x", "AC_DC_ Live/x"},
      {"../{title}", "_.._/AC_DC_ Live"},
      {"{date}/.", "2001-09-09/_._"},
      {"{channel}{title}", "KTVUAC_DC_ Live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // An empty string from template_problem means the template is accepted; each case must pass
    // this check before name_for is asked for its name.
    EXPECT_EQ(template_problem(c.tmpl), "");
    EXPECT_EQ(name_for(c.tmpl, s), c.name);
  }
  // An empty title turns into "Untitled". An empty channel still makes a folder level, named "_",
  // so the depth of the path never depends on which fields are empty.
  s.title = "";
  EXPECT_EQ(name_for("{title}", s), "Untitled");
  s.source_name = "";
  EXPECT_EQ(name_for("{channel}/{title}", s), "_/Untitled");  // an empty field is a folder still
}

TEST(export_names, the_default_name_is_the_mounts_shows_name) {
  // For each title, the default template plus ".mpg" must equal what show_file_name gives for the
  // same title and time. The hostile and empty titles are included, so their escaping must agree
  // too.
  show_info s = sample_show();
  for (std::string title : {"The Evening News", "A/B \"q\" <x> | y?", "", "caf\xC3\xA9"}) {
    SCOPED_TRACE(title);
    s.title = title;
    EXPECT_EQ(name_for("{title} ({date} {time})", s) + ".mpg",
              show_file_name(title, s.recorded_time));
  }
}

TEST(export_names, bad_templates_are_refused_with_the_reason) {
  const struct {
    const char* tmpl;
    const char* problem;
  } cases[] = {
      {"{title", "Unclosed '{' in the name template"},
      {"title}", "Unmatched '}' in the name template"},
      {"{year}", "Unknown field {year} in the name template; known: {title} {date} {time} "
                 "{channel} {number} {quality}"},
      {"{title}/", "The name template ends with '/'; it must name a file"},
      {"//", "The name template names no file"},
  };
  // Each message is compared whole. The unknown-field message lists every field the template
  // accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(template_problem(c.tmpl), c.problem);
  }
}

// claim returns the name unchanged the first time, and " (n)" with n counting from 2 afterwards.
// The comparison ignores case, so "news" collides with "News". The third claim gets 3, so the
// count covers all case variants. "dir/News" is a different full path and keeps its name.
TEST(export_names, repeated_names_are_numbered_without_regard_to_case) {
  name_register r;
  EXPECT_EQ(r.claim("News"), "News");
  EXPECT_EQ(r.claim("news"), "news (2)");
  EXPECT_EQ(r.claim("News"), "News (3)");
  EXPECT_EQ(r.claim("dir/News"), "dir/News");
  EXPECT_EQ(r.claim("Other"), "Other");
}

// Each argument list goes through both parse_mount_options and parse_export_options. They must
// return the same status and print the same stderr. On success, the export's drives options must
// match the mount's field by field. The failing cases are --map with no value, an empty value, and
// three maps when there are at most two drives.
TEST(export_options, the_drive_options_are_read_as_spindig_mount_reads_them) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-p", "--rescue", "d.img", "x"}, 0, ""},
      {{"-p3", "d.img", "e.img", "x"}, 0, ""},
      {{"--map", "a.map", "--map=b.map", "d.img", "e.img", "x"}, 0, ""},
      {{"d.img", "x", "--map"}, 1, "--map needs the name of a ddrescue mapfile, once per drive\n"},
      {{"--map=", "d.img", "x"}, 1, "--map needs the name of a ddrescue mapfile, once per drive\n"},
      {{"--map", "a", "--map", "b", "--map", "c", "d.img", "x"}, 1,
       "--map needs the name of a ddrescue mapfile, once per drive\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The options point into the words: they live as long as the checks below.
    std::vector<std::string> words = c.args;
    words.insert(words.begin(), "program");
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, so words must not grow or be reassigned while
    // argv is in use.
    for (std::string& w : words) argv.push_back(w.data());
    // A generic lambda lets one body run both parsers with their different option types.
    // captured_console collects what the parser prints to stderr while it runs.
    auto parse = [&](auto parser, auto& opt) {
      harness::captured_console con;
      EXPECT_EQ(parser(static_cast<int>(argv.size()), argv.data(), opt), c.status);
      EXPECT_EQ(con.err(), c.err);
    };
    mount_options m;
    export_options e;
    parse(parse_mount_options, m);
    parse(parse_export_options, e);
    // After a failed parse only the status and message are checked; the option fields are compared
    // only for runs that succeeded.
    if (c.status != 0) continue;
    for (const mount_options* o : {&m, &e.drives}) {
      EXPECT_EQ(o->device_is_partition, m.device_is_partition);
      EXPECT_EQ(o->partition_index, m.partition_index);
      EXPECT_EQ(o->rescue, m.rescue);
      // An unset map is a null pointer; "-" stands in for it, so null compares equal to null and a
      // mismatch can still be printed.
      for (int d = 0; d < 2; ++d)
        EXPECT_EQ(std::string(o->drive_maps[d] ? o->drive_maps[d] : "-"),
                  std::string(m.drive_maps[d] ? m.drive_maps[d] : "-"));
    }
  }
  // What the two read, case by case.
  mount_options m;
  // The expected values pin down the reading. -p3 gives partition_index 2, so the index counts
  // from zero. The maps fill drive slots in the order given, whether written as "--map a.map" or
  // "--map=b.map".
  std::vector<std::string> words = {"spindig-mount", "-p3", "--rescue", "--map", "a.map", "--map=b.map", "d", "e", "x"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  ASSERT_EQ(parse_mount_options(static_cast<int>(argv.size()), argv.data(), m), 0);
  EXPECT_EQ(m.partition_index, 2);
  EXPECT_TRUE(m.rescue);
  EXPECT_STREQ(m.drive_maps[0], "a.map");
  EXPECT_STREQ(m.drive_maps[1], "b.map");
}

// Valid input comes back as it is. Invalid input is read as Latin-1 from start to end, each byte
// of 0x80 or above becoming two UTF-8 bytes: for example 0xE9 becomes C3 A9. Overlong forms,
// surrogates and cut-short sequences count as invalid, and then every byte is re-encoded, not only
// the bad one. That is why the surrogate case grows from three bytes to six.
TEST(export_texts, utf8_stays_and_other_bytes_are_read_as_latin1) {
  const struct {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"caf\xE9", "caf\xC3\xA9", false},
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", false},           // overlong '/'
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", false},  // a surrogate
      {"\xC3", "\xC3\x83", false},                       // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(text_as_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(text_as_utf8(c.in)));
  }
}

TEST(export_nfo, texts_are_escaped_and_the_show_type_chooses_the_form) {
  // The five XML special characters are escaped, the quotes included, so the same function serves
  // both text and attributes.
  EXPECT_EQ(xml_text("a<b>&\"c\" 'd'"), "a&lt;b&gt;&amp;&quot;c&quot; &apos;d&apos;");
  // Control bytes other than tab, here 0x01 and 0x7F, are replaced by U+FFFD (EF BF BD), since XML
  // 1.0 does not allow them in text.
  EXPECT_EQ(xml_text(std::string("x\x01y\tz\x7F", 6)), "x\xEF\xBF\xBDy\tz\xEF\xBF\xBD");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  show_info s = sample_show();
  s.title = "Tom & Jerry <1>";
  // show_type 3 selects the episode form, with showtitle and the two tags. Types 1, 2 and 7 give
  // the movie form, which dates the show with premiered.
  s.show_type = 3;
  EXPECT_EQ(nfo_document(s),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<episodedetails>\n"
            "  <title>Tom &amp; Jerry &lt;1&gt;</title>\n"
            "  <showtitle>Tom &amp; Jerry &lt;1&gt;</showtitle>\n"
            "  <plot>Headlines.</plot>\n"
            "  <runtime>30</runtime>\n"
            "  <aired>2001-09-09</aired>\n"
            "  <year>2001</year>\n"
            "  <dateadded>2001-09-09 01:46:00</dateadded>\n"
            "  <studio>KTVU</studio>\n"
            "  <tag>High Quality</tag>\n"
            "  <tag>Repeating show</tag>\n"
            "</episodedetails>\n");
  for (int type : {1, 2, 7}) {
    s.show_type = type;
    std::string x = nfo_document(s);
    EXPECT_NE(x.find("\n<movie>\n"), std::string::npos) << type;
    EXPECT_NE(x.find("<premiered>2001-09-09</premiered>"), std::string::npos) << type;
  }
}

// ---- The real binary on a disk with real recordings ----------------------------------

namespace {

// The whole string is wrapped in single quotes, and each ' inside becomes '\'' (close the quote,
// an escaped quote, reopen). Any bytes, including spaces, $, quotes and Latin-1, then reach the
// shell as one word.
std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The result is the reason to skip, or an empty string when everything is there. It checks first
// that the binary's path was compiled in, then that each tool is found by `command -v`.
std::string why_no_tools() {
#ifndef SPINDIG_EXPORT_BINARY
  return "spindig-export was not built";
#else
  for (const char* t : {"ffmpeg", "ffprobe", "xmllint"})
    if (harness::shell(std::string("command -v ") + t + " >/dev/null 2>&1") != 0)
      return std::string(t) + " is not installed";
  return "";
#endif
}

harness::result run_export(const std::vector<std::string>& args, const std::string& cwd) {
  // TZ=UTC makes the binary's dates in names, NFOs and tags match the expected strings.
  std::string cmd = "cd " + shq(cwd) + " && TZ=UTC " + shq(SPINDIG_EXPORT_BINARY);
  for (const std::string& a : args) cmd += " " + shq(a);
  harness::scratch_dir io;
  // stdout and stderr go to files and stdin comes from /dev/null, so the binary runs without a
  // terminal; the progress-line test relies on this difference.
  cmd += " >" + shq(io.file("out")) + " 2>" + shq(io.file("err")) + " </dev/null";
  harness::result r;
  r.status = harness::shell(cmd);
  r.out = harness::read_file(io.file("out"));
  r.err = harness::read_file(io.file("err"));
  return r;
}

// Merging stderr into the output means an empty result says the command printed nothing at all,
// errors included; the xmllint and ffmpeg checks rely on this.
std::string sh(const std::string& cmd) { return harness::shell_output(cmd + " 2>&1"); }

/// The lines of `text` in byte order, as `LC_ALL=C sort` gives them.
std::string sorted_lines(const std::string& text) {
  // Each line keeps its newline, so joining the sorted lines gives text comparable with the output
  // of ffprobe piped through `LC_ALL=C sort`. This makes the tag check independent of the order
  // ffprobe prints tags in.
  std::vector<std::string> v;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    v.push_back(text.substr(at, nl - at + 1));
    at = nl + 1;
  }
  std::sort(v.begin(), v.end());
  std::string joined;
  for (const std::string& l : v) joined += l;
  return joined;
}

// Each line of --json output is parsed as one document. Per-show records come in order, and the
// summary record comes last.
std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    v.push_back(json::parse(out.substr(at, nl - at)));
    at = nl + 1;
  }
  return v;
}

// The title has a path separator, quotes, angle brackets, an ampersand and the Latin-1 byte 0xE9.
// hostile_name is what the default template makes of it: separators and forbidden characters as
// '_', 0xE9 as UTF-8, then the date and time.
const char hostile[] = "A/B \"quoted\" <tag> & co \xE9t\xE9";  // Latin-1 é
const char hostile_name[] = "A_B _quoted_ _tag_ & co \xC3\xA9t\xC3\xA9 (2001-09-09 01.46)";

/// A disk with three listed recordings (one with a timestamp gap of about 6.5 s after
/// 3 s of playing), a fourth show whose recording is missing, a recording no show
/// names, and the hostile and the repeated titles.
class export_disk : public testing::Test {
 protected:
  // Set up once for the whole suite. When a tool is missing it returns before creating dir; SetUp
  // then skips every test before dir is used. make leaves each generated file in dir, and later
  // tests read one.mpg, late.mpg and extra.mpg back from there.
  static void SetUpTestSuite() {
    if (!why_no_tools().empty()) return;
    dir = new harness::scratch_dir;
    auto make = [](const std::string& name, int seconds, int freq, const char* extra) {
      // ffmpeg's lavfi sources give a test pattern and a sine tone. These are encoded as MPEG-2
      // video and MP2 audio in a VOB program stream at 352x240 and 30000/1001 frames per second.
      // extra adds options such as a timestamp offset.
      harness::shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=" +
                     std::to_string(seconds) + ":size=352x240:rate=30000/1001 -f lavfi -i sine=frequency=" +
                     std::to_string(freq) + ":duration=" + std::to_string(seconds) +
                     " -c:v mpeg2video -b:v 2M -c:a mp2 -ar 48000 " + extra + " -f vob " +
                     shq(dir->file(name)));
      std::string s = harness::read_file(dir->file(name));
      return img::bytes(s.begin(), s.end());
    };
    img::bytes one = make("one.mpg", 3, 440, ""), two = make("two.mpg", 4, 660, "");
    // late's timestamps start at 10 s. Appended after the 3 s of one, they form 3.mpg, whose
    // timestamps jump forward by about 6.5 s at 3 s of playing.
    img::bytes late = make("late.mpg", 2, 880, "-output_ts_offset 10");
    img::bytes gap = one;
    gap.insert(gap.end(), late.begin(), late.end());
    img::bytes extra = make("extra.mpg", 2, 330, "");

    img::layout l;
    l.cluster_count = 8192;
    img::image im(dir->file("disk.img"), l);
    std::uint64_t video = im.mkdir(im.root(), "video");
    im.add_file(video, "1.mpg", one);
    im.add_file(video, "2.mpg", two);
    im.add_file(video, "3.mpg", gap);
    // extra is stored as 5.mpg, which no show in the channel file names; only --all exports it.
    im.add_file(video, "5.mpg", extra);
    std::uint64_t channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    img::show a;
    a.file_number = 1;
    a.title = hostile;
    a.description = "Fish & chips <live>";
    a.source_name = "KTVU";
    a.source_detail = "2";
    a.recorded_time = 1000000000;
    a.duration_seconds = 1800;
    // b shares a's channel but differs in title, type, quality and time. 1000086400 is one day
    // after a, so its date is 2001-09-10.
    img::show b = a;
    b.file_number = 2;
    b.title = "Nature Hour";
    b.description = "Wolves.";
    b.type = 3;
    b.quality = 1;
    b.recorded_time = 1000086400;
    img::show c = b;  // the same title at the same time: the same name
    // c differs from b only in its file number, so the default template gives the same name, and
    // the register adds " (2)". d names 4.mpg, which the disk does not hold, so show 4 is reported
    // missing and makes the exit status 1.
    c.file_number = 3;
    img::show d = a;
    d.file_number = 4;
    d.title = "Gone";
    im.add_file(channels, "Channel1", img::replay_channel_file({a, b, c, d}));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    // Skipping happens here, per test, because SetUpTestSuite cannot skip; without this a test
    // would reach the null dir.
    std::string why = why_no_tools();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  /// The packets' hashes, stream by stream, as ffmpeg copies them.
  static std::string packet_hashes(const std::string& path) {
    // The streamhash muxer prints one hash per stream of the copied packets. Files in different
    // containers, such as MKV and the raw MPEG, compare equal exactly when their packets are
    // equal.
    return sh("ffmpeg -nostdin -v error -i " + shq(path) + " -map 0 -c copy -f streamhash -");
  }
  /// spindig -e's file for video/N.mpg.
  static std::string extracted(int n) {
    // The file is cached in dir by show number, so spindig -e runs only once per recording across
    // all the tests.
    std::string local = dir->file("e" + std::to_string(n) + ".mpg");
    if (!harness::file_exists(local))
      harness::run_tool({"disk.img", "-p1", "-e", "video/" + std::to_string(n) + ".mpg", local}, dir->path());
    return local;
  }
  /// Every entry below `root` with its size and time, and whether it is a link.
  static std::map<std::string, std::string> listing(const std::string& root) {
    // lstat, not stat, reports a symlink itself instead of its target. Keys are paths relative to
    // root, and values hold size and mtime, so two equal listings mean nothing was added, removed,
    // resized or touched.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      m[fs::relative(e.path(), root).string()] =
          std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + (S_ISLNK(st.st_mode) ? " link" : "");
    }
    return m;
  }

  static harness::scratch_dir* dir;
};
harness::scratch_dir* export_disk::dir = nullptr;

}  // namespace

TEST_F(export_disk, writes_every_show_with_its_tags_nfo_thumbnail_and_the_packets_of_e) {
  // The status is 1 because of the missing show 4; the other three are still exported. The output
  // has five lines: the four shows in list order, then the summary.
  harness::result r = run_export({"--json", "disk.img", "lib"}, dir->path());
  EXPECT_EQ(r.status, 1);  // the show whose recording is missing
  EXPECT_EQ(r.err, "No recording 4.mpg for the show \"Gone\"; not exported\n");
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u);
  const std::string names[] = {hostile_name, "Nature Hour (2001-09-10 01.46)",
                               "Nature Hour (2001-09-10 01.46) (2)"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    const json& j = out[static_cast<std::size_t>(k)];
    EXPECT_EQ(j["status"], "exported");
    EXPECT_EQ(j["name"], names[k]);
    std::string base = dir->file("lib/" + names[k]);
    EXPECT_EQ(j["written"], json::array({"lib/" + names[k] + ".mkv", "lib/" + names[k] + ".nfo",
                                         "lib/" + names[k] + "-thumb.jpg"}));
    // The Matroska file must carry exactly the packets that spindig -e extracts for the same
    // recording.
    EXPECT_EQ(packet_hashes(base + ".mkv"), packet_hashes(extracted(k + 1)));
    // Requiring a video hash shows that the stream set was not empty, so the equality above is not
    // met by two empty results.
    EXPECT_NE(packet_hashes(base + ".mkv").find(",v,SHA256="), std::string::npos);
    EXPECT_EQ(sh("xmllint --noout " + shq(base + ".nfo")), "");
    EXPECT_EQ(sh("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                 shq(base + "-thumb.jpg")),
              "mjpeg,352,240\n");
    for (const char* end : {".mkv", ".nfo", "-thumb.jpg"}) {
      struct stat st;
      ASSERT_EQ(::stat((base + end).c_str(), &st), 0);
      // Each written file's mtime is set to the show's recording time: 1000000000 for the first
      // show, 1000086400 for the other two.
      EXPECT_EQ(st.st_mtime, k == 0 ? 1000000000 : 1000086400) << end;
    }
  }
  // The tags as the show list has them, the title's Latin-1 byte as UTF-8.
  EXPECT_EQ(sh("ffprobe -v error -show_entries format_tags -of default=noprint_wrappers=1 " +
               shq(dir->file(std::string("lib/") + hostile_name + ".mkv")) + " | LC_ALL=C sort"),
            sorted_lines(
            "TAG:title=A/B \"quoted\" <tag> & co \xC3\xA9t\xC3\xA9\n"
            "TAG:DESCRIPTION=Fish & chips <live>\n"
            "TAG:SYNOPSIS=Fish & chips <live>\n"
            "TAG:CHANNEL=KTVU\n"
            "TAG:CHANNEL_DETAIL=2\n"
            "TAG:DATE_RECORDED=2001-09-09T01:46:40Z\n"
            "TAG:RECORDED_DURATION=00:30:00\n"
            "TAG:QUALITY=High Quality\n"
            "TAG:SHOW_TYPE=Single record show\n"
            "TAG:RECORDER_FILE=1.mpg\n"
            "TAG:ENCODER=" + sh("ffprobe -v error -show_entries format_tags=ENCODER -of csv=p=0 " +
                                 shq(dir->file(std::string("lib/") + hostile_name + ".mkv")))));
  // In the NFO, the title is XML-escaped and its Latin-1 byte is written as UTF-8. Show a's type
  // is left unset in the fixture, and this show gets the movie form.
  std::string nfo = harness::read_file(dir->file(std::string("lib/") + hostile_name + ".nfo"));
  EXPECT_NE(nfo.find("<title>A/B &quot;quoted&quot; &lt;tag&gt; &amp; co \xC3\xA9t\xC3\xA9</title>"),
            std::string::npos);
  EXPECT_NE(nfo.find("\n<movie>\n"), std::string::npos);
  // Nature Hour has type 3, so its NFO takes the episode form.
  EXPECT_NE(harness::read_file(dir->file("lib/Nature Hour (2001-09-10 01.46).nfo")).find("<episodedetails>"),
            std::string::npos);
  EXPECT_EQ(out[3]["status"], "missing");
  EXPECT_EQ(out[3]["written"], json::array());
  // Nine files were written: three for each of three shows. The missing show counts as not done.
  EXPECT_EQ(out[4], json({{"type", "summary"}, {"shows", 4}, {"written", 9}, {"existing", 0},
                          {"planned", 0}, {"not_done", 1}}));
  // The timestamp gap of the third recording is kept and reported.
  ASSERT_EQ(out[2]["gaps"].size(), 2u);
  // The one join in 3.mpg gives two gap entries and two warnings; where they lie and how far they
  // jump is checked in the --check test.
  EXPECT_EQ(out[2]["warnings"].size(), 2u);
  // Nothing but the nine files, no link, nothing left over.
  std::map<std::string, std::string> files = listing(dir->file("lib"));
  // Nine entries and no link: the three shows' files, with no temporary or partial file left
  // behind.
  EXPECT_EQ(files.size(), 9u);
  for (const auto& f : files) EXPECT_EQ(f.second.find("link"), std::string::npos) << f.first;
}

TEST_F(export_disk, a_rerun_writes_nothing_and_an_interrupted_one_is_finished) {
  // The first run fills the folder. The second, with the same arguments, must find all nine files
  // complete, write none, and leave sizes and mtimes as they were.
  ASSERT_EQ(run_export({"disk.img", "rerun"}, dir->path()).status, 1);
  std::map<std::string, std::string> before = listing(dir->file("rerun"));
  harness::result again = run_export({"--json", "disk.img", "rerun"}, dir->path());
  EXPECT_EQ(again.status, 1);
  std::vector<json> out = lines(again.out);
  EXPECT_EQ(out.back()["written"], 0);
  EXPECT_EQ(out.back()["existing"], 9);
  EXPECT_EQ(listing(dir->file("rerun")), before);

  // A run that stopped inside the Matroska file of show 2: its partial file is there,
  // the final name is not.
  std::string mkv = dir->file("rerun/Nature Hour (2001-09-10 01.46).mkv");
  // This mimics an interrupted run: the final file is removed and a partial file with junk is left
  // in its place. The next run writes only this file. Since the listing then equals the one taken
  // before, the partial file is gone, and the new file has the old size and mtime.
  fs::remove(mkv);
  harness::write_file(mkv + ".partial", "half a file");
  harness::result fin = run_export({"--json", "disk.img", "rerun"}, dir->path());
  out = lines(fin.out);
  EXPECT_EQ(out[1]["written"], json::array({"rerun/Nature Hour (2001-09-10 01.46).mkv"}));
  EXPECT_EQ(out.back()["written"], 1);
  EXPECT_EQ(listing(dir->file("rerun")), before);
}

TEST_F(export_disk, format_mpg_is_e_byte_for_byte) {
  // In mpg format the recording is copied as it is, so it must equal spindig -e byte for byte.
  // --no-thumb and --no-nfo leave one file per show.
  harness::result r = run_export({"--format", "mpg", "--no-thumb", "--no-nfo", "disk.img", "mpg"}, dir->path());
  EXPECT_EQ(r.status, 1);
  const std::string names[] = {hostile_name, "Nature Hour (2001-09-10 01.46)",
                               "Nature Hour (2001-09-10 01.46) (2)"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    std::string got = harness::read_file(dir->file("mpg/" + names[k] + ".mpg"));
    EXPECT_FALSE(got.empty());
    // EXPECT_TRUE on the comparison keeps gtest from printing both whole files when they differ.
    EXPECT_TRUE(got == harness::read_file(extracted(k + 1)));
  }
  EXPECT_EQ(listing(dir->file("mpg")).size(), 3u);
}

TEST_F(export_disk, check_reports_the_gap_made_on_purpose_and_clean_shows_as_clean) {
  // --check decodes the recordings but writes nothing, not even the folder. The status is 1 again
  // because of the missing show.
  harness::result r = run_export({"--check", "--json", "disk.img", "unused"}, dir->path());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir->file("unused")));
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 5u);
  for (int k : {0, 1}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k]["status"], "checked");
    EXPECT_EQ(out[k]["decode_errors"], 0);
    EXPECT_EQ(out[k]["gaps"], json::array());
    // More than 50 packets shows that the check really read through the recording rather than
    // stopping early.
    EXPECT_GT(out[k]["packets"].get<int>(), 50);
  }
  EXPECT_EQ(out[2]["decode_errors"], 0);
  ASSERT_EQ(out[2]["gaps"].size(), 2u);
  for (const json& g : out[2]["gaps"]) {
    SCOPED_TRACE(g.dump());
    // The first part plays 3 s; the second starts 10 s later than the first did.
    EXPECT_NEAR(g["at"].get<double>(), 3.0, 0.05);
    EXPECT_NEAR(g["jump"].get<double>(), 6.5, 0.1);
  }
  // The text says the same.
  harness::result text = run_export({"--check", "disk.img", "unused"}, dir->path());
  // The text output gives the file, then the exported name, then the counts on the next line.
  EXPECT_NE(text.out.find("3.mpg -> Nature Hour (2001-09-10 01.46) (2)\n"
                          "  0 decode errors, 2 timestamp gaps in"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  gap: video timestamps jump 6.4"), std::string::npos) << text.out;
  // A show without errors or gaps is reported as playing cleanly.
  EXPECT_NE(text.out.find("2.mpg -> Nature Hour (2001-09-10 01.46)\n  plays cleanly:"), std::string::npos);
}

TEST_F(export_disk, check_reports_decode_errors_with_their_playing_time) {
  // Every 97th byte of 30000 in the middle of the first recording overwritten.
  std::string bad = harness::read_file(dir->file("one.mpg"));
  std::uint32_t x = 5;
  // From byte 100000 to 130000, every 97th byte is overwritten. Each step multiplies x by a
  // constant, adds one, and keeps bits 16 and up, so the damage is the same on every run.
  for (std::size_t k = 100000; k < 130000; k += 97) bad[k] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  // The damaged recording is the demo image's only recording, so --json gives one show line and
  // the summary.
  img::write_demo_image(dir->file("bad.img"), {img::bytes(bad.begin(), bad.end())});
  harness::result r = run_export({"--check", "--json", "bad.img", "unused"}, dir->path());
  EXPECT_EQ(r.status, 1);
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_GT(out[0]["decode_errors"].get<int>(), 0);
  ASSERT_FALSE(out[0]["decode_messages"].empty());
  std::string previous;
  for (const json& m : out[0]["decode_messages"]) {
    std::string text = m.get<std::string>();
    SCOPED_TRACE(text);
    // Each message starts with its playing time as h:mm:ss.mmm. The " @ 0x…" address that ffmpeg
    // puts in its log prefixes must not appear.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^0:00:[0-9]{2}\.[0-9]{3}: \S)")));
    EXPECT_EQ(text.find(" @ 0x"), std::string::npos);
    // The first 11 characters are the fixed-width time, so comparing them as strings checks that
    // the messages come in playing order.
    EXPECT_LE(previous.substr(0, 11), text.substr(0, 11));  // in playing order
    previous = text;
  }
  // The damage lies about a second into the 3 s recording, where the playing time says.
  EXPECT_EQ(out[0]["decode_messages"][0].get<std::string>().rfind("0:00:01.", 0), 0u);
}

TEST_F(export_disk, dry_run_plans_and_creates_nothing) {
  // A dry run creates nothing, names each planned file, and counts the nine files it would write
  // as planned.
  harness::result r = run_export({"--dry-run", "disk.img", "planned"}, dir->path());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir->file("planned")));
  EXPECT_NE(r.out.find("1.mpg -> " + std::string(hostile_name) + "\n  would write: planned/" +
                       hostile_name + ".mkv\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("4 shows: 0 files written, 0 complete already, 9 planned; 1 not done\n"),
            std::string::npos)
      << r.out;
}

TEST_F(export_disk, all_adds_the_recording_no_show_names) {
  // --all adds 5.mpg after the listed shows, so there are six lines. With no show behind it, the
  // channel field is empty and becomes the "_" folder, and the file is named "5". It still gets an
  // NFO that xmllint accepts. The template has no date, so the two Nature Hour shows collide as
  // "Nature Hour" and "Nature Hour (2)".
  harness::result r =
      run_export({"--all", "--json", "--no-thumb", "--name", "{channel}/{title}", "disk.img", "all"}, dir->path());
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4]["file"], "video/5.mpg");
  EXPECT_EQ(out[4]["listed"], false);
  EXPECT_EQ(out[4]["written"], json::array({"all/_/5.mkv", "all/_/5.nfo"}));
  EXPECT_EQ(packet_hashes(dir->file("all/_/5.mkv")), packet_hashes(dir->file("extra.mpg")));
  EXPECT_EQ(out[1]["written"][0], "all/KTVU/Nature Hour.mkv");
  EXPECT_EQ(out[2]["written"][0], "all/KTVU/Nature Hour (2).mkv");
  EXPECT_EQ(sh("xmllint --noout " + shq(dir->file("all/_/5.nfo"))), "");
}

TEST_F(export_disk, nothing_is_written_through_a_link_out_of_the_folder) {
  fs::create_directories(dir->file("linked"));
  fs::create_directories(dir->file("outside"));
  // linked/KTVU is a link to outside. The first show's {channel} folder is that link, and it must
  // not be entered.
  fs::create_directory_symlink(dir->file("outside"), dir->file("linked/KTVU"));
  harness::result r = run_export({"--json", "--name", "{channel}/{title}", "disk.img", "linked"}, dir->path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(dir->file("outside")));
  std::vector<json> out = lines(r.out);
  EXPECT_EQ(out[0]["status"], "failed");
  EXPECT_EQ(out[0]["written"], json::array());
  // The link is met as what it is, not followed: ELOOP or ENOTDIR, as the kernel says.
  EXPECT_EQ(out[0]["errors"][0].get<std::string>().rfind("cannot create linked/KTVU/", 0), 0u)
      << out[0]["errors"][0];
}

TEST_F(export_disk, timestamps_that_go_back_are_moved_to_follow_on_and_reported) {
  // The part stamped from 10 s on first, then the one from 0 s.
  std::string late = harness::read_file(dir->file("late.mpg")), one = harness::read_file(dir->file("one.mpg"));
  std::string both = late + one;
  img::write_demo_image(dir->file("back.img"), {img::bytes(both.begin(), both.end())});
  harness::result r = run_export({"--json", "--no-thumb", "back.img", "back"}, dir->path());
  // Timestamps going back are a warning, not a failure: the run exits 0.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0]["gaps"].size(), 2u);
  for (const json& g : out[0]["gaps"]) {
    SCOPED_TRACE(g.dump());
    EXPECT_NEAR(g["at"].get<double>(), 2.0, 0.05);
    EXPECT_LT(g["jump"].get<double>(), -11.0);
  }
  EXPECT_NE(out[0]["warnings"][0].get<std::string>().find("go back"), std::string::npos);
  std::string mkv = dir->file("back/" + out[0]["name"].get<std::string>() + ".mkv");
  std::string local = dir->file("back1.mpg");
  harness::run_tool({"back.img", "-p1", "-e", "video/1.mpg", local}, dir->path());
  // The packets are still those of spindig -e. The test checks that their timestamps were moved to
  // follow on, through the duration and a full decode below.
  EXPECT_EQ(packet_hashes(mkv), packet_hashes(local));
  // The Matroska file plays straight through: both parts, about 5 s.
  double seconds = std::stod(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shq(mkv)));
  // About 5 s is the 2 s of the first part plus the 3 s of the second, played straight through.
  EXPECT_NEAR(seconds, 5.0, 0.3);
  EXPECT_EQ(sh("ffmpeg -nostdin -v error -i " + shq(mkv) + " -f null -"), "");
}

TEST_F(export_disk, a_recording_across_the_second_drive_is_read_as_e_reads_it) {
  std::string one = harness::read_file(dir->file("one.mpg"));
  img::layout l;
  l.cluster_count = 4096;
  // Inside the recording, and inside a cluster; on a sector boundary, as on a real set,
  // so the first drive's image may end there.
  l.span_start = 2048 * 512 + 60 * 4096 + 3 * 512;
  img::image im(dir->file("d1.img"), l, dir->file("d2.img"));
  std::uint64_t video = im.mkdir(im.root(), "video");
  im.add_file(video, "1.mpg", img::bytes(one.begin(), one.end()));
  std::uint64_t channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
  img::show s;
  s.title = "Across";
  s.recorded_time = 1000000000;
  im.add_file(channels, "Channel1", img::replay_channel_file({s}));
  ASSERT_GT(one.size(), 60u * 4096);

  std::string local = dir->file("across.mpg");
  // The reference file comes from spindig -e reading both images; both export formats are compared
  // with it.
  ASSERT_EQ(harness::run_tool({"d1.img", "d2.img", "-p1", "-e", "video/1.mpg", local}, dir->path()).status, 0);
  for (const char* format : {"mkv", "mpg"}) {
    SCOPED_TRACE(format);
    harness::result r = run_export({"--format", format, "--no-thumb", "d1.img", "d2.img", std::string("across-") + format},
                                   dir->path());
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    std::string file = dir->file(std::string("across-") + format + "/Across (2001-09-09 01.46)." + format);
    if (std::string(format) == "mpg") {
      EXPECT_TRUE(harness::read_file(file) == harness::read_file(local));
    } else {
      EXPECT_EQ(packet_hashes(file), packet_hashes(local));
    }
  }
}

TEST_F(export_disk, a_recording_that_cannot_be_read_to_its_end_leaves_nothing_behind) {
  // 2.mpg: the first half of a recording, then an extent past the volume's end, where
  // spindig -e fails too.
  std::string one = harness::read_file(dir->file("one.mpg"));
  img::layout l;
  l.cluster_count = 4096;
  img::image im(dir->file("broken.img"), l);
  std::uint64_t video = im.mkdir(im.root(), "video");
  im.add_file(video, "1.mpg", img::bytes(one.begin(), one.end()));
  // The first extent holds the whole clusters in the first half of the recording. The second
  // extent starts at cluster 5000, past the 4096 clusters of the volume, so reading 2.mpg fails
  // partway through.
  std::uint64_t half = one.size() / 2 / 4096;
  std::vector<img::extent> ext = {{im.alloc(half), half}, {5000, 40}};
  // The cast to long is for the iterator arithmetic on the byte vector.
  im.write_extents({ext[0]}, img::bytes(one.begin(), one.begin() + static_cast<long>(half * 4096)));
  im.add_file_extents(video, "2.mpg", one.size(), ext);
  std::uint64_t channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
  img::show a;
  a.title = "Whole";
  a.recorded_time = 1000000000;
  img::show b = a;
  b.file_number = 2;
  b.title = "Broken";
  im.add_file(channels, "Channel1", img::replay_channel_file({a, b}));

  for (const char* format : {"mkv", "mpg"}) {
    SCOPED_TRACE(format);
    std::string folder = std::string("broken-") + format;
    harness::result r = run_export({"--json", "--format", format, "broken.img", folder}, dir->path());
    EXPECT_EQ(r.status, 1);
    std::vector<json> out = lines(r.out);
    // There are three lines: the whole show, the failed one and the summary. The failed show names
    // no written file.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["status"], "exported");
    EXPECT_EQ(out[1]["status"], "failed");
    EXPECT_EQ(out[1]["written"], json::array());
    EXPECT_NE(out[1]["errors"][0].get<std::string>().find("reading the recording failed"), std::string::npos)
        << out[1]["errors"];
    // The whole show's three files, and nothing of the broken one: no partial file, no
    // NFO or picture for a video that is not there.
    std::map<std::string, std::string> files = listing(dir->file(folder));
    EXPECT_EQ(files.size(), 3u);
    for (const auto& f : files) EXPECT_EQ(f.first.rfind("Whole (", 0), 0u) << f.first;
  }
}

TEST_F(export_disk, rescue_gives_zeros_for_unreadable_sectors_as_e_rescue_does_and_tells_them) {
  std::string one = harness::read_file(dir->file("one.mpg"));
  img::layout l;
  l.cluster_count = 4096;
  img::image im(dir->file("failing.img"), l);
  std::uint64_t video = im.mkdir(im.root(), "video");
  // The recording size is rounded up to whole 4096-byte clusters.
  std::uint64_t clusters = (one.size() + 4095) / 4096;
  std::uint64_t first = im.alloc(clusters);
  im.write_extents({{first, clusters}}, img::bytes(one.begin(), one.end()));
  im.add_file_extents(video, "1.mpg", one.size(), {{first, clusters}});
  std::uint64_t channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
  img::show s;
  s.title = "Failing";
  s.recorded_time = 1000000000;
  im.add_file(channels, "Channel1", img::replay_channel_file({s}));
  ASSERT_GT(clusters, 12u);
  // A partial image whose map leaves 3 sectors of the recording's sixth cluster bad.
  std::uint64_t size = fs::file_size(dir->file("failing.img"));
  // The bad run starts 1024 bytes into the sixth cluster of the recording and lasts 1536 bytes,
  // that is 3 sectors. The map marks everything before it and after it as read.
  std::uint64_t bad = im.cluster_pos(first + 5) + 1024;
  std::vector<image::map_block> blocks = {{0, bad, '+'}, {bad, 1536, '-'}, {bad + 1536, size - bad - 1536, '+'}};
  harness::write_file(dir->file("failing.map"), image::format_ddrescue_map(0, '+', 1, blocks, "test"));

  std::string local = dir->file("failing-e.mpg");
  harness::result e = harness::run_tool(
      {"--map", "failing.map", "failing.img", "-p1", "-e", "video/1.mpg", local, "--rescue"}, dir->path());
  // With --rescue, spindig -e reads the bad sectors as zeros and exits with status 2; its file is
  // the reference for both rescued formats.
  ASSERT_EQ(e.status, 2) << e.err;
  // Within 1.mpg, the bad bytes begin at 5 clusters times 4096 plus 1024, that is 21504, plus 56
  // bytes of the header. The message names bytes 21560 to 23095.
  std::uint64_t at = 56 + 5 * 4096 + 1024;  // the framing header comes first
  std::string told = "unreadable sectors " + std::to_string(bad / 512) + "-" +
                     std::to_string(bad / 512 + 2) + " of drive 1: bytes " + std::to_string(at) + "-" +
                     std::to_string(at + 1535) + " of 1.mpg read as zeros";  // the show list names its file so

  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"without --rescue the show fails", {"--map", "failing.map", "--format", "mpg", "failing.img", "plain"}, 1},
      {"mpg", {"--rescue", "--map", "failing.map", "--format", "mpg", "failing.img", "rescued-mpg"}, 2},
      {"mkv with its thumbnail", {"--rescue", "--json", "--map", "failing.map", "failing.img", "rescued-mkv"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::result r = run_export(c.args, dir->path());
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    std::string folder = dir->file(c.args.back());
    // Without --rescue, the unreadable sectors make the show fail, and the test only checks the
    // reason it gives.
    if (c.status == 1) {
      EXPECT_NE(r.out.find("reading the recording failed"), std::string::npos) << r.out;
      continue;
    }
    // Each run of sectors is told once, however often the libraries read it.
    std::size_t where = r.out.find(told);
    EXPECT_NE(where, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(told, where + 1), std::string::npos) << r.out;
    if (c.args.back() == "rescued-mpg") {
      EXPECT_TRUE(harness::read_file(folder + "/Failing (2001-09-09 01.46).mpg") == harness::read_file(local));
    } else {
      EXPECT_EQ(packet_hashes(folder + "/Failing (2001-09-09 01.46).mkv"), packet_hashes(local));
      EXPECT_TRUE(harness::file_exists(folder + "/Failing (2001-09-09 01.46)-thumb.jpg"));
    }
  }
}

TEST_F(export_disk, a_recording_of_sound_alone_is_exported_without_a_thumbnail) {
  // This recording is sound alone: an MP2 tone in a VOB stream with no video track.
  harness::shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=2 -c:a mp2 -ar 48000 -f vob " +
                 shq(dir->file("sound.mpg")));
  std::string sound = harness::read_file(dir->file("sound.mpg"));
  ASSERT_FALSE(sound.empty());
  img::write_demo_image(dir->file("sound.img"), {img::bytes(sound.begin(), sound.end())});
  harness::result r = run_export({"--json", "sound.img", "sound"}, dir->path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["status"], "exported");
  // There is no picture to take, so no thumbnail is written; the show still exports with a
  // warning.
  EXPECT_EQ(out[0]["warnings"], json::array({"no thumbnail: no video stream to take a picture from"}));
  EXPECT_EQ(out[0]["written"].size(), 2u);  // the Matroska file and the NFO
  std::string mkv = dir->file("sound/" + out[0]["name"].get<std::string>() + ".mkv");
  EXPECT_EQ(packet_hashes(mkv), packet_hashes(dir->file("sound.mpg")));
}

TEST_F(export_disk, a_terminal_gets_a_progress_line_and_the_same_files) {
  // script gives the binary a pseudo-terminal and records the screen to a file. -e passes the
  // child's exit status on, and -c runs one shell command. That is why the binary's quoted path is
  // quoted a second time as a whole.
  if (harness::shell("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script is not installed";
  // script gives the run a terminal; its screen goes to a file.
  std::string screen = dir->file("screen");
  harness::shell("cd " + shq(dir->path()) + " && TZ=UTC script -q -e -c " +
                 shq(shq(SPINDIG_EXPORT_BINARY) + " --no-thumb disk.img tty") + " " + shq(screen) +
                 " </dev/null >/dev/null 2>&1");
  std::string seen = harness::read_file(screen);
  // On a terminal the progress line starts with a carriage return and shows the path, the bytes
  // done, the total and a percentage, redrawing the line in place.
  EXPECT_TRUE(std::regex_search(
      seen, std::regex(R"(\rtty/Nature Hour \(2001-09-10 01\.46\)\.mkv [0-9.]+ [KMG]?i?B of [0-9.]+ [KMG]iB +[0-9]+%)")))
      << seen;
  // With --no-thumb, three shows with two files each make the six files written.
  EXPECT_NE(seen.find("4 shows: 6 files written"), std::string::npos) << seen;
  ASSERT_EQ(run_export({"--no-thumb", "disk.img", "piped"}, dir->path()).status, 1);
  std::map<std::string, std::string> tty = listing(dir->file("tty")), piped = listing(dir->file("piped"));
  EXPECT_EQ(tty.size(), 6u);
  // A piped run must write the same files with the same sizes and mtimes as the terminal run.
  EXPECT_EQ(tty, piped);
}

TEST_F(export_disk, partitions_are_chosen_as_spindig_mount_chooses_them) {
  std::string one = harness::read_file(dir->file("one.mpg"));
  // Each image holds one show titled after the image's file name. Its recorded_time is left unset,
  // which the expected dry-run text shows as 1970-01-01 00.00. The layout is taken by value, so
  // setting cluster_count does not change the caller's copy.
  auto make = [&](const std::string& name, img::layout l) {
    l.cluster_count = 4096;
    img::image im(dir->file(name), l);
    std::uint64_t video = im.mkdir(im.root(), "video");
    im.add_file(video, "1.mpg", img::bytes(one.begin(), one.end()));
    std::uint64_t channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    img::show a;
    a.title = name;
    im.add_file(channels, "Channel1", img::replay_channel_file({a}));
  };
  img::layout part, second;
  part.partition_only = true;
  // partition_only makes an image that is one partition alone, read with -p. partition_slot 1
  // places the volume in the second slot, which -p2 selects with spindig's warning.
  second.partition_slot = 1;
  make("part.img", part);
  make("slot2.img", second);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"-p", "part.img"}, 0, ""},
      {{"-p2", "slot2.img"}, 0,  // spindig's warning for a later partition of a signed drive
       "WARNING: ReplayTV drive appears to be part of a multi-drive system\n"
       "         but only the first drive was found!\n"
       "         Only files on the first drive can be extracted.\n"},
      {{"slot2.img"}, 255, "Invalid partition selection.\n"},  // the first entry, no prompt
      {{"-p5", "slot2.img"}, 255, "Invalid partition selection.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    std::vector<std::string> args = c.args;
    // --dry-run and the folder x are added to every case, so only the choice of partition and the
    // plan are checked.
    args.insert(args.begin(), "--dry-run");
    args.push_back("x");
    harness::result r = run_export(args, dir->path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_NE(r.out.find("1.mpg -> " + c.args.back() + " (1970-01-01 00.00)\n  would write: x/"), std::string::npos)
          << r.out;
    }
  }
}

// Each of these errors must end the run with nothing on stdout and without creating x.
TEST_F(export_disk, command_line_and_disk_errors_end_before_anything_is_written) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"disk.img"}, 1, "No folder given\nTry '"},
      {{"--format", "avi", "disk.img", "x"}, 1, "--format takes mkv or mpg\n"},
      {{"--name", "{year}", "disk.img", "x"}, 1, "Unknown field {year} in the name template"},
      {{"--bogus", "disk.img", "x"}, 1, "Unknown option: --bogus\n"},
      {{"no-such.img", "x"}, 255, "Unable to open drive image file: No such file or directory\n"},
      {{"-p2", "disk.img", "x"}, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    harness::result r = run_export(c.args, dir->path());
    EXPECT_EQ(r.status, c.status);
    // stderr is compared by prefix. "Try '" is only the start of the usage hint, and the empty
    // prefix of the -p2 case accepts any text, so that case checks only the status and the empty
    // stdout.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir->file("x")));
  }
}
