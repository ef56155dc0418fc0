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

#include <cstring>
#include <set>

namespace {

/// The lookup written out plainly, as the oracle: chains 0..72 in order, each followed
/// until its end, an invalid inode or a cluster met before; the first entry of the
/// component's name wins. Brent's test in the real lookup may pass a few clusters of a
/// loop twice, which reads nothing new, so both must agree on the result and on
/// whether a read ends the run.
std::uint64_t reference_lookup(const volume_state& v, const inode& root, const std::string& full) {
  std::string path = full.substr(0, std::min<std::size_t>(std::strlen(full.c_str()), 255));
  inode dir = root, found;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = path.find('/', at);
    std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    std::uint64_t hit = 0;
    for (int i = 0; i < bucket_count && hit == 0; ++i) {
      std::set<std::uint64_t> seen;
      for (std::uint64_t cur = bucket(dir, i); !is_chain_end(cur) && seen.insert(cur).second;
           cur = chain_next(found)) {
        read_cluster(v, found.raw.data(), 1024, cur);
        if (!validate_inode(found, false)) break;
        if (std::strncmp(name_of(found), name.c_str(), 256) == 0 &&
            std::memchr(name_of(found), 0, 256)) {
          hit = cur;
          break;
        }
      }
    }
    if (hit == 0) return 0;
    if (slash == std::string::npos) return hit;
    if (!is_directory(found)) return 0;
    dir = found;
    at = slash + 1;
  }
}

}  // namespace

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
  volume_state volume;
  crc_init();
  volume.drives[0] = image::open_drive(file.c_str());
  if (!volume.drives[0]) std::abort();
  if (views) map_drives(volume);
  inode root;
  bool header_ok = false;
  try {
    check_volume_header(volume, false, true, 0, root.raw.data());
    header_ok = true;
  } catch (const fatal_exit&) {
  }
  if (header_ok) {
    std::uint64_t found = 0, expected = 0;
    bool ended = false, expected_end = false;
    try {
      found = find_path(volume, root, path.c_str());
    } catch (const fatal_exit&) {
      ended = true;
    }
    try {
      expected = reference_lookup(volume, root, path);
    } catch (const fatal_exit&) {
      expected_end = true;
    }
    if (ended != expected_end || found != expected)
      fuzzbox::finding("path lookup differs from the plain lookup");
  }
  unmap_drives(volume);
  volume = volume_state{};  // closes the drive before the handle check
  fuzzcase::reset_process_state();
  ::unlink(file.c_str());
  if (fuzzbox::lowest_free_handle() != free_handle) fuzzbox::finding("a handle was left open");
  return 0;
}
