// Every problem a check can find in the recorder's structures, in one table: its name
// in JSON output beside the words its message on the error stream is made of. The
// checks print through problem_text; the JSON writer names problems with json_name.
#pragma once

/// What was wrong with an entry that a check reported on the standard error stream.
enum class problem_kind {
  duplicate_mismatch,  // byte 0 of the two copies differs
  xor_mismatch,
  invalid_endptr,
  crc_mismatch,
  invalid_extents,
  unknown_field,     // a normally empty header field holds something
  crosslink,         // a cluster referenced more than once
  loop,              // a chain leads back to an inode already visited
  too_deep,          // a directory below the depth the walk goes to
  unreadable_inode,       // --rescue: the drive could deliver neither an inode nor its copy
  unreadable_inode_copy,  // --rescue: one of the two could not be read; the other was used
};

struct problem_words {
  problem_kind kind;
  const char* json_name;
  const char* text;  // the message's fixed words; cluster, path and values go around them
};

inline constexpr problem_words problem_table[] = {
    {problem_kind::duplicate_mismatch, "duplicate_mismatch", "Inode duplicates don't match"},
    {problem_kind::xor_mismatch, "xor_mismatch", "Inode has XOR mismatch"},
    {problem_kind::invalid_endptr, "invalid_endptr", "Inode has an invalid endptr"},
    {problem_kind::crc_mismatch, "crc_mismatch", "Inode has CRC mismatch"},
    {problem_kind::invalid_extents, "invalid_extents", "Inode has an invalid extents table"},
    {problem_kind::unknown_field, "unknown_field", "has a"},
    {problem_kind::crosslink, "crosslink", "Crosslinked cluster in"},
    {problem_kind::loop, "loop", "was already visited; skipping the rest of the chain"},
    {problem_kind::too_deep, "too_deep", "levels deep; not walking into it"},
    {problem_kind::unreadable_inode, "unreadable_inode",
     "could not be read; skipping the rest of the chain"},
    {problem_kind::unreadable_inode_copy, "unreadable_inode_copy",
     "could not be read; using its copy at cluster"},
};

/// The row of `k`; the table has one for every kind, in the enum's order.
constexpr const problem_words& words_of(problem_kind k) {
  return problem_table[static_cast<int>(k)];
}
constexpr const char* problem_text(problem_kind k) { return words_of(k).text; }

static_assert([] {
  for (int i = 0; i < static_cast<int>(sizeof problem_table / sizeof problem_table[0]); ++i)
    if (static_cast<int>(problem_table[i].kind) != i) return false;
  return true;
}(), "problem_table must list the kinds in the enum's order");
