// Live progress of the long operations (extraction, the free-cluster scan) for a person
// at a terminal. The operations report what they have done; this module decides when
// and how it is shown. Off unless the run turns it on: then every call costs a test.
#pragma once
#include <cstdint>

namespace progress {

/// Turns the display on or off (on only when standard error is a terminal).
void enable(bool on);

/// Extract-all: from here on the display also counts the files and bytes done.
void batch_begin();
/// Ends extract-all; the screen is left as the operation's own output made it.
void batch_end();
/// At the end of extract-all, puts one line in place of the walk's last "Scan:" line:
/// files written and skipped, bytes and time. The caller ends the line.
void batch_summary();

/// A copy of `total` bytes into local file `name` begins.
void copy_begin(const char* name, std::uint64_t total);
/// `bytes` more of the copy are done.
void copy_advance(std::uint64_t bytes);
/// The copy is over; outside extract-all its line goes away.
void copy_end();
/// An existing local file was left alone instead of copied (extract-all).
void copy_skipped();

/// The free-cluster scan of `total` clusters begins.
void scan_begin(std::uint64_t total);
/// The scan has come to cluster `k`.
void scan_at(std::uint64_t k);
/// The scan is over; its line goes away.
void scan_end();

/// The local file being copied while the display is on (also after a fatal error has
/// ended the copy); null otherwise.
const char* current_copy();

/// "1.5 GiB" and the like, in at most 9 characters.
void format_size(std::uint64_t bytes, char out[16]);

}  // namespace progress
