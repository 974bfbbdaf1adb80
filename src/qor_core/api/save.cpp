// The staged save of a quantized checkpoint. Everything is first written into a hidden staging
// folder from which a rename reaches save_dir, and checked there; only a complete checkpoint is
// moved into save_dir, each file by rename, so a symlink or hard link found in save_dir is
// replaced and the file it points to is never written. One run at a time writes a save_dir.
#include "api/save.h"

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
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".qor-save-";
// The record of the process writing a staging folder, kept inside it.
constexpr const char* kWriterRecord = ".qor-writer";
constexpr const char* kTemplateDir = "additional_chat_templates";

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }

fs::path path_of(py::handle p) {
  return fs::path(py::module_::import("os").attr("fspath")(p).cast<std::string>());
}

// The folder beside `target` that staging folders are made in: its parent, or the nearest
// existing ancestor while the parent does not exist.
fs::path folder_beside(const fs::path& target) {
  fs::path base = target.parent_path();
  while (!fs::exists(base) && base.has_relative_path()) base = base.parent_path();
  return base;
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// The text of a small file that is no symlink, or nothing when it cannot be read.
std::optional<std::string> read_small(const fs::path& file, size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  while (ok && text.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || text.size() > limit) return std::nullopt;
  return text;
}

void discard(const fs::path& dir) {
  std::error_code ignored;
  if (!dir.empty()) fs::remove_all(dir, ignored);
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

struct WriterRecord {
  long pid = 0;
  std::string start;  // empty: not known
  std::string boot;   // empty: not known
  std::string target;
};

void write_writer_record(const fs::path& staging, const fs::path& target) {
  auto own = process_stat(static_cast<long>(::getpid()));
  std::string boot = boot_id();
  std::ofstream out(staging / kWriterRecord, std::ios::binary | std::ios::trunc);
  out << "qor-save-writer\npid " << ::getpid() << "\nstart " << (own ? own->second : "-") << "\nboot "
      << (boot.empty() ? "-" : boot) << "\ntarget " << target.string();
  out.close();
  if (!out) throw fs::filesystem_error("writing the staging folder's record", staging / kWriterRecord,
                                       std::make_error_code(std::errc::io_error));
}

std::optional<WriterRecord> read_writer_record(const fs::path& staging) {
  auto text = read_small(staging / kWriterRecord, 65536);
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

// Whether the process that wrote a staging folder has ended: no process runs with its pid and
// start time (in this boot).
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

// ---------------------------------------------------------------- staging folder
// A fresh hidden folder beside save_dir (in its nearest existing ancestor while save_dir does
// not exist yet), holding the record of the process writing it. Renames work within one mount
// only: when that folder cannot be made or a file made there cannot be renamed into an
// existing save_dir (another file system, a bind mount), the folder is made inside save_dir.
fs::path make_staging(const fs::path& target) {
  py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
  auto make_in = [&](const fs::path& dir) {
    return fs::path(mkdtemp(py::arg("prefix") = std::string(kStagingPrefix), py::arg("dir") = dir.string())
                        .cast<std::string>());
  };
  bool target_exists = fs::is_directory(target);
  fs::path staging;
  try {
    staging = make_in(folder_beside(target));
  } catch (py::error_already_set& e) {
    if (!target_exists || !error_matches(e, PyExc_OSError)) throw;
  }
  try {
    if (!staging.empty() && target_exists && !qor::renames_into(staging, target)) {
      discard(staging);
      staging.clear();
    }
    if (staging.empty()) staging = make_in(target);
    write_writer_record(staging, target);
  } catch (...) {
    discard(staging);
    throw;
  }
  return staging;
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
void confirm_saved(const fs::path& dir, const std::string& shown, py::handle tokenizer_files) {
  auto fail = [&](const std::string& what) {
    raise_qor("QORException",
              py::str("The quantized model was not saved: " + what + " is missing in `save_dir` ('" + shown + "')."));
  };
  if (!fs::is_regular_file(dir / "config.json")) fail("config.json");
  if (!read_json(dir / "config.json").contains("quantization_config")) fail("`quantization_config` of config.json");

  bool indexed = false;
  for (const char* index_name : {"model.safetensors.index.json", "pytorch_model.bin.index.json"}) {
    fs::path index = dir / index_name;
    if (!fs::is_regular_file(index)) continue;
    py::object weight_map = read_json(index).attr("get")("weight_map", py::dict());
    for (auto item : py::reinterpret_borrow<py::dict>(weight_map)) {
      std::string shard = str_of(item.second);
      if (!fs::is_regular_file(dir / shard)) fail("the weight file " + shard);
    }
    indexed = true;
    break;
  }
  if (!indexed && !fs::is_regular_file(dir / "model.safetensors") && !fs::is_regular_file(dir / "pytorch_model.bin"))
    fail("the weight file model.safetensors");

  // The files the tokenizer reports as saved; added_tokens.json is reported even when there was
  // nothing to write into it.
  bool tokenizer_config = false;
  for (auto item : tokenizer_files) {
    fs::path file(str_of(item));
    if (file.filename() == "added_tokens.json") continue;
    if (!fs::is_regular_file(file)) fail("the tokenizer file " + file.lexically_relative(dir).string());
    tokenizer_config |= file.filename() == "tokenizer_config.json";
  }
  if (!tokenizer_config) fail("the tokenizer file tokenizer_config.json");
}

// The staged files, relative to the staging folder, config.json last: it is what tells a reader
// that the folder holds a quantized checkpoint.
std::vector<fs::path> staged_files(const fs::path& staging) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(staging))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(staging));
  std::erase(files, fs::path(kWriterRecord));
  std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return f != "config.json"; });
  return files;
}

// Refuses, before anything is moved, a save_dir entry that a rename cannot replace.
void check_targets(const fs::path& target, const std::vector<fs::path>& files, const std::string& shown) {
  for (const auto& rel : files) {
    fs::path at = target;
    for (const auto& part : rel) {
      at /= part;
      auto st = fs::symlink_status(at);
      bool last = at == target / rel;
      if (!fs::exists(st) || fs::is_symlink(st)) break;
      if (last ? fs::is_directory(st) : !fs::is_directory(st))
        raise_qor("QORException", py::str("The quantized model was not saved: '" + at.string() + "' in `save_dir` ('" +
                                          shown + "') is in the way of the checkpoint file " + rel.string() + "."));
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
// Folders are never among them; a symlink is (the link itself is removed).
std::vector<fs::path> earlier_files(const fs::path& target, const std::vector<fs::path>& staged) {
  std::vector<fs::path> found;
  if (!fs::is_directory(target)) return found;
  auto add = [&](const fs::path& rel) {
    if (std::find(staged.begin(), staged.end(), rel) != staged.end()) return;
    if (std::find(found.begin(), found.end(), rel) != found.end()) return;
    std::error_code ec;
    auto st = fs::symlink_status(target / rel, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) found.push_back(rel);
  };
  for (const auto& entry : fs::directory_iterator(target))
    if (is_checkpoint_file(entry.path().filename().string())) add(entry.path().filename());
  fs::path templates = target / kTemplateDir;
  if (fs::is_directory(fs::symlink_status(templates)))
    for (const auto& entry : fs::directory_iterator(templates))
      if (entry.path().extension() == ".jinja") add(fs::path(kTemplateDir) / entry.path().filename());
  for (const char* index_name : {"model.safetensors.index.json", "pytorch_model.bin.index.json"}) {
    if (!fs::is_regular_file(target / index_name)) continue;
    try {
      py::object weight_map = read_json(target / index_name).attr("get")("weight_map");
      if (!PyDict_Check(weight_map.ptr())) continue;
      for (auto item : py::reinterpret_borrow<py::dict>(weight_map))
        if (PyUnicode_Check(item.second.ptr()) && is_plain_name(item.second.cast<std::string>()))
          add(item.second.cast<std::string>());
    } catch (py::error_already_set& e) {
      if (!error_matches(e, PyExc_Exception)) throw;  // not an index that can be read: it lists nothing
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// ---------------------------------------------------------------- the move
struct Moved {
  std::vector<fs::path> made;     // folders made for save_dir, innermost first
  bool touched = false;           // anything in save_dir was changed
  std::vector<fs::path> removed;  // files of an earlier save removed
};

// A folder of save_dir that is a symlink is replaced by a real one, never written through.
void make_real_dirs(const fs::path& target, const fs::path& rel_dir, Moved& moved) {
  fs::path at = target;
  for (const auto& part : rel_dir) {
    at /= part;
    auto st = fs::symlink_status(at);
    if (fs::is_symlink(st)) {
      fs::remove(at);
      moved.touched = true;
    }
    if (!fs::is_directory(fs::symlink_status(at))) {
      fs::create_directory(at);
      moved.touched = true;
    }
  }
}

void remove_earlier(const fs::path& target, const std::vector<fs::path>& earlier, Moved& moved) {
  for (const auto& rel : earlier) {
    moved.touched = true;
    fs::remove(target / rel);
    moved.removed.push_back(rel);
  }
  std::error_code ec;
  fs::path templates = target / kTemplateDir;
  if (fs::is_directory(fs::symlink_status(templates, ec)) && fs::is_empty(templates, ec)) fs::remove(templates, ec);
}

// Pure file-system calls, no Python code: an interrupt cannot stop it half-way. The files of an
// earlier save go just before config.json, which comes last.
void move_into(const fs::path& staging, const fs::path& target, const std::vector<fs::path>& files,
               const std::vector<fs::path>& earlier, Moved& moved) {
  for (fs::path at = target; !fs::exists(fs::symlink_status(at)); at = at.parent_path()) moved.made.push_back(at);
  for (auto it = moved.made.rbegin(); it != moved.made.rend(); ++it) fs::create_directory(*it);
  bool removed = false;
  for (const auto& rel : files) {
    if (rel == "config.json") {
      remove_earlier(target, earlier, moved);
      removed = true;
    }
    make_real_dirs(target, rel.parent_path(), moved);
    fs::rename(staging / rel, target / rel);
    moved.touched = true;
  }
  if (!removed) remove_earlier(target, earlier, moved);
}

void log_removed(const Moved& moved, const std::string& shown) {
  for (const auto& rel : moved.removed)
    get("logger").attr("info")("Removed '%s' from `save_dir` ('%s'): an earlier save wrote it, and this save does not.",
                               rel.string(), shown);
}

}  // namespace

fs::path save_target(py::handle save_dir) { return fs::weakly_canonical(fs::absolute(path_of(save_dir))); }

void remove_stale_staging(const fs::path& target, const std::string& shown) {
  std::vector<fs::path> places{folder_beside(target)};
  if (fs::is_directory(target)) places.push_back(target);
  std::vector<std::pair<fs::path, long>> stale;
  for (const auto& place : places) {
    std::error_code ec;
    for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
      std::error_code st;
      if (!fs::is_directory(it->symlink_status(st))) continue;
      auto record = read_writer_record(it->path());
      if (record && fs::path(record->target) == target && writer_gone(*record)) stale.emplace_back(it->path(), record->pid);
    }
  }
  for (const auto& [folder, pid] : stale) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec)
      get("logger").attr("info")(
          "Removed '%s', the staging folder of an earlier run into `save_dir` ('%s') whose process (%d) ended before "
          "its save was done.",
          folder.string(), shown, pid);
  }
}

bool renames_into(const fs::path& from, const fs::path& into) {
  std::string name = (from / ".qor-write-check-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  fs::path made(name);
  fs::path there = into / made.filename();
  bool moved = !fs::exists(fs::symlink_status(there)) && ::rename(made.c_str(), there.c_str()) == 0;
  ::unlink(moved ? there.c_str() : made.c_str());
  return moved;
}

void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir) {
  std::string shown = str_of(save_dir);
  fs::path target, staging;
  std::vector<fs::path> files, earlier;
  auto fail = [&](const std::string& what, py::handle cause) {
    discard(staging);
    raise_qor_from("QORException", py::str(what + text_of_error(cause)), cause);
  };
  const std::string unchanged =
      "The quantized model could not be saved; `save_dir` ('" + shown + "') was left as it was: ";
  try {
    target = save_target(save_dir);
    if (fs::exists(target) && !fs::is_directory(target))
      raise_qor("QORException", py::str("The quantized model was not saved: `save_dir` ('" + shown +
                                        "') exists and is not a directory."));
    staging = make_staging(target);
    py::str staging_dir(staging.string());
    model.attr("save_pretrained")(py::arg("save_directory") = staging_dir, py::arg("max_shard_size") = max_shard_size);
    copy_remote_code(staging, source, cache_dir);
    py::object tokenizer_files = tokenizer.attr("save_pretrained")(py::arg("save_directory") = staging_dir);
    confirm_saved(staging, shown, tokenizer_files);
    files = staged_files(staging);
    check_targets(target, files, shown);
    earlier = earlier_files(target, files);
  } catch (py::error_already_set& e) {
    if (error_matches(e, PyExc_Exception) && !error_matches(e, get("QORException"))) fail(unchanged, e.value());
    discard(staging);
    throw;
  } catch (const std::exception& e) {
    fail(unchanged, python_error_of(e));
  }

  Moved moved;
  try {
    move_into(staging, target, files, earlier, moved);
  } catch (const std::exception& e) {
    py::object cause = python_error_of(e);
    discard(staging);
    if (!moved.touched) {
      for (const auto& dir : moved.made) ::rmdir(dir.c_str());
      raise_qor_from("QORException", py::str(unchanged + "nothing was moved into it: " + text_of_error(cause)), cause);
    }
    log_removed(moved, shown);
    raise_qor_from("QORException",
                   py::str("Moving the saved checkpoint into `save_dir` ('" + shown +
                           "') failed part-way; it may hold an incomplete checkpoint: " + text_of_error(cause)),
                   cause);
  }
  discard(staging);
  log_removed(moved, shown);
}

}  // namespace qor
