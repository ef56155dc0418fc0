// The two halves of the show list that tests look at on their own: loading one
// ReplayChannel file into memory and printing the show records it holds.
#pragma once
#include <cstdint>

#include "fs/inode.h"
#include "ops/report.h"

/// Fills `buf` with the first `len` bytes of the file whose inode is `file`, taken from
/// its first `n` extents (n 1..32, len at most the buffer's size). Large requests, one
/// seek per extent; an extent that reaches span_start goes on on the second drive. Ends
/// the process on the end of a drive, a read error or a failed seek.
void load_replay_channel_file(const inode& file, std::int32_t n, std::uint64_t len,
                              std::uint8_t* buf);

/// Hands every in-use show record of the `len` loaded bytes of one ReplayChannel file
/// to `out`. Never reads past `len`; a record cut short by `len` ends the file.
void print_show_records(const std::uint8_t* buf, std::uint64_t len,
                        report_writer& out = text_report());
