// Finding the recorder's drives among raw drives 0..15. Drives are planted as files
// through the drive-name seam; a missing file is a drive that cannot be opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "cli/hints.h"
#include "cli/options.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using harness::write_file;

/// Sixteen drive slots under a short directory (drive names live in 32 bytes), the
/// numbers the tool asked names for, and the real names restored at the end.
class drive_slots {
 public:
  // Picks a random directory name, retrying while create_directory reports that the name already
  // exists. It gives up with abort after many failed tries.
  drive_slots() {
#ifdef _WIN32
    // Relative to the test's directory: the temporary directory's path is too long.
    const std::string prefix = "sd";
#else
    const std::string prefix = "/tmp/sd";
#endif
    // Names differ between runs, so test processes running at the same time rarely pick the same
    // directory.
    std::mt19937 names{std::random_device{}()};
    for (int tries = 0; base_.empty(); ++tries) {
      std::string b = prefix + std::to_string(names() % 1000000);
      if (std::filesystem::create_directory(b)) base_ = b;
      if (tries > 100) std::abort();
    }
    // Every drive number the tool asks a name for is recorded in probed, in order, so tests can
    // check which drives were looked at and where probing stopped.
    platform::set_raw_drive_namer([this](int n) {
      probed.push_back(n);
      return name(n);
    });
  }
  // The namer is reset first so later tests see the real names. The directory is then removed,
  // with errors ignored.
  ~drive_slots() {
    platform::set_raw_drive_namer({});
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  std::string name(int n) const { return base_ + "/d" + std::to_string(n); }

  /// Sector 0 with type 0x4D in partition entries 1 and 2: a recorder's first drive.
  void plant_first(int n) { write_file(name(n), sectors(true, false, 0, 0)); }
  /// A signature sector with this index and drive count; sector 0 empty.
  void plant_second(int n, std::uint64_t index = 1, std::uint32_t count = 2,
                    std::uint32_t magic = 0xD69EF5A0) {
    write_file(name(n), sectors(false, true, index, count, magic));
  }
  /// Both tests pass on this drive.
  void plant_both(int n) { write_file(name(n), sectors(true, true, 1, 2)); }

  std::vector<int> probed;

 private:
  // Builds two 512-byte sectors. Sector 0 gets 0x4D in both type bytes; sector 1 gets the
  // big-endian magic at byte 0, the index at 8 and the count at 16.
  static std::string sectors(bool table, bool signature, std::uint64_t index, std::uint32_t count,
                             std::uint32_t magic = 0xD69EF5A0) {
    std::string s(1024, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(s.data());
    if (table) b[0x1C2] = b[0x1D2] = 0x4D;
    if (signature) {
      store_be32(b + 512, magic);
      store_be64(b + 512 + 8, index);
      store_be32(b + 512 + 16, count);
    }
    return s;
  }
  std::string base_;
};

// Both ends are included: numbers(0, 15) gives the 16 numbers 0 to 15.
std::vector<int> numbers(int from, int to) {
  std::vector<int> v;
  for (int n = from; n <= to; ++n) v.push_back(n);
  return v;
}

struct detected {
  bool ok;
  std::string first, second, err;
};

// Runs autodetection in-process with the console captured. Null device names become empty strings
// so that tests can compare them directly.
detected detect() {
  harness::captured_console con;
  run_options opt;
  bool ok = autodetect_drives(opt);
  return {ok, opt.device_name ? opt.device_name : "", opt.second_device_name ? opt.second_device_name : "",
          con.err()};
}

}  // namespace

// With nothing planted, no slot opens, so all 16 are probed before the run fails.
TEST(autodetect, no_drive_that_opens_means_nothing_detected) {
  drive_slots d;
  harness::result r = harness::run_in_process({"-l"}, ".");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Didn't detect any ReplayTV drives connected to the system\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.probed, numbers(0, 15));
}

TEST(autodetect, the_first_drive_found_is_opened_and_listed) {
  drive_slots d;
  img::image disk(d.name(6), img::layout{});
  disk.set_partition_entry(1, {0x4D, 1, 1});  // the first-drive test wants entries 1 and 2
  disk.add_file(disk.mkdir(disk.root(), "video"), "a.mpg", img::pattern(100));
  harness::result r = harness::run_in_process({"-p1", "-l"}, ".");
  EXPECT_EQ(r.status, 0);
  const std::string& err = r.err;
  // rfind at position 0 checks only that standard error starts with the detection line.
  EXPECT_EQ(err.rfind("ReplayTV drive detected: " + d.name(6) + "\n", 0), 0u) << err;
  EXPECT_EQ(err.find("Secondary"), std::string::npos);
  EXPECT_NE(r.out.find("video/a.mpg\n"), std::string::npos) << r.out;
}

TEST(autodetect, a_second_drive_at_a_lower_number_is_attached) {
  drive_slots d;
  img::layout l;
  l.partition_slot = 1;
  // 2048 × 512 + 512 × 4096 = 1048576 + 2097152 = 3145728 bytes.
  l.span_start = std::uint64_t{2048} * 512 + 512 * 4096;
  {
    img::image disk(d.name(9), l, d.name(2));
    disk.set_partition_entry(0, {0x4D, 1, 1});
  }
  detected r = detect();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.first, d.name(9));
  EXPECT_EQ(r.second, d.name(2));
  // The second drive is reported first because drive 2 is probed before drive 9.
  EXPECT_EQ(r.err, "Secondary ReplayTV drive detected: " + d.name(2) +
                       "\nReplayTV drive detected: " + d.name(9) + "\n");

  // The run opens it as the second drive: the overwrite warning needs an open one.
  harness::result run = harness::run_in_process({"-p2", "-w", "a", "b"}, ".", "n\n");
  // Answering n to the confirmation ends the run with status 255 after the warnings.
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, r.err +
                           "WARNING: Overwriting files on the second partition of multi-drive systems\n"
                           "         will only work if the file is entirely on the first drive!!!\n"
                           "Overwriting a file on the ReplayTV drive is VERY RISKY!\n"
                           "Are you sure you want to do this? Confirmation failed.  Aborting.\n");
}

TEST(autodetect, a_further_drive_of_either_kind_fails_at_once) {
  {
    drive_slots d;
    d.plant_first(3);
    d.plant_first(7);
    d.plant_first(9);
    harness::result r = harness::run_in_process({"-l"}, ".");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ReplayTV drive detected: " + d.name(3) + "\nReplayTV drive detected: " +
                             d.name(7) +
                             "\nAutodetect failed because multiple ReplayTV drives were found.\n");
    // Probing stops at drive 7, the second first drive found, so drive 9 is never probed.
    EXPECT_EQ(d.probed, numbers(0, 7));
  }
  {
    drive_slots d;
    d.plant_first(0);
    d.plant_second(4);
    d.plant_second(5);
    detected r = detect();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "ReplayTV drive detected: " + d.name(0) + "\nSecondary ReplayTV drive detected: " +
                         d.name(4) + "\nSecondary ReplayTV drive detected: " + d.name(5) +
                         "\nAutodetect failed because multiple Secondary ReplayTV drives were found.\n");
    // Probing stops at drive 5, the second second drive found.
    EXPECT_EQ(d.probed, numbers(0, 5));
  }
}

// Only index 1 of 2 with the given magic is accepted. The case with 1 shifted into the high word
// checks that all 64 bits of the index are compared.
TEST(autodetect, only_a_signature_with_index_1_of_2_drives_marks_a_second_drive) {
  const struct {
    const char* name;
    std::uint64_t index;
    std::uint32_t count;
    std::uint32_t magic;
    bool taken;
  } cases[] = {
      {"index 1 of 2", 1, 2, 0xD69EF5A0, true},
      {"index 0", 0, 2, 0xD69EF5A0, false},
      {"count 1", 1, 1, 0xD69EF5A0, false},
      {"count 3", 1, 3, 0xD69EF5A0, false},
      {"index 1 in the high word", std::uint64_t{1} << 32, 2, 0xD69EF5A0, false},
      {"other magic", 1, 2, 0xD69EF5A1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_slots d;
    d.plant_first(1);
    d.plant_second(12, c.index, c.count, c.magic);
    detected r = detect();
    // A rejected signature leaves detection successful with the first drive alone.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.first, d.name(1));
    EXPECT_EQ(r.second, c.taken ? d.name(12) : "");
    std::string want = "ReplayTV drive detected: " + d.name(1) + "\n";
    if (c.taken) want += "Secondary ReplayTV drive detected: " + d.name(12) + "\n";
    EXPECT_EQ(r.err, want);
  }
}

TEST(autodetect, a_second_drive_alone_is_not_enough) {
  drive_slots d;
  d.plant_second(0);
  detected r = detect();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Secondary ReplayTV drive detected: " + d.name(0) +
                       "\nDidn't detect any ReplayTV drives connected to the system\n");
}

// Each case first asserts that the drive opens, so a rejection comes from reading it, not from
// opening it. A file of 300 bytes ends before the type byte at 0x1C2.
TEST(autodetect, drives_that_open_but_cannot_be_read_are_not_taken) {
  const struct {
    const char* name;
    int kind;  // 0 directory, else a file of this many 0x4D bytes (-1: empty)
  } cases[] = {{"a directory", 0}, {"an empty file", -1}, {"a file shorter than entry 1", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_slots d;
    if (c.kind == 0)
      ASSERT_TRUE(platform::make_directory(d.name(5).c_str()));
    else
      write_file(d.name(5), std::string(c.kind < 0 ? 0 : c.kind, '\x4D'));
    int fd = platform::open_read(d.name(5).c_str());
    ASSERT_GE(fd, 0) << "the drive must open for this case to mean anything";
    platform::close_handle(fd);
    detected r = detect();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "Didn't detect any ReplayTV drives connected to the system\n");
  }
}

// Files planted at 16 and 17 are never found, and probing ends at 15.
TEST(autodetect, drive_numbers_from_16_on_are_never_probed) {
  drive_slots d;
  d.plant_first(16);
  d.plant_first(17);
  detected r = detect();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "Didn't detect any ReplayTV drives connected to the system\n");
  EXPECT_EQ(d.probed, numbers(0, 15));
}

TEST(autodetect, a_drive_passing_both_tests_is_taken_as_the_first_drive_only) {
  {
    drive_slots d;
    d.plant_both(4);
    detected r = detect();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.first, d.name(4));
    EXPECT_EQ(r.second, "");
    EXPECT_EQ(r.err, "ReplayTV drive detected: " + d.name(4) + "\n");
  }
  {
    // The drive passing both tests is not counted as a second drive, so drive 6 is still taken as
    // one.
    drive_slots d;  // and it does not count against a real second drive
    d.plant_both(4);
    d.plant_second(6);
    detected r = detect();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.first, d.name(4));
    EXPECT_EQ(r.second, d.name(6));
    EXPECT_EQ(r.err, "ReplayTV drive detected: " + d.name(4) +
                         "\nSecondary ReplayTV drive detected: " + d.name(6) + "\n");
  }
}

// Without the seam, drive n gets the letter 'a' + n on POSIX, so drives 0 to 15 map to a to p.
TEST(autodetect, without_the_seam_the_names_are_the_raw_disks) {
  platform::set_raw_drive_namer({});
  for (int n = 0; n < 16; ++n) {
    char name[32];
    platform::raw_drive_name(n, name);
#ifdef _WIN32
    EXPECT_EQ(std::string(name), "\\\\.\\PhysicalDrive" + std::to_string(n));
#else
    EXPECT_EQ(std::string(name), std::string("/dev/sd") + static_cast<char>('a' + n));
#endif
  }
}

// With hints on (a person at a terminal), the failure names every drive tried and why it
// was not taken, runs of drives with the same reason joined.
TEST(autodetect, hint_tells_why_each_drive_was_not_taken) {
  const struct {
    const char* what;
    std::function<void(drive_slots&)> plant;
    std::function<std::string(const drive_slots&)> hint;
  } cases[] = {
      {"nothing opens", [](drive_slots&) {},
       [](const drive_slots& d) {
         return "drives tried: " + d.name(0) + " to " + d.name(15) + ": not present.";
       }},
      {"other drives and a lone second drive",
       [](drive_slots& d) {
         std::string other(1024, '\0');
         other[0x1C2] = '\x83';
         write_file(d.name(0), other);
         write_file(d.name(1), other);
         write_file(d.name(2), "short");
         d.plant_second(3);
       },
       [](const drive_slots& d) {
         // Drives 0 and 1 show the same partition types, so they are joined as one run. The 5-byte
         // file at drive 2 is unreadable.
         return "drives tried: " + d.name(0) + " to " + d.name(1) +
                ": partition types 0x83 0x00, not a recorder's; " + d.name(2) +
                ": unreadable; " + d.name(3) +
                ": the second drive of a set, whose first drive was not found; " + d.name(4) +
                " to " + d.name(15) + ": not present.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive_slots d;
    c.plant(d);
    // Hints are switched off right after detect, before any check, so the setting does not carry
    // over into other cases.
    hints::enable(true);
    detected r = detect();
    hints::enable(false);
    EXPECT_FALSE(r.ok);
    // A detection line is printed for drive 3 only in the case that plants it.
    std::string detected_second =
        harness::file_exists(d.name(3)) ? "Secondary ReplayTV drive detected: " + d.name(3) + "\n" : "";
    EXPECT_EQ(r.err, detected_second +
                         "Didn't detect any ReplayTV drives connected to the system\n"
                         "Hint: " + c.hint(d) + "\n");
  }
  // Hints off, as whenever standard error is not a terminal: the message alone.
  drive_slots d;
  // With hints off, as in the default, only the failure message is printed.
  EXPECT_EQ(detect().err, "Didn't detect any ReplayTV drives connected to the system\n");
}
