// Shared declarations of the execution-support sources.
#pragma once

#include <optional>

#include "py/object.h"

namespace qor::runtime {

// The offload hook class (a subclass of accelerate's CpuOffload).
py::object make_streamed_cpu_offload();
// The two offload context-manager functions.
py::object make_offload_blocks();
py::object make_chain_offload_hooks();

// Runs `step`; a Python error it raises is kept in `first` when `first` is still empty and
// otherwise reported as unraisable, so that every clean-up step gets its turn.
template <typename F>
void run_keeping_first_error(std::optional<py::error_already_set>& first, const char* what, F&& step) {
  try {
    step();
  } catch (py::error_already_set& e) {
    if (!first) {
      first.emplace(std::move(e));
    } else {
      e.discard_as_unraisable(what);
    }
  }
}

}  // namespace qor::runtime
