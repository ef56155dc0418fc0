// Partition choice and the second drive of a two-drive set.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/hints.h"
#include "cli/options.h"
#include "fs/crc16.h"
#include "image/open_partial.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {


/// The decimal number at the start of an answer: leading white space and one sign
/// allowed; no number gives 0.
std::int32_t answer_number(const char* s) {
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  std::int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s)) && v < 1000000000) v = v * 10 + (*s++ - '0');
  return static_cast<std::int32_t>(negative ? -v : v);
}

/// Reads what is left of the current input line, so a long answer is not taken for
/// the next one.
void discard_rest_of_line(const char* answer) {
  if (std::strchr(answer, '\n')) return;
  char rest[256];
  while (console::read_line(rest, sizeof rest) && !std::strchr(rest, '\n')) {
  }
}

}  // namespace

bool use_drive_map(std::unique_ptr<image::drive>& d, const char* map_path) {
  std::string why;
  d = image::open_partial_image(std::move(d), map_path, why);
  if (d) return true;
  console::err("Mapfile %s: %s\n", map_path, why.c_str());
  return false;
}

bool choose_partition(run_options& opt, std::uint64_t& partition_sectors) {
  vol.partition_offset = 0;
  vol.cluster_size = 512;
  vol.cluster_count = 2;
  vol.cluster_map = nullptr;
  vol.span_start = 0;
  vol.drives[1].reset();
  crc_init();
  if (opt.device_is_partition) return true;

  std::uint8_t table[512];
  read_cluster(table, 512, 0);

  if (opt.partition_index < 0 || opt.partition_index > 3) {
    console::err("Partition   Type        Start      Length\n");
    for (int n = 0; n < 4; ++n) {
      const std::uint8_t* e = partition_entry_at(table, n);
      console::err("%d           0x%02x   %10d  %10d\n", n + 1, entry_type(e),
                   static_cast<std::int32_t>(entry_first_sector(e)),
                   static_cast<std::int32_t>(entry_sectors(e)));
    }
    console::err("\nSelect partition: ");
    char answer[10];  // at most 9 characters of the line
    std::int32_t number = 0;
    if (console::read_line(answer, sizeof answer)) {
      discard_rest_of_line(answer);
      number = answer_number(answer);
    }
    opt.partition_index = number - 1;
  }

  if (opt.partition_index < 0 || opt.partition_index > 3 ||
      entry_type(partition_entry_at(table, opt.partition_index)) != partition_entry::recorder_type)
    fatal("Invalid partition selection.\n");

  std::uint8_t signature[512] = {};
  read_cluster(signature, 512, 1);  // sector 1 of the first drive, whatever the partition

  const std::uint8_t* entry = partition_entry_at(table, opt.partition_index);
  vol.partition_offset = std::uint64_t{entry_first_sector(entry)} * 512;
  partition_sectors = entry_sectors(entry);

  if (has_signature(signature)) {
    if (opt.second_device_name) {
      vol.span_start = signature_span_start(signature);
      std::unique_ptr<image::drive> d = image::open_drive(opt.second_device_name);
      if (!d) {
        int error = errno;
        console::err_system("Unable to open secondary drive image file");
        hints::open_failed(opt.second_device_name, error);
        return false;
      }
      if (opt.drive_maps[1] && !use_drive_map(d, opt.drive_maps[1])) return false;
      vol.drives[1] = std::move(d);
      std::uint8_t first[512] = {}, second[512] = {};
      vol.drives[1]->read(first, 512);
      vol.drives[1]->read(second, 512);
      if (!has_signature(second))
        console::err("WARNING: Second drive does not contain a ReplayTV signature!\n");
    } else if (opt.partition_index > 0) {
      console::err(
          "WARNING: ReplayTV drive appears to be part of a multi-drive system\n"
          "         but only the first drive was found!\n"
          "         Only files on the first drive can be extracted.\n");
    }
  }

  if (opt.want_overwrite && opt.partition_index > 0 && vol.drives[1])
    console::err(
        "WARNING: Overwriting files on the second partition of multi-drive systems\n"
        "         will only work if the file is entirely on the first drive!!!\n");
  return true;
}
