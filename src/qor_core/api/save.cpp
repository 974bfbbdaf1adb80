// The staged save of a quantized checkpoint. Everything is first written into a private hidden
// staging folder from which a rename reaches save_dir, and checked there; only a complete
// checkpoint is moved into save_dir, each file by rename, so a symlink or hard link found in
// save_dir is replaced and the file it points to is never written. One run at a time writes a
// save_dir, and every step goes through open descriptors of the folder the run holds and of its
// staging folder (openat, mkdirat, renameat, unlinkat, links never followed): a save_dir moved
// away, removed or replaced by a link during the run is never written through its path.
#include "api/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".qor-save-";
constexpr std::string_view kProbePrefix = ".qor-write-check-";
// The record of the process writing a staging folder, kept inside it.
constexpr const char* kWriterRecord = ".qor-writer";
constexpr const char* kTemplateDir = "additional_chat_templates";

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }

fs::path path_of(py::handle p) {
  return fs::path(py::module_::import("os").attr("fspath")(p).cast<std::string>());
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

[[noreturn]] void fail_with(const char* what, const fs::path& where, int err) {
  throw fs::filesystem_error(what, where, errno_code(err));
}

// ---------------------------------------------------------------- descriptors
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The folder `name` in the folder open as `dir`; a symlink there is not followed.
int open_dir_at(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::optional<struct stat> lstat_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> stat_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folders of `rel` below the folder open as `dir`, each opened without following a link;
// an empty Fd when one is missing or is no real folder.
Fd open_dirs_at(int dir, const fs::path& rel) {
  Fd at(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& part : rel) {
    if (!at) break;
    at = Fd(open_dir_at(at.get(), part.string()));
  }
  return at;
}

// The names in the folder open as `dir` ("." and ".." left out); read through a descriptor of
// its own, so `dir` keeps its offset.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    ::close(own);
    return names;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` from the folder open as `dir`, a folder with all it holds; links are removed,
// never followed. Best effort: whatever cannot be removed stays.
bool remove_tree_at(int dir, const std::string& name) {
  auto st = lstat_at(dir, name);
  if (!st) return errno == ENOENT;
  if (S_ISDIR(st->st_mode)) {
    Fd inner(open_dir_at(dir, name));
    if (inner)
      for (const auto& child : names_in(inner.get())) remove_tree_at(inner.get(), child);
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Whether `rel` below the folder open as `dir` is a regular file (no link on the way).
bool regular_at(int dir, const fs::path& rel) {
  Fd at = open_dirs_at(dir, rel.parent_path());
  auto st = at ? lstat_at(at.get(), rel.filename().string()) : std::nullopt;
  return st && S_ISREG(st->st_mode);
}

// The text of a small regular file `rel` below the folder open as `dir` (no link followed), or
// nothing when it cannot be read.
std::optional<std::string> read_small_at(int dir, const fs::path& rel, size_t limit) {
  Fd at = open_dirs_at(dir, rel.parent_path());
  if (!at) return std::nullopt;
  Fd fd(::openat(at.get(), rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto st = stat_of(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  while (text.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > limit) return std::nullopt;
  return text;
}

std::optional<std::string> read_small(const fs::path& file, size_t limit) {
  return read_small_at(AT_FDCWD, file, limit);
}

void write_all(int fd, std::string_view text, const fs::path& where) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_with("writing", where, errno);
    done += static_cast<size_t>(n);
  }
}

// A fresh random file name with the given prefix, as mkstemp makes them.
std::string fresh_name(std::string_view prefix) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  static std::random_device device;
  static std::mt19937_64 engine(device());
  std::string name(prefix);
  for (int i = 0; i < 10; ++i) name += kChars[engine() % (sizeof kChars - 1)];
  return name;
}

// The Python error a C++ failure stands for, to chain it as the cause.
py::object python_error_of(const std::exception& e) {
  py::object builtins = py::module_::import("builtins");
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return builtins.attr("OSError")(fe->code().value(), fe->code().message(), fe->path1().string());
  return builtins.attr("RuntimeError")(e.what());
}

std::string text_of_error(py::handle err) {
  std::string text = str_of(err);
  return text.empty() ? str_of(py::type::handle_of(err).attr("__name__")) : text;
}

py::object read_json(const fs::path& file) {
  py::object text = py::module_::import("pathlib").attr("Path")(file.string()).attr("read_text")("utf-8");
  return py::module_::import("json").attr("loads")(text);
}

// The JSON file `rel` below the folder open as `dir`, or None when it cannot be read.
py::object read_json_at(int dir, const fs::path& rel) {
  auto text = read_small_at(dir, rel, size_t{1} << 28);
  if (!text) return py::none();
  return py::module_::import("json").attr("loads")(py::bytes(*text).attr("decode")("utf-8"));
}

// A path without a trailing separator, for comparing save_dir paths.
fs::path plain_path(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// ---------------------------------------------------------------- processes
// Fields 3 (state) and 22 (start time, in clock ticks after boot) of /proc/<pid>/stat.
std::optional<std::pair<char, std::string>> process_stat(long pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  auto end_of_name = text->rfind(')');  // the name in parentheses may hold blanks
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(end_of_name + 1));
  std::vector<std::string> fields;  // fields[0] is field 3
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return std::make_pair(fields[0][0], fields[19]);
}

std::string boot_id() {
  auto text = read_small("/proc/sys/kernel/random/boot_id", 256);
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

// What a run records in its staging folder and in its write-check files: the writing process
// and the save_dir it writes, so that a later run into that save_dir can tell leftovers of a
// killed run from those of a live one.
struct WriterRecord {
  long pid = 0;
  std::string start;  // empty: not known
  std::string boot;   // empty: not known
  std::string target;
};

std::string writer_record_text(const fs::path& target) {
  auto own = process_stat(static_cast<long>(::getpid()));
  std::string boot = boot_id();
  std::ostringstream out;
  out << "qor-save-writer\npid " << ::getpid() << "\nstart " << (own ? own->second : "-") << "\nboot "
      << (boot.empty() ? "-" : boot) << "\ntarget " << plain_path(target).string();
  return out.str();
}

std::optional<WriterRecord> parse_writer_record(const std::optional<std::string>& text) {
  const std::string head = "qor-save-writer\n", target_key = "\ntarget ";
  if (!text || !text->starts_with(head)) return std::nullopt;
  auto at = text->find(target_key);
  if (at == std::string::npos) return std::nullopt;
  WriterRecord record;
  record.target = text->substr(at + target_key.size());
  std::istringstream fields(text->substr(head.size(), at - head.size()));
  for (std::string key, value; fields >> key >> value;) {
    if (value == "-") value.clear();
    if (key == "pid") {
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return std::nullopt;
      record.pid = std::stol(value);
    } else if (key == "start") {
      record.start = value;
    } else if (key == "boot") {
      record.boot = value;
    }
  }
  if (record.pid <= 0 || record.target.empty()) return std::nullopt;
  return record;
}

// Whether the process that wrote a record has ended: no process runs with its pid and start
// time (in this boot).
bool writer_gone(const WriterRecord& record) {
  std::string boot = boot_id();
  if (!record.boot.empty() && !boot.empty() && record.boot != boot) return true;
  if (auto stat = process_stat(record.pid)) {
    if (stat->first == 'Z' || stat->first == 'X') return true;
    return !record.start.empty() && stat->second != record.start;
  }
  if (process_stat(static_cast<long>(::getpid()))) return true;  // /proc works, and knows no such process
  return ::kill(static_cast<pid_t>(record.pid), 0) != 0 && errno == ESRCH;
}

// Makes a fresh write-check file holding the writer record in the folder open as `dir`, so that
// one a killed run leaves can be told and removed; its name, or an empty one when it cannot be
// made.
std::string make_probe_at(int dir, const fs::path& target) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = fresh_name(kProbePrefix);
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return "";
    }
    try {
      write_all(fd.get(), writer_record_text(target), name);
    } catch (const fs::filesystem_error&) {
      ::unlinkat(dir, name.c_str(), 0);
      return "";
    }
    return name;
  }
  return "";
}

// Whether a file made in the folder open as `from` can be renamed into the folder open as
// `into`; no file is left behind.
bool renames_into_at(int from, int into, const fs::path& target) {
  std::string name = make_probe_at(from, target);
  if (name.empty()) return false;
  bool moved = !lstat_at(into, name) && errno == ENOENT && ::renameat(from, name.c_str(), into, name.c_str()) == 0;
  ::unlinkat(moved ? into : from, name.c_str(), 0);
  return moved;
}

// ---------------------------------------------------------------- staging folder
// A fresh private folder (mode 0700, a fresh name) beside save_dir, or inside it, holding the
// record of the process writing it.
struct Staging {
  int place = -1;       // the folder it lies in, save_dir or its parent (not owned here)
  fs::path place_path;  // for messages
  std::string name;
  Fd fd;
  // The path Python code (Transformers' save_pretrained) writes through: /proc/self/fd/N of the
  // folder's own descriptor where /proc gives one, so even by path nothing reaches another folder
  // that is put at the staging folder's name.
  std::string path;

  explicit operator bool() const { return bool(fd); }

  // Removes the folder with all it holds: its content through its descriptor, then the folder
  // itself if it is still the one at its name.
  void discard() {
    if (!fd) return;
    for (const auto& child : names_in(fd.get())) remove_tree_at(fd.get(), child);
    auto held = stat_of(fd.get());
    auto there = lstat_at(place, name);
    if (held && there && same_file(*held, *there)) ::unlinkat(place, name.c_str(), AT_REMOVEDIR);
    fd.reset();
  }
};

bool make_staging_in(int place, const fs::path& place_path, const fs::path& target, Staging& s, int& err) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = fresh_name(kStagingPrefix);
    if (::mkdirat(place, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      err = errno;
      return false;
    }
    Fd fd(open_dir_at(place, name));
    auto st = fd ? stat_of(fd.get()) : std::nullopt;
    if (!st || st->st_uid != ::geteuid()) continue;  // replaced at once by another's: not ours to touch
    ::fchmod(fd.get(), 0700);
    s.place = place;
    s.place_path = place_path;
    s.name = name;
    s.fd = std::move(fd);
    Fd record(::openat(s.fd.get(), kWriterRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    try {
      if (!record) fail_with("writing the staging folder's record", place_path / name / kWriterRecord, errno);
      write_all(record.get(), writer_record_text(target), place_path / name / kWriterRecord);
    } catch (const fs::filesystem_error& e) {
      err = e.code().value();
      s.discard();
      return false;
    }
    return true;
  }
  err = EEXIST;
  return false;
}

// Beside save_dir when a file made there can be renamed into save_dir; otherwise (another file
// system, a bind mount, a parent that cannot be written) inside save_dir.
Staging make_staging(const HeldSaveDir& held) {
  Staging s;
  int err = 0;
  if (held.parent >= 0 && make_staging_in(held.parent, held.target.parent_path(), held.target, s, err) &&
      !renames_into_at(s.fd.get(), held.dir, held.target))
    s.discard();
  if (!s && !make_staging_in(held.dir, held.target, held.target, s, err))
    fail_with("making a staging folder", held.target / std::string(kStagingPrefix), err);
  std::string proc = "/proc/self/fd/" + std::to_string(s.fd.get());
  struct stat st;
  auto own = stat_of(s.fd.get());
  s.path = ::stat(proc.c_str(), &st) == 0 && own && same_file(st, *own) ? proc : (s.place_path / s.name).string();
  return s;
}

// ---------------------------------------------------------------- remote code
// A modelling file to copy: its path in the checkpoint folder ("modeling_x.py",
// "sub/modeling_x.py"), the folder its relative imports are resolved in (that of the `auto_map`
// entry it was reached from, as Transformers resolves them), and the file that imports it (empty
// for a file `auto_map` names).
struct CodeFile {
  std::string file;
  std::string folder;
  std::string imported_by;
  bool whole = true;  // false: the module name was too long to keep, and no file can have it
};

void add_code_file(CodeFile code, std::vector<CodeFile>& files) {
  if (std::none_of(files.begin(), files.end(), [&](const CodeFile& f) { return f.file == code.file; }))
    files.push_back(std::move(code));
}

// The module an `auto_map` entry names ("modeling_x.Class", "sub/modeling_x.Class"); an entry
// may also be a list (a tokenizer's slow and fast classes). References into another repository
// ("org/repo--modeling_x.Class") load from there and need no file here.
void add_module_of(py::handle ref, std::vector<CodeFile>& files) {
  if (PyList_Check(ref.ptr()) || PyTuple_Check(ref.ptr())) {
    for (auto item : ref) add_module_of(item, files);
    return;
  }
  if (!PyUnicode_Check(ref.ptr())) return;
  std::string name = ref.cast<std::string>();
  auto dot = name.rfind('.');
  if (name.find("--") != std::string::npos || dot == std::string::npos || dot == 0) return;
  std::string module = name.substr(0, dot);
  auto slash = module.rfind('/');
  add_code_file({module + ".py", slash == std::string::npos ? "" : module.substr(0, slash), ""}, files);
}

// A path of the checkpoint folder made of plain names only: not absolute, no empty, "." or ".."
// part, no backslash or NUL. Only such paths are looked up and copied.
bool is_code_path(const std::string& file) {
  if (file.empty() || file.front() == '/' || file.find_first_of(std::string("\\\0", 2)) != std::string::npos)
    return false;
  for (size_t start = 0;;) {
    size_t end = file.find('/', start);
    std::string_view part = std::string_view(file).substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool is_within(const fs::path& p, const fs::path& folder) {
  auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return f == folder.end() && q != p.end();
}

// The folders, resolved, that a modelling file `found` of the source may really lie in: the
// checkpoint folder (for a hub name, the snapshot folder of the hub cache that `found` lies in,
// `depth` folders above the one holding it) and, for a snapshot folder of the hub cache, the
// blob store of the same repository, which its files link into.
std::vector<fs::path> source_folders(py::handle source, const fs::path& found, size_t depth) {
  std::error_code ec;
  fs::path given = path_of(source);
  fs::path holder = found.parent_path();
  for (size_t i = 0; i < depth; ++i) holder = holder.parent_path();
  fs::path folder = fs::canonical(fs::is_directory(given, ec) ? given : holder, ec);
  if (ec) return {};
  std::vector<fs::path> folders{folder};
  fs::path repo = folder.parent_path().parent_path();
  if (folder.parent_path().filename() == "snapshots" && repo.filename().string().starts_with("models--")) {
    fs::path blobs = fs::canonical(repo / "blobs", ec);
    if (!ec && fs::is_directory(blobs)) folders.push_back(blobs);
  }
  return folders;
}

// The modules a Python file imports relatively, found as Transformers finds them when it gathers
// the files a modelling file needs: it reads the file as UTF-8 text with universal newlines and
// takes every match of `^\s*import\s+\.(\S+)\s*$` and of `^\s*from\s+\.(\S+)\s+import` (MULTILINE,
// `\s` being Unicode whitespace, blank lines included). A match can only start at the first
// character of a line that is not whitespace, so both forms are followed character by character
// from there. The text comes in pieces of any size; only the state of the current matches is
// kept (a module name up to kMaxName bytes), so a file of any size and a line of any length,
// however deep its indentation, take no more memory than that.
class RelativeImportScan {
 public:
  struct Module {
    std::string name;  // as written, UTF-8
    bool whole;        // false: longer than kMaxName bytes, and only its start is kept
  };

  void feed(std::string_view bytes) {
    for (unsigned char b : bytes) decode(b);
  }

  std::vector<Module> finish() {
    if (pending_ > 0) text(0xFFFD);
    pending_ = 0;
    // The end of the text is a line end for `\s*$`.
    if (import_.state == kTail || (import_.state == kName && !import_.name.empty())) found(import_);
    import_.state = from_.state = kIdle;
    return std::move(modules_);
  }

 private:
  static constexpr size_t kMaxName = 4096;
  enum State { kIdle, kWord, kBlanks, kName, kTail, kImport };
  struct Match {
    std::string_view word;  // "import" or "from"
    State state = kIdle;
    size_t k = 0;       // characters of the current keyword matched
    bool blank = false; // whitespace seen after the keyword
    std::string name;
    bool whole = true;
  };

  // Python's `\s` on text: the characters str.isspace() accepts.
  static bool is_space(char32_t c) {
    switch (c) {
      case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
      case 0x3000:
        return true;
      default:
        return c >= 0x2000 && c <= 0x200A;
    }
  }

  // UTF-8, one byte at a time; what is not UTF-8 (which Transformers refuses to read) counts as a
  // character that is not whitespace.
  void decode(unsigned char b) {
    if (pending_ > 0) {
      if ((b & 0xC0) == 0x80) {
        cp_ = (cp_ << 6) | (b & 0x3F);
        if (--pending_ == 0) {
          static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
          bool valid = cp_ >= kLeast[length_] && cp_ <= 0x10FFFF && !(cp_ >= 0xD800 && cp_ <= 0xDFFF);
          text(valid ? cp_ : 0xFFFD);
        }
        return;
      }
      pending_ = 0;
      text(0xFFFD);
    }
    if (b < 0x80) {
      text(b);
    } else if ((b & 0xE0) == 0xC0) {
      cp_ = b & 0x1F, pending_ = 1, length_ = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp_ = b & 0x0F, pending_ = 2, length_ = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp_ = b & 0x07, pending_ = 3, length_ = 4;
    } else {
      text(0xFFFD);
    }
  }

  // Universal newlines: "\r\n" and "\r" read as "\n".
  void text(char32_t c) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') return;
    }
    if (c == '\r') {
      after_cr_ = true;
      c = '\n';
    }
    bool space = is_space(c);
    bool line_first = !space && line_start_;
    step(import_, c, space, line_first);
    step(from_, c, space, line_first);
    if (c == '\n')
      line_start_ = true;
    else if (!space)
      line_start_ = false;
  }

  void found(Match& m) {
    auto same = [&](const Module& x) { return x.name == m.name && x.whole == m.whole; };
    if (std::none_of(modules_.begin(), modules_.end(), same)) modules_.push_back({m.name, m.whole});
    m.state = kIdle;
  }

  static void append(Match& m, char32_t c) {
    char bytes[4];
    size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (m.name.size() + n > kMaxName)
      m.whole = false;
    else if (m.whole)
      m.name.append(bytes, n);
  }

  // One character for one form: `word \s+ . \S+` then `\s*` and a line end (import), or
  // `\s+ import` (from).
  void step(Match& m, char32_t c, bool space, bool line_first) {
    bool from = &m == &from_;
    switch (m.state) {
      case kIdle:
        break;
      case kWord:
        if (c == static_cast<unsigned char>(m.word[m.k])) {
          if (++m.k == m.word.size()) m.state = kBlanks, m.blank = false;
          return;
        }
        break;
      case kBlanks:
        if (space) {
          m.blank = true;
          return;
        }
        if (m.blank && c == '.') {
          m.state = kName, m.name.clear(), m.whole = true;
          return;
        }
        break;
      case kName:
        if (!space) {
          append(m, c);
          return;
        }
        if (m.name.empty()) break;
        if (!from && c == '\n') {
          found(m);
          return;
        }
        m.state = kTail;
        return;
      case kTail:
        if (!from) {
          if (c == '\n')
            found(m);
          else if (!space)
            break;
          return;
        }
        if (space) return;
        if (c == 'i') {
          m.state = kImport, m.k = 1;
          return;
        }
        break;
      case kImport:
        if (c == static_cast<unsigned char>(std::string_view("import")[m.k])) {
          if (++m.k == 6) found(m);
          return;
        }
        break;
    }
    // No match goes on through this character; one may start at it.
    m.state = kIdle;
    if (line_first && c == static_cast<unsigned char>(m.word[0])) m.state = kWord, m.k = 1;
  }

  Match import_{"import"};
  Match from_{"from"};
  std::vector<Module> modules_;
  bool line_start_ = true;
  bool after_cr_ = false;
  char32_t cp_ = 0;
  int pending_ = 0;
  int length_ = 0;
};

// Copies `from` to `to` when it is a regular file, as the open descriptor shows; false otherwise.
// The copy is read from that same descriptor in chunks, so a file of any size takes one chunk of
// memory; each chunk also goes to `scan`.
bool copy_regular_file(const fs::path& from, const fs::path& to, RelativeImportScan& scan) {
  int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(fd);
    throw fs::filesystem_error("writing a modelling file", to, errno_code(err));
  }
  std::vector<char> buf(size_t{1} << 20);
  std::optional<fs::filesystem_error> failure;
  auto fail = [&](const char* what, const fs::path& where) { failure.emplace(what, where, errno_code(errno)); };
  for (bool more = true; more && !failure;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno != EINTR) fail("reading a modelling file of the checkpoint", from);
      continue;
    }
    more = n > 0;
    scan.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w >= 0)
        done += w;
      else if (errno != EINTR)
        fail("writing a modelling file", to);
    }
  }
  ::close(fd);
  if (::close(out) != 0 && !failure) fail("writing a modelling file", to);
  if (failure) throw *failure;
  return true;
}

// The folders of `rel` (a code path) inside the staging folder, made where missing; false when
// something other than a folder is in the way.
bool make_staged_folders(const fs::path& staging, const fs::path& rel) {
  fs::path at = staging;
  for (const auto& part : rel.parent_path()) {
    at /= part;
    auto st = fs::symlink_status(at);
    if (!fs::exists(st)) fs::create_directory(at);
    else if (!fs::is_directory(st)) return false;
  }
  return true;
}

// Copies the modelling files that the saved config.json's `auto_map` names, and the files they
// import relatively (and those import, and so on), from the source checkpoint (a folder, or the
// hub cache for a hub name), so that the saved checkpoint loads the way the source does,
// whichever class loaded the model. A module in a subfolder ("sub/modeling_x.Class") is copied
// into the same subfolder, and its imports are looked for there. A file is copied only when it
// is a regular file that really lies in the source (links are followed only as far as the
// checkpoint folder, or the blob store of its hub-cache snapshot); any other is left out with a
// warning naming who wants it, and a copy Transformers made of it is removed from the staging
// folder too.
void copy_remote_code(const fs::path& staging, py::handle source, py::handle cache_dir) {
  fs::path config_file = staging / "config.json";
  if (!fs::is_regular_file(config_file)) return;
  py::object auto_map = read_json(config_file).attr("get")("auto_map");
  if (!PyDict_Check(auto_map.ptr())) return;
  std::vector<CodeFile> files;
  for (auto item : py::reinterpret_borrow<py::dict>(auto_map)) add_module_of(item.second, files);
  if (files.empty()) return;

  py::object cached_file = py::module_::import("transformers.utils").attr("cached_file");
  for (size_t i = 0; i < files.size(); ++i) {  // grows by the relative imports found
    const CodeFile code = files[i];
    RelativeImportScan scan;
    bool copied = false;
    if (code.whole && is_code_path(code.file)) {
      py::object found = cached_file(source, code.file, py::arg("cache_dir") = cache_dir,
                                     py::arg("_raise_exceptions_for_gated_repo") = false,
                                     py::arg("_raise_exceptions_for_missing_entries") = false,
                                     py::arg("_raise_exceptions_for_connection_errors") = false);
      fs::path staged = staging / code.file;
      if (!found.is_none()) {
        fs::path file = path_of(found);
        std::error_code ec;
        fs::path real = fs::canonical(file, ec);
        size_t depth = static_cast<size_t>(std::count(code.file.begin(), code.file.end(), '/'));
        auto folders = ec ? std::vector<fs::path>{} : source_folders(source, file, depth);
        bool inside = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return is_within(real, f); });
        fs::remove(staged, ec);  // whatever is there, the source's file replaces it or nothing does
        copied = inside && make_staged_folders(staging, code.file) && copy_regular_file(real, staged, scan);
      } else if (fs::exists(staged)) {
        continue;
      }
    }
    if (!copied) {
      std::string shown = code.whole ? code.file : code.file + "…";
      if (code.imported_by.empty())
        get("logger").attr("warning")(
            "config.json's `auto_map` names `%s`, which '%s' does not hold; the saved checkpoint cannot be loaded "
            "with `trust_remote_code=True`.",
            shown, source);
      else
        get("logger").attr("warning")(
            "`%s` imports `%s`, which '%s' does not hold; the saved checkpoint cannot be loaded with "
            "`trust_remote_code=True`.",
            code.imported_by, shown, source);
      continue;
    }
    for (const auto& module : scan.finish()) {
      std::string file = (code.folder.empty() ? "" : code.folder + "/") + module.name + (module.whole ? ".py" : "");
      add_code_file({file, code.folder, code.file, module.whole}, files);
    }
  }
}


// ---------------------------------------------------------------- checks
// Transformers reports some failed saves only in its log; make sure the checkpoint is whole.
void confirm_saved(const Staging& staging, const std::string& shown, py::handle tokenizer_files) {
  auto fail = [&](const std::string& what) {
    raise_qor("QORException",
              py::str("The quantized model was not saved: " + what + " is missing in `save_dir` ('" + shown + "')."));
  };
  int dir = staging.fd.get();
  if (!regular_at(dir, "config.json")) fail("config.json");
  py::object config = read_json_at(dir, "config.json");
  if (!PyDict_Check(config.ptr()) || !config.contains("quantization_config"))
    fail("`quantization_config` of config.json");

  bool indexed = false;
  for (const char* index_name : {"model.safetensors.index.json", "pytorch_model.bin.index.json"}) {
    if (!regular_at(dir, index_name)) continue;
    py::object index = read_json_at(dir, index_name);
    py::object weight_map = PyDict_Check(index.ptr()) ? index.attr("get")("weight_map", py::dict()) : py::dict();
    if (!PyDict_Check(weight_map.ptr())) weight_map = py::dict();
    for (auto item : py::reinterpret_borrow<py::dict>(weight_map)) {
      std::string shard = str_of(item.second);
      if (!regular_at(dir, shard)) fail("the weight file " + shard);
    }
    indexed = true;
    break;
  }
  if (!indexed && !regular_at(dir, "model.safetensors") && !regular_at(dir, "pytorch_model.bin"))
    fail("the weight file model.safetensors");

  // The files the tokenizer reports as saved (paths under the staging path it was given);
  // added_tokens.json is reported even when there was nothing to write into it.
  bool tokenizer_config = false;
  for (auto item : tokenizer_files) {
    fs::path rel = fs::path(str_of(item)).lexically_relative(staging.path);
    if (rel.filename() == "added_tokens.json") continue;
    if (rel.empty() || *rel.begin() == ".." || !regular_at(dir, rel)) fail("the tokenizer file " + rel.string());
    tokenizer_config |= rel.filename() == "tokenizer_config.json";
  }
  if (!tokenizer_config) fail("the tokenizer file tokenizer_config.json");
}

void list_files(int dir, const fs::path& prefix, std::vector<fs::path>& files) {
  for (const auto& name : names_in(dir)) {
    auto st = lstat_at(dir, name);
    if (!st) continue;
    if (S_ISREG(st->st_mode)) {
      files.push_back(prefix / name);
    } else if (S_ISDIR(st->st_mode)) {
      Fd inner(open_dir_at(dir, name));
      if (inner) list_files(inner.get(), prefix / name, files);
    }
  }
}

// The staged files, relative to the staging folder, config.json last: it is what tells a reader
// that the folder holds a quantized checkpoint.
std::vector<fs::path> staged_files(const Staging& staging) {
  std::vector<fs::path> files;
  list_files(staging.fd.get(), "", files);
  std::erase(files, fs::path(kWriterRecord));
  std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return f != "config.json"; });
  return files;
}

// The mode of a file made under the process umask (0666 less the umask), as Python's `open` and
// torch.save give it; safetensors makes its files 0600.
mode_t plain_file_mode() {
  mode_t mask = 0;
  bool known = false;
  if (auto status = read_small("/proc/self/status", 1 << 16)) {
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
      known = true;
    }
  }
  if (!known) {
    mask = ::umask(022);
    ::umask(mask);
  }
  return 0666 & ~mask;
}

void give_plain_modes(const Staging& staging, const std::vector<fs::path>& files) {
  mode_t mode = plain_file_mode();
  for (const auto& rel : files) {
    Fd at = open_dirs_at(staging.fd.get(), rel.parent_path());
    Fd file(at ? ::openat(at.get(), rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    if (!file || ::fchmod(file.get(), mode) != 0) fail_with("setting the mode of", staging.path / rel, errno);
  }
}

// Refuses, before anything is moved, a save_dir entry that a rename cannot replace.
void check_targets(const HeldSaveDir& held, const std::vector<fs::path>& files) {
  for (const auto& rel : files) {
    Fd at(::openat(held.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path seen = held.target;
    size_t parts = static_cast<size_t>(std::distance(rel.begin(), rel.end())), k = 0;
    for (const auto& part : rel) {
      seen /= part;
      bool last = ++k == parts;
      auto st = at ? lstat_at(at.get(), part.string()) : std::nullopt;
      if (!st || S_ISLNK(st->st_mode)) break;
      if (last ? S_ISDIR(st->st_mode) : !S_ISDIR(st->st_mode))
        raise_qor("QORException", py::str("The quantized model was not saved: '" + seen.string() + "' in `save_dir` ('" +
                                          held.shown + "') is in the way of the checkpoint file " + rel.string() + "."));
      if (!last) at = Fd(open_dir_at(at.get(), part.string()));
    }
  }
}

// ---------------------------------------------------------------- an earlier save
// "stem-NNNNN-of-NNNNN.ext", the name of a weight shard.
bool is_shard(std::string_view name, std::string_view stem, std::string_view ext) {
  if (name.size() <= stem.size() + ext.size() || !name.starts_with(stem) || !name.ends_with(ext)) return false;
  std::string_view mid = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  auto number = [](std::string_view s) {
    return s.size() >= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!mid.starts_with("-")) return false;
  mid.remove_prefix(1);
  auto of = mid.find("-of-");
  return of != std::string_view::npos && number(mid.substr(0, of)) && number(mid.substr(of + 4));
}

// The files of save_dir that a save writes and a loader reads: the weight files and indexes
// Transformers loads, and the tokenizer and generation files.
bool is_checkpoint_file(const std::string& name) {
  static const char* const kFixed[] = {
      "model.safetensors", "model.safetensors.index.json", "pytorch_model.bin", "pytorch_model.bin.index.json",
      "generation_config.json", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
      "added_tokens.json", "chat_template.jinja", "chat_template.json",
      // the vocabulary files of the tokenizer formats (BPE, WordPiece, SentencePiece)
      "vocab.json", "merges.txt", "vocab.txt", "tokenizer.model", "spiece.model", "sentencepiece.bpe.model",
      "sentencepiece.model", "spm.model"};
  return std::find(std::begin(kFixed), std::end(kFixed), name) != std::end(kFixed) ||
         is_shard(name, "model", ".safetensors") || is_shard(name, "pytorch_model", ".bin");
}

// A file name of save_dir itself that is not one of a run's own (its staging folders and probes).
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && !name.starts_with(".qor-") &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The files of an earlier save in save_dir that this save does not write: checkpoint files by
// name, the extra chat templates, and the files an index of save_dir lists (plain names only).
// Folders are never among them; a symlink is (the link itself is removed). config.json is not:
// the move replaces it first.
std::vector<fs::path> earlier_files(int target, const std::vector<fs::path>& staged) {
  std::vector<fs::path> found;
  auto add = [&](int dir, const fs::path& rel) {
    if (std::find(staged.begin(), staged.end(), rel) != staged.end()) return;
    if (std::find(found.begin(), found.end(), rel) != found.end()) return;
    auto st = lstat_at(dir, rel.filename().string());
    if (st && !S_ISDIR(st->st_mode)) found.push_back(rel);
  };
  for (const auto& name : names_in(target))
    if (is_checkpoint_file(name)) add(target, name);
  if (Fd templates{open_dir_at(target, kTemplateDir)})
    for (const auto& name : names_in(templates.get()))
      if (fs::path(name).extension() == ".jinja") add(templates.get(), fs::path(kTemplateDir) / name);
  for (const char* index_name : {"model.safetensors.index.json", "pytorch_model.bin.index.json"}) {
    if (!regular_at(target, index_name)) continue;
    try {
      py::object index = read_json_at(target, index_name);
      if (!PyDict_Check(index.ptr())) continue;
      py::object weight_map = index.attr("get")("weight_map");
      if (!PyDict_Check(weight_map.ptr())) continue;
      for (auto item : py::reinterpret_borrow<py::dict>(weight_map))
        if (PyUnicode_Check(item.second.ptr()) && is_plain_name(item.second.cast<std::string>()))
          add(target, item.second.cast<std::string>());
    } catch (py::error_already_set& e) {
      if (!error_matches(e, PyExc_Exception)) throw;  // not an index that can be read: it lists nothing
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- the move
// Whether the folder the run holds is still the one at the save_dir path: the same device and
// inode, not a link (lstat). Otherwise, where it is now, when /proc tells.
bool still_at_path(const HeldSaveDir& held, std::string& now) {
  struct stat there;
  auto own = stat_of(held.dir);
  if (own && ::lstat(held.target.c_str(), &there) == 0 && same_file(*own, there)) return true;
  char buf[4096];
  std::string proc = "/proc/self/fd/" + std::to_string(held.dir);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) now = std::string(buf, static_cast<size_t>(n));
  return false;
}

// Fails with QORException when the folder the run holds is no longer the one at the save_dir
// path; `cause`, when not None, is the error the save met meanwhile.
void raise_if_moved(const HeldSaveDir& held, py::handle cause) {
  std::string now;
  if (still_at_path(held, now)) return;
  std::string where = now.empty() || now.ends_with(" (deleted)") ? "" : " (the folder is now at '" + now + "')";
  py::str message("The quantized model was not saved: `save_dir` ('" + held.shown +
                  "') was moved, removed or replaced during the run: '" + held.target.string() +
                  "' is no longer the folder the run locked" + where +
                  ". Nothing was written there or into the folder; run again into the folder you mean.");
  if (cause.is_none()) raise_qor("QORException", message);
  raise_qor_from("QORException", message, cause);
}

struct Moved {
  bool touched = false;           // anything in save_dir was changed
  std::vector<fs::path> removed;  // files of an earlier save removed
};

// A test may set the module attribute `_move_step` to a callable: it is then called before each
// step of the move with the step ("remove" or "move") and the file, so that a test can stop the
// process at that step. Unset (as always outside the tests), the move runs no Python code, and an
// interrupt cannot stop it half-way.
void before_step(const char* step, const fs::path& rel) {
  PyObject* hook = PyObject_GetAttrString(module().ptr(), "_move_step");
  if (!hook) {
    PyErr_Clear();
    return;
  }
  py::object call = py::reinterpret_steal<py::object>(hook);
  if (!call.is_none()) call(step, rel.string());
}

// The folder `rel_dir` of save_dir, opened; its missing folders are made, and a symlink on the
// way is replaced by a real folder, never followed.
Fd real_dirs(const HeldSaveDir& held, const fs::path& rel_dir, Moved& moved) {
  Fd at(::openat(held.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) fail_with("opening", held.target, errno);
  fs::path seen = held.target;
  for (const auto& part : rel_dir) {
    std::string name = part.string();
    seen /= part;
    auto st = lstat_at(at.get(), name);
    if (st && S_ISLNK(st->st_mode)) {
      if (::unlinkat(at.get(), name.c_str(), 0) != 0) fail_with("removing the link", seen, errno);
      moved.touched = true;
      st.reset();
    }
    if (!st) {
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail_with("making the folder", seen, errno);
      moved.touched = true;
    }
    at = Fd(open_dir_at(at.get(), name));
    if (!at) fail_with("opening the folder", seen, errno);
  }
  return at;
}

void remove_at(const HeldSaveDir& held, const fs::path& rel) {
  Fd at = open_dirs_at(held.dir, rel.parent_path());
  if (at && ::unlinkat(at.get(), rel.filename().c_str(), 0) != 0 && errno != ENOENT)
    fail_with("removing", held.target / rel, errno);
}

// File-system calls through the held descriptors. The order keeps the folder loadable as one
// checkpoint at every step: an earlier config.json goes first (from then on until the new one
// is in, the folder holds no config.json, and a loader refuses it), then the files of an
// earlier save that this one does not write, then the new files, config.json last.
void move_into(const Staging& staging, const HeldSaveDir& held, const std::vector<fs::path>& files,
               const std::vector<fs::path>& earlier, Moved& moved) {
  if (auto st = lstat_at(held.dir, "config.json"); st && !S_ISDIR(st->st_mode)) {
    before_step("remove", "config.json");
    remove_at(held, "config.json");
    moved.touched = true;
  }
  size_t templates_removed = 0;
  for (const auto& rel : earlier) {
    before_step("remove", rel);
    remove_at(held, rel);
    moved.touched = true;
    moved.removed.push_back(rel);
    templates_removed += *rel.begin() == kTemplateDir;
  }
  // The folder of extra chat templates goes when the removal of an earlier save's templates
  // left it empty and this save writes none into it: a tokenizer save made it. Any other folder
  // stays, empty or not.
  bool writes_templates = std::any_of(files.begin(), files.end(), [](const fs::path& f) {
    return std::distance(f.begin(), f.end()) > 1 && *f.begin() == kTemplateDir;
  });
  if (templates_removed && !writes_templates)
    if (Fd templates{open_dir_at(held.dir, kTemplateDir)}; templates && names_in(templates.get()).empty())
      ::unlinkat(held.dir, kTemplateDir, AT_REMOVEDIR);
  for (const auto& rel : files) {
    before_step("move", rel);
    Fd from = open_dirs_at(staging.fd.get(), rel.parent_path());
    if (!from) fail_with("opening the staged folder", staging.path / rel.parent_path(), errno);
    Fd into = real_dirs(held, rel.parent_path(), moved);
    if (::renameat(from.get(), rel.filename().c_str(), into.get(), rel.filename().c_str()) != 0)
      fail_with("moving the checkpoint file into save_dir", held.target / rel, errno);
    moved.touched = true;
  }
}

void log_removed(const Moved& moved, const std::string& shown) {
  for (const auto& rel : moved.removed)
    get("logger").attr("info")("Removed '%s' from `save_dir` ('%s'): an earlier save wrote it, and this save does not.",
                               rel.string(), shown);
}

}  // namespace

fs::path save_target(py::handle save_dir) { return plain_path(fs::weakly_canonical(fs::absolute(path_of(save_dir)))); }

void remove_stale_staging(const HeldSaveDir& held, const fs::path& outer) {
  std::vector<std::pair<Fd, fs::path>> places;
  places.emplace_back(Fd(::openat(held.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), held.target);
  if (held.parent >= 0)
    places.emplace_back(Fd(::openat(held.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), held.target.parent_path());
  if (!outer.empty()) places.emplace_back(Fd(::open(outer.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), outer);
  fs::path target = plain_path(held.target);
  py::object logger = get("logger");
  for (const auto& [place, place_path] : places) {
    if (!place) continue;
    for (const auto& name : names_in(place.get())) {
      bool staging = name.starts_with(kStagingPrefix), probe = name.starts_with(kProbePrefix);
      if (!staging && !probe) continue;
      auto st = lstat_at(place.get(), name);
      if (!st || !(staging ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode))) continue;
      std::optional<WriterRecord> record;
      if (staging) {
        Fd folder(open_dir_at(place.get(), name));
        if (folder) record = parse_writer_record(read_small_at(folder.get(), kWriterRecord, 65536));
      } else {
        record = parse_writer_record(read_small_at(place.get(), name, 65536));
      }
      if (!record || plain_path(record->target) != target || !writer_gone(*record)) continue;
      if (!remove_tree_at(place.get(), name)) continue;
      if (staging)
        logger.attr("info")(
            "Removed '%s', the staging folder of an earlier run into `save_dir` ('%s') whose process (%d) ended before "
            "its save was done.",
            (place_path / name).string(), held.shown, record->pid);
      else
        logger.attr("info")(
            "Removed '%s', the write-check file of an earlier run into `save_dir` ('%s') whose process (%d) ended "
            "before it removed the file.",
            (place_path / name).string(), held.shown, record->pid);
    }
  }
}

bool renames_into(const fs::path& from, const fs::path& into, const fs::path& target) {
  Fd from_fd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd into_fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return from_fd && into_fd && renames_into_at(from_fd.get(), into_fd.get(), target);
}

std::string writer_record(const fs::path& target) { return writer_record_text(target); }

void save_checkpoint(py::handle model, py::handle tokenizer, const HeldSaveDir& held, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir) {
  const std::string& shown = held.shown;
  Staging staging;
  std::vector<fs::path> files, earlier;
  auto fail = [&](const std::string& what, py::handle cause) {
    staging.discard();
    raise_if_moved(held, cause);  // a save_dir removed with the staging folder inside it, say
    raise_qor_from("QORException", py::str(what + text_of_error(cause)), cause);
  };
  const std::string unchanged =
      "The quantized model could not be saved; `save_dir` ('" + shown + "') was left as it was: ";
  try {
    staging = make_staging(held);
    py::str staging_dir(staging.path);
    model.attr("save_pretrained")(py::arg("save_directory") = staging_dir, py::arg("max_shard_size") = max_shard_size);
    copy_remote_code(fs::path(staging.path), source, cache_dir);
    py::object tokenizer_files = tokenizer.attr("save_pretrained")(py::arg("save_directory") = staging_dir);
    confirm_saved(staging, shown, tokenizer_files);
    files = staged_files(staging);
    give_plain_modes(staging, files);
    check_targets(held, files);
    earlier = earlier_files(held.dir, files);
  } catch (py::error_already_set& e) {
    if (error_matches(e, PyExc_Exception) && !error_matches(e, get("QORException"))) fail(unchanged, e.value());
    staging.discard();
    throw;
  } catch (const std::exception& e) {
    fail(unchanged, python_error_of(e));
  }

  // The folder the run holds must still be the one the caller names: moved away, removed or
  // replaced (by another folder, or a link to one) meanwhile, it gets nothing, and nothing is
  // written at the path.
  try {
    raise_if_moved(held, py::none());
  } catch (...) {
    staging.discard();
    throw;
  }
  Moved moved;
  try {
    move_into(staging, held, files, earlier, moved);
  } catch (std::exception& e) {
    py::object cause;
    if (auto* pe = dynamic_cast<py::error_already_set*>(&e))
      cause = pe->value();
    else
      cause = python_error_of(e);
    staging.discard();
    if (!moved.touched)
      raise_qor_from("QORException", py::str(unchanged + "nothing was moved into it: " + text_of_error(cause)), cause);
    log_removed(moved, shown);
    raise_qor_from("QORException",
                   py::str("Moving the saved checkpoint into `save_dir` ('" + shown +
                           "') failed part-way; it may hold an incomplete checkpoint: " + text_of_error(cause)),
                   cause);
  }
  staging.discard();
  log_removed(moved, shown);
}

}  // namespace qor
