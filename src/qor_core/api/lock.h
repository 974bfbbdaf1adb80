// The lock that keeps two runs from writing one `save_dir` at the same time.
#pragma once

#include <memory>

#include "api/save.h"
#include "py/object.h"

namespace qor {

// One run's hold on its `save_dir`, from the save_dir checks to the end of the run.
// A run takes an exclusive lock (flock) on the save_dir folder itself, opened by its resolved
// path, so every path that reaches the folder (a symlink, a bind mount of it) meets the same
// lock; no lock file is written anywhere. A save_dir that does not exist yet is made for the
// lock, and removed again at the end if it is still empty (only by the run that made it, while
// it still holds the lock). A run refuses with NotSupportedError when another run holds the
// lock, naming that run's process. Having the lock, it removes the staging folders of earlier
// runs into this save_dir whose writing process is gone (and their write-check files), and, in
// the main thread, handles SIGTERM and SIGHUP as an interrupt, each only while it has its default
// action (one the process ignores stays ignored): the save cleans up as for Ctrl-C, and once the
// lock is released the module's kernel file is removed (as at a normal exit) and the process
// ends by the signal it received.
// A dry run writes and makes nothing: it only refuses while another run holds the lock (probed
// with a shared lock held for a moment, when save_dir exists), and holds none.
class SaveDirClaim {
 public:
  SaveDirClaim(py::handle save_dir, bool dry_run);
  ~SaveDirClaim();
  SaveDirClaim(const SaveDirClaim&) = delete;
  SaveDirClaim& operator=(const SaveDirClaim&) = delete;

  // The folder held, for the save (no descriptors in a dry run).
  HeldSaveDir held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qor
