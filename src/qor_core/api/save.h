// Saving the quantized checkpoint into the caller's `save_dir`.
#pragma once

#include <filesystem>
#include <memory>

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

// One run's hold on its `save_dir`, from the save_dir checks to the end of the run.
// A run takes an exclusive lock (flock on `.NAME.qor-lock` beside save_dir, or on
// `save_dir/.qor-lock` when its parent cannot be written) and refuses with NotSupportedError
// when another run holds it. Having the lock, it removes the staging folders of earlier runs
// into this save_dir whose writing process is gone, and, in the main thread and while SIGTERM
// has its default action, handles SIGTERM as an interrupt: the save cleans up as for Ctrl-C,
// and once the lock is released the process ends by the SIGTERM it received.
// A dry run writes nothing: it only refuses while another run holds the lock, and holds none.
class SaveDirClaim {
 public:
  SaveDirClaim(py::handle save_dir, bool dry_run);
  ~SaveDirClaim();
  SaveDirClaim(const SaveDirClaim&) = delete;
  SaveDirClaim& operator=(const SaveDirClaim&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor
