// fuzz_run: the whole tool as the command line starts it, on a disk the input becomes.
// The first bytes pick the operation (-l, -v, -u, -d, extract-all, -e of one name,
// -w with a small local file, or several at once), the layout (whole drive with a
// partition number or the prompt, partition image, two-drive set split from the input,
// autodetected drives) and the prompt answers; see fuzz_case.h. Besides the
// sanitizers' findings, a run must leave the images as they were unless it overwrote,
// and must leave no handle and no file behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_case.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzbox::scratch();
  fuzzbox::sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzzbox::scratch();
  const int free_handle = fuzzbox::lowest_free_handle();
  fuzzcase::paths p(dir);
  fuzzcase::decoded d;
  if (!fuzzcase::decode(data, size, p, d)) return -1;

  // Standard error is kept: only a reported success may change an image.
  char* err_text = nullptr;
  std::size_t err_size = 0;
  std::FILE* err = std::getenv("SPINDIG_FUZZ_SHOW") ? stderr : open_memstream(&err_text, &err_size);
  fuzzcase::outcome o = fuzzcase::run(d, dir, fuzzbox::sink(), err);
  bool replaced = false;
  if (err != stderr) {
    std::fclose(err);
    replaced = std::string(err_text, err_size).find("Replaced file ") != std::string::npos;
    std::free(err_text);
  }

  if (o.status != 0 && o.status != 1 && o.status != -1)
    fuzzbox::finding("exit status other than 0, 1 and -1");
  // A completed overwrite run says in its status whether the file was replaced.
  const bool captured = !std::getenv("SPINDIG_FUZZ_SHOW");
  if (d.op == fuzzcase::op_overwrite && o.status != -1 && captured && (o.status == 0) != replaced)
    fuzzbox::finding("the exit status of an overwrite does not match its outcome");
  if (!o.images_unchanged && d.op != fuzzcase::op_overwrite)
    fuzzbox::finding("a reading operation changed the image");
  if (!o.images_unchanged && !replaced && !std::getenv("SPINDIG_FUZZ_SHOW"))
    fuzzbox::finding("an overwrite that did not report success changed the image");
  if (fuzzbox::lowest_free_handle() != free_handle) fuzzbox::finding("a handle was left open");
  if (fuzzbox::entries_in(dir) != 0) fuzzbox::finding("a file was left outside the run's directory");
  return 0;
}
