// fuzz_lookup: path lookup alone. The input is a path and a partition image; the
// volume header is checked as a run does, then the path is looked up from the root.
//   byte 0      path length (the path follows)
//   byte 1      bit 0: reads through memory views of the image, as runs do
//   rest        the partition image
#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/crc16.h"
#include "fs/inode.h"
#include "fs/lookup.h"
#include "fuzz_case.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzbox::scratch();
  fuzzbox::sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  std::size_t len = data[0];
  if (size < 2 + len) return -1;
  std::string path(reinterpret_cast<const char*>(data + 2), len);
  bool views = data[1] & 1;
  std::string image(reinterpret_cast<const char*>(data + 2 + len), size - 2 - len);

  const int free_handle = fuzzbox::lowest_free_handle();
  std::string file = fuzzbox::scratch() + "/lookup.img";
  fuzzcase::write_whole(file, image, 0);
  console::set_streams(fuzzbox::sink(), fuzzbox::sink(), nullptr);
  vol = volume_state{};
  crc_init();
  vol.primary_fd = platform::open_read(file.c_str());
  if (vol.primary_fd < 0) std::abort();
  if (views) map_drives();
  try {
    inode root;
    check_volume_header(false, true, 0, root.raw.data());
    std::uint64_t found = find_path(root, path.c_str());
    if (found != 0) {
      inode n;
      read_cluster(n.raw.data(), 1024, found);  // what a run reads next
    }
  } catch (const fatal_exit&) {
  }
  fuzzcase::reset_process_state();
  ::unlink(file.c_str());
  if (fuzzbox::lowest_free_handle() != free_handle) fuzzbox::finding("a handle was left open");
  return 0;
}
