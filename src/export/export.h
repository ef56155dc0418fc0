// spindig-export's run: the shows of the list (and with --all the other recordings),
// their names, and for each the files written, planned or checked.
#pragma once
#include "export/options.h"

/// Runs the export the options describe. The exit status: 0 when every show was done,
/// 1 when a show could not be (its recording missing or unreadable, a file that cannot
/// be written, with --check a recording that does not play cleanly), 255 when the disk
/// cannot be used (spindig's message on the error stream).
int run_export(const export_options& opt);
