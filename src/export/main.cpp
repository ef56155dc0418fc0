// Entry point of spindig-export: options, then the run.
#include "export/export.h"
#include "export/media.h"
#include "export/options.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::ensure_standard_handles();
  export_options opt;
  if (parse_export_options(argc, argv, opt) != 0) return 1;
  // When both help and version are set, help is checked first, so only the usage is printed.
  if (opt.help) {
    print_export_usage(argv[0]);
    return 0;
  }
  if (opt.version) {
    console::out("spindig-export 1.0\n%s\n", media_library_versions().c_str());
    return 0;
  }
  // A fatal_exit thrown during the run ends with status 255. console::flush runs on both paths, so
  // buffered output is written before main returns.
  try {
    int status = run_export(opt);
    console::flush();
    return status;
  } catch (const fatal_exit&) {
    console::flush();
    return 255;
  }
}
