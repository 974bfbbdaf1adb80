// The lock of a save_dir is a flock on the folder itself. Two runs that reach one folder by two
// paths (a symlink, the folder bind-mounted in two places) open the same directory and so meet
// the same lock, and no file is made, opened or removed for it: whatever lies at any path beside
// or inside save_dir is left as it is.
#include "api/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/save.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Whether the folder open as `fd` is still the one at `path` (not removed or replaced since).
bool still_at(int fd, const fs::path& path) {
  struct stat held, now;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// The process holding a flock on the file open as `fd`, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF": the pid, then the device as hex major and
// minor numbers and the inode); an exclusive lock is preferred to a shared one (a dry run's
// probe). 0 when none is listed: no /proc, a holder in another pid namespace, a file system
// whose inodes /proc/locks names by another device.
long lock_holder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  long holder = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (kind != "FLOCK" || file != id) continue;  // a waiter's line reads "-> FLOCK ..."
    if (pid.empty() || pid.size() > 18 || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    long listed = std::stol(pid);
    if (listed <= 0) continue;
    if (access == "WRITE") return listed;
    if (!holder) holder = listed;
  }
  return holder;
}

[[noreturn]] void refuse_busy(const std::string& shown, const fs::path& folder, long holder) {
  raise_qor("NotSupportedError",
            py::str("'save_dir' (" + shown + "): another run is writing there (" +
                    (holder > 0 ? "process " + std::to_string(holder) : std::string("a process")) +
                    " holds its lock on the folder '" + folder.string() +
                    "'). Wait until that run ends, or choose another 'save_dir'."));
}

[[noreturn]] void refuse_unlockable(const std::string& shown, const std::string& failed, std::error_code why) {
  raise_qor("NotSupportedError",
            py::str("'save_dir' (" + shown + ") cannot be locked: " + failed + " failed (" + why.message() + ")."));
}

// Makes the missing folders down to `dir`; those this call really made (not one another run
// made first) go into `made`, innermost first. On failure, `failed` names the step.
bool make_folders(const fs::path& dir, std::vector<fs::path>& made, std::error_code& why, std::string& failed) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = dir; !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) missing.push_back(at);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      if (std::find(made.begin(), made.end(), *it) == made.end()) made.insert(made.begin(), *it);
    } else if (errno != EEXIST) {
      why = errno_code(errno);
      failed = "making the folder '" + it->string() + "'";
      return false;
    }
  }
  return true;
}

// The module's kernel file goes at a normal exit, by its exit handler; a process that a signal
// ends runs no exit handlers, so the run removes the file itself before that.
void remove_kernel_file() {
  try {
    get("remove_kernel_file")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("removing the kernel file before the process ends by a signal");
  } catch (...) {
  }
}

}  // namespace

struct SaveDirClaim::State {
  enum class Take { Taken, Unlockable, Busy, Failed };

  std::string shown;
  fs::path target;
  int fd = -1;                 // save_dir, open (and locked, unless its file system does not lock)
  int parent = -1;             // the folder holding save_dir, open
  std::vector<fs::path> made;  // folders made for the lock, save_dir among them, innermost first
  // The handlers of SIGTERM and SIGHUP, while they are installed, and the signal that came.
  std::vector<std::pair<int, py::object>> handlers;
  std::shared_ptr<int> terminated = std::make_shared<int>(0);

  void close_folder() {
    if (fd >= 0) ::close(fd);
    if (parent >= 0) ::close(parent);
    fd = parent = -1;
  }

  // Opens the folder holding save_dir, and checks that save_dir is still in it.
  bool open_parent() {
    if (!target.has_filename()) return true;  // the root folder
    parent = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat held, there;
    return parent >= 0 && ::fstat(fd, &held) == 0 &&
           ::fstatat(parent, target.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
  }

  // Opens save_dir (made when missing) and takes the exclusive lock on it. A lock held only for
  // a moment (a dry run's probe) is waited for; a folder removed or replaced after it was opened
  // (the run that made it left it empty) is opened anew.
  Take take(std::error_code& why, std::string& failed, long& holder) {
    int busy = 0;
    for (int reopened = 0; reopened < 20;) {
      if (!make_folders(target, made, why, failed)) return Take::Failed;
      fd = open_folder(target);
      if (fd < 0) {
        why = errno_code(errno);
        failed = "opening the folder '" + target.string() + "'";
        if (why == std::errc::no_such_file_or_directory && ++reopened < 20) continue;  // removed since it was made
        return Take::Failed;
      }
      Take taken = Take::Taken;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK) {
          why = errno_code(err);
          taken = Take::Unlockable;
        } else {
          if (++busy > 5) {
            holder = lock_holder(fd);
            close_folder();
            return Take::Busy;
          }
          close_folder();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      if (still_at(fd, target) && open_parent()) return taken;
      close_folder();
      ++reopened;
    }
    return Take::Busy;
  }

  // The folders made for the lock go when they are empty; save_dir itself only while this run
  // still holds it, and only while it is still the folder at its path (removed through the
  // folder holding it, never by path), so a run that opened it meanwhile finds, once it has the
  // lock, that the folder is gone, and opens anew, and a folder put at the path during the run
  // is left alone.
  void release() {
    for (const auto& dir : made) {
      if (dir != target) {
        ::rmdir(dir.c_str());  // only those left empty go
      } else if (fd >= 0 && parent >= 0) {
        struct stat held, there;
        if (::fstat(fd, &held) == 0 &&
            ::fstatat(parent, target.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == there.st_dev && held.st_ino == there.st_ino)
          ::unlinkat(parent, target.filename().c_str(), AT_REMOVEDIR);
      }
    }
    made.clear();
    close_folder();
  }

  // SIGTERM or SIGHUP (a closed terminal or ssh session) with its default action would end the
  // process with the staging folder left behind: for the run, it is an interrupt instead (once;
  // a second one waits for the clean-up). A signal the process ignores (as under `nohup`) stays
  // ignored, and a handler of the caller's own stays in place.
  void watch_signals() {
    py::object signal = py::module_::import("signal");
    py::object threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    for (int signum : {SIGTERM, SIGHUP}) {
      if (!signal.attr("getsignal")(signum).equal(signal.attr("SIG_DFL"))) continue;
      auto flag = terminated;
      std::string name = signum == SIGTERM ? "SIGTERM" : "SIGHUP";
      py::object handler = py::cpp_function([flag, signum, name](py::handle, py::handle) {
        if (*flag) return;
        *flag = signum;
        PyErr_SetString(PyExc_KeyboardInterrupt, name.c_str());
        throw py::error_already_set();
      });
      signal.attr("signal")(signum, handler);
      handlers.emplace_back(signum, handler);
    }
  }

  void unwatch_signals() {
    for (auto& [signum, handler] : handlers) {
      try {
        py::object signal = py::module_::import("signal");
        if (signal.attr("getsignal")(signum).is(handler)) signal.attr("signal")(signum, signal.attr("SIG_DFL"));
      } catch (...) {
      }
    }
    handlers.clear();
  }

  HeldSaveDir held() const { return {fd, parent, target, shown}; }
};

SaveDirClaim::SaveDirClaim(py::handle save_dir, bool dry_run) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.shown = str_of(save_dir);
  s.target = save_target(save_dir);
  if (dry_run) {
    int fd = open_folder(s.target);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return;  // not there yet: no run holds it
      refuse_unlockable(s.shown, "opening the folder '" + s.target.string() + "'", errno_code(err));
    }
    bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    long holder = busy ? lock_holder(fd) : 0;
    ::close(fd);
    if (busy) refuse_busy(s.shown, s.target, holder);
    return;
  }

  std::error_code why;
  std::string failed;
  long holder = 0;
  State::Take taken = s.take(why, failed, holder);
  if (taken == State::Take::Busy) {
    s.release();
    refuse_busy(s.shown, s.target, holder);
  }
  if (taken == State::Take::Failed) {
    s.release();
    refuse_unlockable(s.shown, failed, why);
  }
  try {
    if (taken == State::Take::Unlockable)
      get("logger").attr("warning")(
          "The file system of `save_dir` ('%s') does not lock files (%s); runs into it at the same time are not kept "
          "apart.",
          s.shown, why.message());
    // The write check of a save_dir that did not exist yet ran in the nearest folder above it.
    fs::path outer = s.made.size() > 1 ? s.made.back().parent_path() : fs::path();
    remove_stale_staging(s.held(), outer);
    s.watch_signals();
  } catch (...) {
    s.unwatch_signals();
    s.release();
    throw;
  }
}

HeldSaveDir SaveDirClaim::held() const { return state_->held(); }

SaveDirClaim::~SaveDirClaim() {
  if (!state_) return;
  state_->release();
  if (state_->handlers.empty()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  state_->unwatch_signals();
  int signum = *state_->terminated;
  if (signum) remove_kernel_file();
  PyErr_Restore(type, value, traceback);
  // Cleaned up: now end as the signal would have ended the process.
  if (signum) ::raise(signum);
}

}  // namespace qor
