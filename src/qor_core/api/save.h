// Saving the quantized checkpoint into the caller's `save_dir`.
#pragma once

#include <filesystem>
#include <string>

#include "py/object.h"

namespace qor {

// The save_dir folder a run holds (api/lock.h): open descriptors of the folder and of the folder
// it lies in, and the path both were opened by. Every step of the save goes through these
// descriptors, never through the path, so a save_dir moved, removed or replaced by a link
// during the run is never written through.
struct HeldSaveDir {
  int dir = -1;               // save_dir
  int parent = -1;            // the folder holding it (-1 for the root folder)
  std::filesystem::path target;  // save_dir as save_target gives it
  std::string shown;          // save_dir as the caller gave it
};

// Writes the whole checkpoint (weights in shards of at most `max_shard_size`, config.json,
// generation config, tokenizer, and the modelling files that config.json's `auto_map` names,
// copied from `source` when they really lie in it) into a fresh private staging folder beside
// `save_dir` (inside it when a rename from beside cannot reach it), checks it there, gives every
// file the mode a new file gets under the process umask, and then moves it into `save_dir` file
// by file by rename. Just before the move it checks that the held folder is still the one at the
// save_dir path; if not, it fails with QORException and moves nothing. The move first removes
// an earlier save's config.json, then the files of an earlier save that this one does not write
// (the weight files Transformers loads, `model.safetensors`, `model-NNNNN-of-NNNNN.safetensors`,
// `pytorch_model.bin`, `pytorch_model-NNNNN-of-NNNNN.bin`, their indexes and the files an
// earlier index lists, and the tokenizer and generation files a save writes; each removal is
// logged), then moves the new files in, config.json last: a folder stopped at any step holds
// the earlier checkpoint, the new one, or no config.json. Other files in `save_dir` are left
// alone. Until the move, a failure leaves `save_dir` as it was and the staging folder is
// removed; interrupts pass through unchanged, other errors become one QORException caused by
// them.
void save_checkpoint(py::handle model, py::handle tokenizer, const HeldSaveDir& held, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir);

// Whether a file made in the folder `from` can be renamed into the folder `into`: false when it
// cannot be made there, or the rename fails (across file systems, or across a mount point of the
// same one, as at a bind mount). Leaves no file behind; a file a killed process leaves records
// its writer and `target` (save_dir as save_target gives it), and the next run removes it.
bool renames_into(const std::filesystem::path& from, const std::filesystem::path& into,
                  const std::filesystem::path& target);

// The record a run keeps in its staging folder and in its write-check files: the writing process
// (pid, start time, boot) and `target` (save_dir as save_target gives it), so that a later run
// into that save_dir can tell what a killed run left behind.
std::string writer_record(const std::filesystem::path& target);

// save_dir as the save writes it: absolute, with the links of its existing part resolved.
std::filesystem::path save_target(py::handle save_dir);

// Removes what earlier runs into `held` left behind when they were killed before they could
// clean up: their staging folders and write-check files, in save_dir and beside it (and in
// `outer`, the folder the lock made save_dir's missing parents in, when it is not empty), those
// whose record names this save_dir and a writing process that is gone; each is logged. Called
// with the lock of save_dir held (api/lock.h), so no live run writes them.
void remove_stale_staging(const HeldSaveDir& held, const std::filesystem::path& outer);

}  // namespace qor
