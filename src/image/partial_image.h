// A partial image: ddrescue's output file read through its mapfile. Only the bytes the
// rescue finished read through; every other byte fails as a bad sector of a drive does.
#pragma once
#include <memory>

#include "image/ddrescue_map.h"
#include "image/drive.h"

namespace image {

/// `inner` (ddrescue's output file) seen through `map`. A read (read_at,
/// read_at_unbuffered, read, each request of read_batch) that touches a byte outside
/// the finished blocks, or a finished byte the image does not hold, fails whole: -1 with
/// errno EIO, the position unmoved (read_batch: that request's result -1, not
/// performed; view_copy: false). Finished bytes come from `inner` unchanged; a read
/// starting at or past the end reports the end as `inner` does. size() and file_size()
/// are the domain's end where it lies past the image's (ddrescue writes no further than
/// the last byte it read); file_size() stays -1 when `inner` is no image file. Writes
/// fail with EROFS. There is no handle (reads must come through here) and no holes are
/// told. The map is taken as it is: check_map_fits decides beforehand whether it
/// belongs to the image.
std::unique_ptr<drive> partial_image(std::unique_ptr<drive> inner, ddrescue_map map);

}  // namespace image
