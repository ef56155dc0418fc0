// Finding the recorder's drives among the raw physical drives 0 to 15.
#include <cstring>

#include "cli/options.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "volume/byte_order.h"

bool autodetect_drives(run_options& opt) {
  // Names that are taken stay valid for the whole run.
  static char first_name[32], second_name[32];
  const char* first = nullptr;
  const char* second = nullptr;
  char name[32];
  for (int n = 0; n < 16; ++n) {
    platform::raw_drive_name(n, name);
    std::uint8_t table[512], signature[512];
    std::memset(table, 0xFF, sizeof table);
    std::memset(signature, 0, sizeof signature);
    int fd = platform::open_read(name);
    if (fd < 0) continue;
    platform::read(fd, table, 512);
    platform::read(fd, signature, 512);
    platform::close_handle(fd);

    bool taken = false;
    if (table[0x1C2] == 0x4D && table[0x1D2] == 0x4D) {
      console::err("ReplayTV drive detected: %s\n", name);
      if (first) {
        console::err("Autodetect failed because multiple ReplayTV drives were found.\n");
        return false;
      }
      std::memcpy(first_name, name, sizeof name);
      first = first_name;
      taken = true;
    }
    // A drive already taken as the first drive is not also the second one: one
    // handle cannot be both halves of a set.
    if (!taken && be32(signature) == 0xD69EF5A0 && be32(&signature[16]) == 2 &&
        be64(&signature[8]) == 1) {
      console::err("Secondary ReplayTV drive detected: %s\n", name);
      if (second) {
        console::err("Autodetect failed because multiple Secondary ReplayTV drives were found.\n");
        return false;
      }
      std::memcpy(second_name, name, sizeof name);
      second = second_name;
    }
  }
  if (!first) {
    console::err("Didn't detect any ReplayTV drives connected to the system\n");
    return false;
  }
  opt.device_name = first;
  opt.second_device_name = second;
  return true;
}
