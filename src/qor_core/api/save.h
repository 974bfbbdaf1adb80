// Saving the quantized checkpoint into the caller's `save_dir`.
#pragma once

#include "py/object.h"

namespace qor {

// Writes the whole checkpoint (weights in shards of at most `max_shard_size`, config.json,
// generation config, tokenizer, and the modelling files that config.json's `auto_map` names,
// copied from `source`) into a fresh staging folder beside `save_dir`, checks it there and
// then moves it into `save_dir` file by file by rename. Weight files and indexes of an earlier
// save that this one does not write are removed; other files in `save_dir` are left alone.
// Until the move, a failure leaves `save_dir` as it was and the staging folder is removed;
// interrupts pass through unchanged, other errors become one QORException caused by them.
void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir);

}  // namespace qor
