// Entry point: the run, with fatal errors turned into exit status -1.
#include "cli/hints.h"
#include "cli/options.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::ensure_standard_handles();
  console::buffer_errors();
  try {
    int status = run(argc, argv);
    console::flush();
    return status;
  } catch (const fatal_exit&) {
    hints::after_fatal();
    console::flush();
    return -1;
  }
}
