// Saving the quantized checkpoint into the caller's `save_dir`.
#pragma once

#include <filesystem>
#include <string>

#include "py/object.h"

namespace qor {

// Writes the whole checkpoint (weights in shards of at most `max_shard_size`, config.json,
// generation config, tokenizer, and the modelling files that config.json's `auto_map` names,
// copied from `source` when they really lie in it) into a fresh staging folder beside
// `save_dir` (inside it when a rename from beside cannot reach it), checks it there and then
// moves it into `save_dir` file by file by rename, config.json last. Just before config.json,
// the files of an earlier save that this one does not write are removed: the weight files
// Transformers loads (`model.safetensors`, `model-NNNNN-of-NNNNN.safetensors`,
// `pytorch_model.bin`, `pytorch_model-NNNNN-of-NNNNN.bin`, their indexes and the files an
// earlier index lists) and the tokenizer and generation files a save writes; every removal is
// logged. Other files in `save_dir` are left alone.
// Until the move, a failure leaves `save_dir` as it was and the staging folder is removed;
// interrupts pass through unchanged, other errors become one QORException caused by them.
void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir);

// Whether a file made in the folder `from` can be renamed into the folder `into`: false when it
// cannot be made there, or the rename fails (across file systems, or across a mount point of the
// same one, as at a bind mount). Leaves no file behind.
bool renames_into(const std::filesystem::path& from, const std::filesystem::path& into);

// save_dir as the save writes it: absolute, with the links of its existing part resolved.
std::filesystem::path save_target(py::handle save_dir);

// Removes the staging folders of earlier runs into `target` (as save_target gives it) whose
// writing process is gone (a run killed before it could clean up), logging each; `shown` is
// save_dir as the caller gave it. Called with the lock of save_dir held (api/lock.h), so no
// live run writes them.
void remove_stale_staging(const std::filesystem::path& target, const std::string& shown);

}  // namespace qor
