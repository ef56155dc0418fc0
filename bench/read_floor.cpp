// The least a listing can spend reading: every inode and its duplicate (the next cluster)
// read as the walk reads them, in batches of one request per pair through the same batched
// reader, and nothing else: no checks, no walk, no output. Timing it beside fls shows how
// much of a listing's time is the drive's share, which no change to the walk can remove.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/batch_read.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <drive> <inode-offsets> <cluster-size>\n", argv[0]);
    return 2;
  }
  int fd = platform::open_read(argv[1]);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<std::uint64_t> offsets;
  std::ifstream list(argv[2]);
  for (std::uint64_t o; list >> o;) offsets.push_back(o);
  const std::uint32_t len = static_cast<std::uint32_t>(std::atoi(argv[3])) + 1024;
  constexpr std::size_t batch = 73;  // a level of the walk: the next inode of every chain
  std::vector<std::uint8_t> buf(batch * len);
  std::vector<platform::read_request> requests;
  platform::batch_reader reader;
  std::size_t short_reads = 0;
  for (std::size_t i = 0; i < offsets.size(); i += batch) {
    requests.clear();
    for (std::size_t k = i; k < offsets.size() && k < i + batch; ++k)
      requests.push_back({fd, offsets[k], buf.data() + (k - i) * len, len});
    reader.read_all(requests);
    for (const platform::read_request& r : requests) short_reads += r.result != len;
  }
  if (short_reads) {
    std::fprintf(stderr, "%zu of %zu reads came back short\n", short_reads, offsets.size());
    return 1;
  }
  return 0;
}
