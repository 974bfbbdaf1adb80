# The number of parallel compile jobs, QOR_COMPILE_JOBS, and the line that reports it.
# Each translation unit pulls in the torch headers and needs up to ~1.5 GB to compile: cap the
# parallel compile jobs at one per 1.8 GB of the memory that is available now (what another
# build or a loaded model already holds is not), at the number of cores, and at no fewer than
# one. The cap is taken whenever the build is configured, that is on every `pip install .`;
# CMAKE_BUILD_PARALLEL_LEVEL (or -j) can only lower it.
cmake_host_system_information(RESULT QOR_HOST
  QUERY TOTAL_PHYSICAL_MEMORY AVAILABLE_PHYSICAL_MEMORY NUMBER_OF_LOGICAL_CORES)
list(GET QOR_HOST 0 QOR_TOTAL_MB)
list(GET QOR_HOST 1 QOR_AVAILABLE_MB)
list(GET QOR_HOST 2 QOR_CORES)
# CMake's figure for available memory is free memory plus buffers and page cache, some of which
# the kernel cannot hand back; on Linux take the kernel's own estimate, MemAvailable.
if(EXISTS "/proc/meminfo")
  file(STRINGS "/proc/meminfo" QOR_MEMINFO REGEX "^MemAvailable:")
  if(QOR_MEMINFO MATCHES "^MemAvailable:[ \t]*([0-9]+) kB")
    math(EXPR QOR_AVAILABLE_MB "${CMAKE_MATCH_1} / 1024")
  endif()
endif()
math(EXPR QOR_COMPILE_JOBS "${QOR_AVAILABLE_MB} / 1800")
if(QOR_COMPILE_JOBS GREATER QOR_CORES)
  set(QOR_COMPILE_JOBS ${QOR_CORES})
endif()
if(QOR_COMPILE_JOBS LESS 1)
  set(QOR_COMPILE_JOBS 1)
endif()
message(STATUS "qor_core: at most ${QOR_COMPILE_JOBS} compile jobs "
               "(${QOR_AVAILABLE_MB} of ${QOR_TOTAL_MB} MB available, ${QOR_CORES} cores)")

# `cmake -P cmake/compile_jobs.cmake` (the Makefile, before `pip install --quiet`) prints the same
# line ahead of a build that is silent until it ends.
if(CMAKE_SCRIPT_MODE_FILE)
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    message(STATUS "qor_core: CMAKE_BUILD_PARALLEL_LEVEL=$ENV{CMAKE_BUILD_PARALLEL_LEVEL} is set: the lower of the two applies")
  endif()
  message(STATUS "qor_core: building quietly; a first build takes minutes, a rebuild only compiles changed files")
endif()
