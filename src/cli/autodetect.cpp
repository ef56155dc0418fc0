// Finding the recorder's drives among the raw physical drives 0 to 15.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/hints.h"
#include "cli/options.h"
#include "image/drive.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "volume/format.h"

namespace {

/// Why each drive was not taken, told in one line when nothing was found: runs of
/// drives with the same reason are joined ("/dev/sdc to /dev/sdp: not present").
class probe_report {
 public:
  // Joins a drive to the run before it only when the reasons match exactly; a drive with a
  // different reason starts a new run, so the same reason seen again later gets a run of its own.
  void add(const char* name, const std::string& reason) {
    if (!runs_.empty() && runs_.back().reason == reason) {
      runs_.back().last = name;
      return;
    }
    runs_.push_back({name, name, reason});
  }
  // Builds one line such as "drives tried: /dev/sda: partition types 0x83 0x00, not a recorder's;
  // /dev/sdb to /dev/sdp: not present", then adds the access advice once if any open was refused.
  void tell() const {
    std::string text = "drives tried: ";
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const run& r = runs_[i];
      if (i > 0) text += "; ";
      text += r.first;
      if (r.last != r.first) text += " to " + r.last;
      text += ": " + r.reason;
    }
    if (denied_) text += std::string(". ") + platform::access_advice();
    hints::say("%s.", text.c_str());
  }
  void note_denied() { denied_ = true; }

 private:
  struct run {
    std::string first, last, reason;
  };
  std::vector<run> runs_;
  bool denied_ = false;
};

// Puts the usual errors for a missing device into one reason, so that neighbouring empty slots
// join into a single run.
std::string open_failure(int error) {
  if (error == ENOENT || error == ENXIO || error == ENODEV) return "not present";
  if (error == EACCES || error == EPERM) return "no permission to read";
  return std::strerror(error);
}

std::string table_types(const std::uint8_t* table) {
  char text[64];
  std::snprintf(text, sizeof text, "partition types 0x%02x 0x%02x, not a recorder's",
                entry_type(partition_entry_at(table, 0)), entry_type(partition_entry_at(table, 1)));
  return text;
}

}  // namespace

// Tries all sixteen raw drive numbers and stops early only when a second drive of either kind
// turns up; fails when no first drive is found, even if a second one was.
bool autodetect_drives(run_options& opt) {
  probe_report report;
  // Names that are taken stay valid for the whole run.
  static char first_name[32], second_name[32];
  const char* first = nullptr;
  const char* second = nullptr;
  char name[32];
  for (int n = 0; n < 16; ++n) {
    platform::raw_drive_name(n, name);
    std::uint8_t table[512], signature[512];
    // Fills the buffers before reading, so a read that comes back short leaves fixed bytes rather
    // than whatever was on the stack.
    std::memset(table, 0xFF, sizeof table);
    std::memset(signature, 0, sizeof signature);
    std::unique_ptr<image::drive> d = image::open_drive(name);
    if (!d) {
      if (hints::enabled()) {
        // Taken at once, because the calls that follow may change errno.
        int error = errno;
        report.add(name, open_failure(error));
        if (error == EACCES || error == EPERM) report.note_denied();
      }
      continue;
    }
    // The two reads run one after the other from the start: the partition table sector, then the
    // signature sector. Only the first read's count decides whether the drive is reported as
    // unreadable.
    std::int64_t got = d->read(table, 512);
    d->read(signature, 512);
    // Closes the drive before it is classified, so no handle stays open for drives that are not
    // taken.
    d.reset();

    bool taken = false;
    if (entry_type(partition_entry_at(table, 0)) == partition_entry::recorder_type &&
        entry_type(partition_entry_at(table, 1)) == partition_entry::recorder_type) {
      console::err("ReplayTV drive detected: %s\n", name);
      if (first) {
        console::err("Autodetect failed because multiple ReplayTV drives were found.\n");
        return false;
      }
      // Copies the whole 32-byte buffer, including the terminator that raw_drive_name wrote.
      std::memcpy(first_name, name, sizeof name);
      first = first_name;
      taken = true;
    }
    // A drive already taken as the first drive is not also the second one: one
    // handle cannot be both halves of a set.
    if (!taken && has_signature(signature) && signature_drive_count(signature) == 2 &&
        signature_drive_index(signature) == 1) {
      console::err("Secondary ReplayTV drive detected: %s\n", name);
      if (second) {
        console::err("Autodetect failed because multiple Secondary ReplayTV drives were found.\n");
        return false;
      }
      std::memcpy(second_name, name, sizeof name);
      second = second_name;
      // Recorded in the report, but the report is only told when no first drive is found, and that
      // is the case this reason explains.
      report.add(name, "the second drive of a set, whose first drive was not found");
    } else if (!taken && hints::enabled()) {
      report.add(name, got == 512 ? table_types(table) : "unreadable");
    }
  }
  if (!first) {
    console::err("Didn't detect any ReplayTV drives connected to the system\n");
    report.tell();
    return false;
  }
  opt.device_name = first;
  opt.second_device_name = second;
  return true;
}
