// The command line through the real binary: usage text, parsing rules, the checks
// after parsing, and the run ending on lookups that find nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/harness.h"
#include "support/image_builder.h"

using harness::run_tool;

namespace {

// Standard output of a run with no arguments must equal this text byte for byte, the build line
// included, so any change to the help text has to be made here too.
const char* const usage_text =
    "spindig built on May 11 2001 23:46:11\n\n"
    "USAGE: spindig <devicename> <options>\n"
    "  -l            directory listing\n"
    "  -d            show program descriptions\n"
    "  -e            extract all files\n"
    "  -e filename   extract single file or subdirectory\n"
    "  -p            device file is a partition\n"
    "  -pN           use partition N (N=1,2,3,4)\n"
    "  -u            look for unlinked (deleted) files\n"
    "  -v            verify drive integrity\n"
    "  -w filename localfile\n"
    "                overwrite filename with localfile\n\n"
    "If you omit <devicename>, spindig will attempt to\n"
    "autodetect the ReplayTV device connected to your system.\n\n";

/// A partition-only image with one file at user/x and a whole-drive image of the same.
struct small_disks {
  harness::scratch_dir dir;
  // Members are initialised in declaration order, so dir must stay declared above part and whole,
  // which take their paths from it.
  std::string part = dir.file("part.img");
  std::string whole = dir.file("whole.img");
  // Builds the same tree twice: part.img as a bare partition and whole.img as a whole drive, both
  // with 256 clusters of 1024 bytes.
  small_disks() {
    for (bool partition_only : {true, false}) {
      img::layout l;
      l.cluster_size = 1024;
      l.cluster_count = 256;
      l.partition_only = partition_only;
      img::image d(partition_only ? part : whole, l);
      // user/x holds 3000 bytes and top is a plain 10-byte file, so a path through top, such as
      // top/x, has no directory to descend into.
      std::uint64_t user = d.mkdir(d.root(), "user");
      d.add_file(user, "x", img::pattern(3000));
      d.add_file(d.root(), "top", img::pattern(10));
    }
  }
};

}  // namespace

// The usage goes to standard output, standard error stays empty, and the status is 255, not 1.
TEST(cli, no_argument_prints_usage_and_fails) {
  auto r = run_tool({});
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

// missing.img never exists, yet no "Unable to open" line appears, so each refusal happens while
// the command line is parsed.
TEST(cli, refusals_before_anything_is_opened) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"missing.img", "-w", "a"}, "-w option requires both remote and local filenames\n"},
      {{"missing.img", "-w", "a", "-l", "-zz", "third", "fourth"},
       "-w option requires both remote and local filenames\n"},
      {{"missing.img", "-w"}, "-w option requires both remote and local filenames\n"},
      {{"missing.img", "-e", "x", "-w", "a", "b"},
       "You can't extract and overwrite in the same operation!\n"},
      {{"missing.img", "-w", "a", "b", "-e"},
       "You can't extract and overwrite in the same operation!\n"},
      {{"missing.img", "-d", "-w", "a", "b"},
       "You can't extract and overwrite in the same operation!\n"},
  };
  // The second case shows that an option right after the remote name does not count as the local
  // name, even when plain words follow later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_tool(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
  }
}

TEST(cli, device_that_cannot_be_opened) {
  harness::scratch_dir dir;
  // The file is never created, so opening fails with ENOENT; system_text supplies the system's own
  // wording for that error, which keeps the expectation portable.
  auto r = run_tool({dir.file("disk.img"), "-l"});
  EXPECT_EQ(r.err, "Unable to open drive image file: " + harness::system_text(ENOENT) + "\n");
  EXPECT_EQ(r.status, 255);
}

TEST(cli, ignored_options_are_reported_and_the_run_goes_on) {
  small_disks d;
  // "second" is not reported because the second plain word is taken as another device name;
  // "third" has no place to go and is ignored.
  auto r = run_tool({d.part, "-p", "-x", "-", "-L", "second", "third", "-list"});
  // The report of ignored options ends with an empty line, and the listing still runs.
  EXPECT_EQ(r.err,
            "Ignored command line option: -x\n"
            "Ignored command line option: -\n"
            "Ignored command line option: -L\n"
            "Ignored command line option: third\n"
            "\n");
  // -list acts as -l: the listing is printed.
  EXPECT_NE(r.out.find("        3000  ./user/x\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

// Each typo is matched to the nearest long option, case-sensitively, as --JSON shows; the run
// stops with status 1 and prints nothing on standard output.
TEST(cli, mistyped_long_options_stop_the_run) {
  // Nothing is opened: the device does not exist, and no "Unable to open" follows.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"/nonexistent.img", "-p1", "-e", "--rescu"}, "Unknown option --rescu; did you mean --rescue?\n"},
      {{"/nonexistent.img", "-p1", "--recovr", "-u"}, "Unknown option --recovr; did you mean --recover?\n"},
      {{"/nonexistent.img", "--resuce", "-e"}, "Unknown option --resuce; did you mean --rescue?\n"},
      {{"/nonexistent.img", "--recoer", "-u"}, "Unknown option --recoer; did you mean --recover?\n"},
      {{"/nonexistent.img", "--jsno", "-l"}, "Unknown option --jsno; did you mean --json?\n"},
      {{"/nonexistent.img", "--JSON", "-l"}, "Unknown option --JSON; did you mean --json?\n"},
      {{"/nonexistent.img", "--jsonx", "-l"}, "Unknown option --jsonx; did you mean --json?\n"},
      {{"--hel"}, "Unknown option --hel; did you mean --help?\n"},
      {{"---help"}, "Unknown option ---help; did you mean --help?\n"},
      {{"--verison"}, "Unknown option --verison; did you mean --version?\n"},
      {{"--vrsion", "--help"}, "Unknown option --vrsion; did you mean --version?\n"},
      // What came before is reported as always; the first typo ends the run.
      {{"-x", "--rescue", "--recovery", "--jsn"},
       "Ignored command line option: -x\nUnknown option --recovery; did you mean --recover?\n"},
  };
  // A fresh working directory per case keeps anything a run might write from reaching the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    harness::scratch_dir cwd;
    auto r = run_tool(c.args, cwd.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // On a real disk: no extraction without the --rescue that was meant.
  small_disks d;
  harness::scratch_dir cwd;
  // Without the real --rescue, -e extracts nothing, so the working directory stays empty.
  auto r = run_tool({d.part, "-p", "-e", "--rescu"}, cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(harness::tree_contents(cwd.path()).empty());
}

// In the messages, a leading ./ and ../ are dropped from the name, while letter case, doubled
// slashes and a trailing slash are kept as given; "/./" reduces to an empty name.
TEST(cli, lookups_that_find_nothing_end_with_status_1) {
  small_disks d;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{d.part, "-p", "-e", "user/nothing"}, "Couldn't find the file 'user/nothing'\n"},
      {{d.part, "-p", "-e", "./../user/nothing"}, "Couldn't find the file 'user/nothing'\n"},
      {{d.part, "-p", "-e", "User/x"}, "Couldn't find the file 'User/x'\n"},
      {{d.part, "-p", "-e", "top/x"}, "Couldn't find the file 'top/x'\n"},
      {{d.part, "-p", "-e", "user//x"}, "Couldn't find the file 'user//x'\n"},
      {{d.part, "-p", "-e", "user/"}, "Couldn't find the file 'user/'\n"},
      {{d.part, "-p", "-e", "/./"}, "Couldn't find the file ''\n"},
      {{d.part, "-p", "-d"}, "Couldn't find the ReplayChannels list\n"},
      {{d.whole, "-d", "-e", "nothing"},
       "Couldn't find the file 'nothing'\nCouldn't find the ReplayChannels list\n"},
  };
  for (const auto& c : cases) {
    // Every case has at least three arguments, so args[2] is always there.
    SCOPED_TRACE(c.args[2] + " " + c.args.back());
    harness::scratch_dir cwd;
    auto r = run_tool(c.args, cwd.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(cli, a_run_without_an_operation_ends_with_status_1) {
  // The volume is still opened and checked, with the usual output; only the status
  // says that nothing was asked for.
  small_disks d;
  const struct {
    std::vector<std::string> args;
    const char* input;
    const char* out;
    const char* err;  // the start of standard error
  } cases[] = {
      {{d.part, "-p"}, "", "", ""},
      {{d.whole, "-p1"}, "", "", ""},
      {{d.whole}, "1\n", "", "Partition   Type        Start      Length\n"},
      {{d.part, "-p", "-x", "--rescue"}, "", "", "Ignored command line option: -x\n"},
      {{d.part, "-p", "--json"}, "",
       "{\"type\":\"summary\",\"files\":0,\"bytes\":0,\"shows\":0,\"unlinked\":0,\"problems\":0}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    harness::scratch_dir cwd;
    auto r = run_tool(c.args, cwd.path(), c.input);
    EXPECT_EQ(r.out, c.out);
    // Only a prefix of standard error is compared; an empty expected prefix accepts any output.
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
    EXPECT_EQ(r.status, 1);
  }
  // The same disk with an operation: status 0.
  EXPECT_EQ(run_tool({d.part, "-p", "-l"}).status, 0);
}

// With -d, any other partition number is overridden with a message, while -p1 and -p0 give no
// message.
TEST(cli, descriptions_force_the_first_partition) {
  small_disks d;
  auto forced = run_tool({d.whole, "-d", "-p3"});
  EXPECT_EQ(forced.err,
            "Forcing to first partition to read program descriptions.\n"
            "Couldn't find the ReplayChannels list\n");
  EXPECT_EQ(forced.status, 1);
  for (const char* p : {"-p1", "-p0"}) {
    auto r = run_tool({d.whole, "-d", p});
    EXPECT_EQ(r.err, "Couldn't find the ReplayChannels list\n") << p;
  }
}

// With options alone the tool probes the machine's drives, finds none of the expected kind, and
// ends with status 255.
TEST(cli, options_alone_autodetect) {
  // No raw drive of this machine carries a recorder disk.
  auto r = run_tool({"-l"});
  EXPECT_EQ(r.err, "Didn't detect any ReplayTV drives connected to the system\n");
  EXPECT_EQ(r.status, 255);
}

TEST(cli, closed_standard_input_reads_as_end_of_input) {
  // The image must not take the number of the closed standard input and answer the
  // partition prompt itself: the answer is the end of input, an invalid selection.
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 1024;
  l.cluster_count = 64;
  img::image d(dir.file("d.img"), l);
  // The run still reaches the prompt, so writing these two bytes at offset 0 leaves the partition
  // table readable.
  std::string line = "1\n";  // a drive whose first bytes would answer "1"
  d.write_drive(0, 0, line.data(), line.size());
  // A null input closes standard input for the child, so the next file it opens could be given
  // descriptor 0.
  auto r = run_tool({dir.file("d.img"), "-e", "x"}, dir.path(), nullptr);
  EXPECT_NE(r.err.find("\nSelect partition: Invalid partition selection.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 255);
}

TEST(cli, hostile_arguments_and_answers_end_with_a_message) {
  SKIP_ON_WINDOWS("mkfifo through a POSIX shell");
  small_disks d;
  harness::scratch_dir work;
  // The FIFO and the directory stand in turn as a device, a second drive and a local file.
  std::string fifo = work.file("fifo"), directory = work.file("dir");
  ASSERT_EQ(harness::shell("mkfifo '" + fifo + "' && mkdir '" + directory + "'"), 0);
  harness::write_file(work.file("exists"), "mine");
  // The control bytes include an escape sequence and a carriage return; the expected messages show
  // them passed through unchanged.
  const std::string long_name(100000, 'x'), long_local(5000, 'y'), ctrl = "a\x01\x1b[2J\rb";
  // Four MiB answers check that the prompts read input of any length and then decide on it, never
  // hanging; "1" followed by blanks is accepted.
  const std::string megabytes(4 << 20, '1'), spaces = "1" + std::string(4 << 20, ' ');
  const std::string yes(4 << 20, 'y'), no(4 << 20, 'n');
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* input;  // null: standard input closed
    int status;
    std::string err;  // must appear on standard error
    std::string out;  // must appear on standard output
  } cases[] = {
      {"long device name", {long_name, "-l"}, "", 255,
       "Unable to open drive image file: File name too long\n", ""},
      {"device name with control bytes", {ctrl, "-l"}, "", 255,
       "Unable to open drive image file: No such file or directory\n", ""},
      {"long option", {d.part, "-p", "-" + std::string(100000, 'l')}, "", 0, "", "./user/x\n"},
      {"long remote path", {d.part, "-p", "-e", long_name}, "", 1,
       "Couldn't find the file '" + long_name + "'\n", ""},
      {"remote path with control bytes", {d.part, "-p", "-e", ctrl}, "", 1,
       "Couldn't find the file '" + ctrl + "'\n", ""},
      {"long local path", {d.part, "-p", "-e", "user/x", long_local}, "", 255,
       "Error writing file " + long_local + "\n", ""},
      {"long local path for -w", {d.part, "-p", "-w", "user/x", long_local}, "y\n", 1,
       "Local file '" + long_local + "' does not exist.\nFile replacement failed\n", ""},
      {"device that is a directory", {directory, "-p", "-l"}, "", 255,
       "Cluster read error: Is a directory\n", ""},
      {"device that is a FIFO", {fifo, "-p", "-l"}, "", 255, "File seek error: Illegal seek\n", ""},
      {"FIFO on the whole-drive path", {fifo, "-p1", "-l"}, "", 255, "File seek error: Illegal seek\n", ""},
      {"second drive that is a FIFO", {d.whole, fifo, "-p1", "-l"}, "", 0, "", "./user/x\n"},
      {"local file for -w that is a FIFO", {d.part, "-p", "-w", "user/x", fifo}, "y\n", 1,
       "File replacement failed\n", ""},
      {"device /dev/null", {"/dev/null", "-p", "-l"}, "", 255, "EOF reading cluster 0\n", ""},
      {"partition answer of megabytes", {d.whole, "-l"}, megabytes.c_str(), 255,
       "\nSelect partition: Invalid partition selection.\n", ""},
      {"partition answer 1 and megabytes of blanks", {d.whole, "-l"}, spaces.c_str(), 0, "",
       "./user/x\n"},
      {"confirmation of megabytes of y", {d.part, "-p", "-w", "user/x", work.file("exists")},
       yes.c_str(), 0, "Replaced file user/x with " + work.file("exists") + "\n", ""},
      {"confirmation of megabytes of n", {d.part, "-p", "-w", "user/x", work.file("exists")},
       no.c_str(), 255, "Confirmation failed.  Aborting.\n", ""},
      {"closed input at the confirmation", {d.part, "-p", "-w", "user/x", work.file("exists")},
       nullptr, 255, "Confirmation failed.  Aborting.\n", ""},
      {"closed input at the overwrite prompt", {d.part, "-p", "-e", "user/x", work.file("exists")},
       nullptr, 255, "Error writing file " + work.file("exists") + "\n",
       "File '" + work.file("exists") + "' exists.  Overwrite? "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run has a time limit; timing out counts as a failure before the status is checked.
    harness::result r = run_tool(c.args, work.path(), c.input, 20);
    ASSERT_FALSE(r.timed_out);
    // Standard error is cut to 500 characters in failure messages because some cases echo a
    // 100000-byte name.
    EXPECT_EQ(r.status, c.status) << r.err.substr(0, 500);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err.substr(0, 500);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out.substr(0, 500);
  }
  // The -w cases only read this file as the local source, and the -e case with closed input was
  // refused, so its contents must remain "mine".
  EXPECT_EQ(harness::read_file(work.file("exists")), "mine");  // the refused overwrite kept it
}
