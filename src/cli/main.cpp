// Entry point: the run, with fatal errors turned into exit status -1.
#include "cli/options.h"
#include "platform/console.h"
#include "platform/fatal.h"

int main(int argc, char** argv) {
  try {
    int status = run(argc, argv);
    console::flush();
    return status;
  } catch (const fatal_exit&) {
    console::flush();
    return -1;
  }
}
