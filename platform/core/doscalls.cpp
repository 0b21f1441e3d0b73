// Control program services over POSIX: the classification of Linux program files
// (ELF, scripts, DOS executables), path information, the local date and time, file copies
// and the limit of open files.
#include "platform/doscalls.h"

#include "platform/pmint.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

APIRET ErrorFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_FILE_NOT_FOUND;
  }
}

// An open program file: reads only the ranges asked for, and only inside the file.
class ProgramFile {
 public:
  explicit ProgramFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~ProgramFile() { close(fd_); }
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  uint64_t size() const { return size_; }
  bool Contains(uint64_t offset, uint64_t length) const {
    return length <= size_ && offset <= size_ - length;
  }
  bool Read(uint64_t offset, void* buffer, size_t length) const {
    if (!Contains(offset, length)) return false;
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// ---- ELF ---------------------------------------------------------------------------

const uint32_t kPtLoad = 1;
const uint32_t kPtDynamic = 2;
const int64_t kDtNull = 0;
const int64_t kDtNeeded = 1;
const int64_t kDtStrtab = 5;
const int64_t kDtStrsz = 10;

// Bounds on what a hostile file can make us read. Real programs stay far below them: a few
// dozen program headers, a few hundred dynamic entries, names of a few dozen bytes.
const uint32_t kMaxProgramHeaders = 4096;
const size_t kMaxProgramHeaderBytes = 64 * 1024;
const uint64_t kMaxDynamicEntries = 8192;
const size_t kMaxLibraryName = 256;
const size_t kMaxNeeded = 1024;
const uint64_t kMaxStringBytes = 1024 * 1024;

// Decodes the integers of an ELF file of either class and byte order from bytes in memory.
// The file is read in a few large pieces (headers, dynamic section, names), not an integer at
// a time: a start with many definitions classifies every program.
class ElfDecoder {
 public:
  ElfDecoder(bool is64, bool bigEndian) : is64_(is64), bigEndian_(bigEndian) {}

  bool is64() const { return is64_; }
  size_t wordSize() const { return is64_ ? 8 : 4; }
  uint64_t Uint(const unsigned char* bytes, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t shift = bigEndian_ ? (width - 1 - i) * 8 : i * 8;
      v |= static_cast<uint64_t>(bytes[i]) << shift;
    }
    return v;
  }
  // A word of the file's class: 4 bytes in 32-bit files, 8 in 64-bit ones.
  uint64_t Word(const unsigned char* bytes) const { return Uint(bytes, wordSize()); }

 private:
  bool is64_;
  bool bigEndian_;
};

struct Segment {
  uint32_t type;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
};

Segment DecodeSegment(const ElfDecoder& elf, const unsigned char* p) {
  Segment seg;
  seg.type = static_cast<uint32_t>(elf.Uint(p, 4));
  if (elf.is64()) {
    seg.offset = elf.Uint(p + 8, 8);
    seg.vaddr = elf.Uint(p + 16, 8);
    seg.filesz = elf.Uint(p + 32, 8);
  } else {
    seg.offset = elf.Uint(p + 4, 4);
    seg.vaddr = elf.Uint(p + 8, 4);
    seg.filesz = elf.Uint(p + 16, 4);
  }
  return seg;
}

bool IsGuiLibrary(const std::string& name) {
  static const char* const prefixes[] = {
      "libX11.", "libX11-xcb.", "libxcb.", "libxcb-", "libwayland-client.", "libgtk-", "libgtk.",
      "libgdk-", "libgdk.", "libSDL", "libQtGui.", "libQtWidgets.", "libfltk", "libwx_gtk",
      "libglfw.", "libtk8."};
  for (const char* prefix : prefixes)
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  // libQt5Gui, libQt6Widgets, ...
  if (name.size() > 6 && name.compare(0, 5, "libQt") == 0 && name[5] >= '0' && name[5] <= '9') {
    std::string rest = name.substr(6);
    return rest.compare(0, 4, "Gui.") == 0 || rest.compare(0, 8, "Widgets.") == 0;
  }
  return false;
}

// The library name at offset value of a string table of strsz bytes whose bytes
// [base, base + table.size()) are in table; false when it has no terminator within reach.
bool NameAt(const std::vector<unsigned char>& table, uint64_t base, uint64_t value, uint64_t strsz,
            std::string* name) {
  uint64_t cb = strsz - value < kMaxLibraryName ? strsz - value : kMaxLibraryName;
  if (value < base || value - base > table.size() || cb > table.size() - (value - base)) return false;
  const char* p = reinterpret_cast<const char*>(table.data() + (value - base));
  size_t len = strnlen(p, static_cast<size_t>(cb));
  if (len == cb) return false;  // no terminator within reach: not a name we know
  name->assign(p, len);
  return true;
}

// True when the dynamic section names a GUI library among the libraries it needs. A file
// whose tables do not make sense simply needs nothing we can tell. head holds the first cbHead
// bytes of the file.
bool ElfLinksGuiLibrary(const ProgramFile& file, const ElfDecoder& elf, const unsigned char* head,
                        size_t cbHead) {
  const bool is64 = elf.is64();
  if (cbHead < (is64 ? 58u : 46u)) return false;
  const uint64_t phoff = elf.Word(head + (is64 ? 32 : 28));
  const uint64_t phentsize = elf.Uint(head + (is64 ? 54 : 42), 2);
  const uint64_t phnum = elf.Uint(head + (is64 ? 56 : 44), 2);
  if (phnum > kMaxProgramHeaders || phentsize < (is64 ? 56u : 32u)) return false;
  if (phnum * phentsize > kMaxProgramHeaderBytes) return false;

  // The program headers in one read.
  std::vector<unsigned char> phdrs(static_cast<size_t>(phnum * phentsize));
  if (!file.Read(phoff, phdrs.data(), phdrs.size())) return false;
  std::vector<Segment> loads;
  Segment dynamic{};
  bool haveDynamic = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    Segment seg = DecodeSegment(elf, phdrs.data() + i * phentsize);
    if (seg.type == kPtLoad && loads.size() < 64) loads.push_back(seg);
    if (seg.type == kPtDynamic && !haveDynamic) {
      dynamic = seg;
      haveDynamic = true;
    }
  }
  if (!haveDynamic || !file.Contains(dynamic.offset, dynamic.filesz)) return false;

  // The dynamic section in one read; one walk collects the string table and the names needed.
  const uint64_t entrySize = 2 * elf.wordSize();
  uint64_t cEntries = dynamic.filesz / entrySize;
  if (cEntries > kMaxDynamicEntries) cEntries = kMaxDynamicEntries;
  std::vector<unsigned char> dyn(static_cast<size_t>(cEntries * entrySize));
  if (!file.Read(dynamic.offset, dyn.data(), dyn.size())) return false;
  uint64_t strtabAddr = 0, strsz = 0;
  bool haveStrtab = false;
  std::vector<uint64_t> needed;
  for (uint64_t i = 0; i < cEntries; ++i) {
    const unsigned char* at = dyn.data() + i * entrySize;
    int64_t tag = static_cast<int64_t>(elf.Word(at));
    uint64_t value = elf.Word(at + elf.wordSize());
    if (tag == kDtNull) break;
    if (tag == kDtStrtab) {
      strtabAddr = value;
      haveStrtab = true;
    }
    if (tag == kDtStrsz) strsz = value;
    if (tag == kDtNeeded && needed.size() < kMaxNeeded) needed.push_back(value);
  }
  if (!haveStrtab || needed.empty()) return false;

  // The string table is named by its address in memory; find where that lies in the file.
  uint64_t strtabOffset = 0;
  bool mapped = false;
  for (const Segment& seg : loads) {
    if (strtabAddr >= seg.vaddr && strtabAddr - seg.vaddr < seg.filesz) {
      strtabOffset = seg.offset + (strtabAddr - seg.vaddr);
      if (strsz == 0 || strsz > seg.filesz - (strtabAddr - seg.vaddr))
        strsz = seg.filesz - (strtabAddr - seg.vaddr);
      mapped = true;
      break;
    }
  }
  if (!mapped) return false;
  if (strtabOffset >= file.size()) return false;
  if (strsz > file.size() - strtabOffset) strsz = file.size() - strtabOffset;

  // The names in one read: from the first needed name to the end of the last one.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint64_t value : needed) {
    if (value >= strsz) continue;
    lo = value < lo ? value : lo;
    uint64_t end = strsz - value < kMaxLibraryName ? strsz : value + kMaxLibraryName;
    hi = end > hi ? end : hi;
  }
  if (lo >= hi) return false;
  std::vector<unsigned char> names;
  if (hi - lo <= kMaxStringBytes) {
    names.resize(static_cast<size_t>(hi - lo));
    if (!file.Read(strtabOffset + lo, names.data(), names.size())) return false;
  }
  for (uint64_t value : needed) {
    if (value >= strsz) continue;
    std::string name;
    if (names.empty()) {
      // Names scattered over a huge table (only a made-up file does that): one read each.
      std::vector<unsigned char> one(static_cast<size_t>(strsz - value < kMaxLibraryName ? strsz - value
                                                                                           : kMaxLibraryName));
      if (!file.Read(strtabOffset + value, one.data(), one.size()) || !NameAt(one, value, value, strsz, &name))
        continue;
    } else if (!NameAt(names, lo, value, strsz, &name)) {
      continue;
    }
    if (IsGuiLibrary(name)) return true;
  }
  return false;
}

// ---- Classification ----------------------------------------------------------------

enum class FileKind { Elf, ElfOther, Script, Dos, NewExe, Unknown };

FileKind ClassifyContents(const ProgramFile& file, const char* path, const unsigned char* head,
                          size_t cbHead) {
  if (cbHead >= 20 && memcmp(head, "\x7f" "ELF", 4) == 0) {
    // Only executables and position-independent executables (shared objects) run.
    bool bigEndian = head[5] == 2;
    uint64_t type = bigEndian ? (head[16] << 8 | head[17]) : (head[17] << 8 | head[16]);
    bool knownLayout = (head[4] == 1 || head[4] == 2) && (head[5] == 1 || head[5] == 2);
    return knownLayout && (type == 2 || type == 3) ? FileKind::Elf : FileKind::ElfOther;
  }
  if (cbHead >= 2 && head[0] == '#' && head[1] == '!') return FileKind::Script;
  if (cbHead >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) {
    if (cbHead < 0x40) return FileKind::Dos;
    uint32_t lfanew = head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 | static_cast<uint32_t>(head[0x3F]) << 24;
    char sig[2];
    if (lfanew >= 0x40 && file.Read(lfanew, sig, sizeof sig) &&
        (memcmp(sig, "NE", 2) == 0 || memcmp(sig, "LE", 2) == 0 || memcmp(sig, "LX", 2) == 0 ||
         memcmp(sig, "PE", 2) == 0))
      return FileKind::NewExe;
    return FileKind::Dos;
  }
  // A .com program has no header at all.
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const char* ext = strrchr(name, '.');
  if (ext && strcasecmp(ext, ".com") == 0) return FileKind::Dos;
  return FileKind::Unknown;
}

void PackDateTime(time_t t, FDATE* date, FTIME* tm) {
  struct tm local;
  date->value = 0;
  tm->value = 0;
  if (!localtime_r(&t, &local)) return;
  int year = local.tm_year + 1900 - 1980;
  if (year < 0) return;  // before the earliest date the format holds
  if (year > 127) year = 127;
  date->value = static_cast<USHORT>(local.tm_mday | (local.tm_mon + 1) << 5 | year << 9);
  tm->value = static_cast<USHORT>(local.tm_sec / 2 | local.tm_min << 5 | local.tm_hour << 11);
}

ULONG ClampToUlong(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

}  // namespace

APIRET DosQueryAppType(PCSZ pszName, PULONG pFlags) {
  if (!pszName || !pFlags || !*pszName) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(pszName, &st) != 0) return ErrorFromErrno(errno);
  // Directories, devices, FIFOs and sockets are no program files; never open them.
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;

  int fd = open(pszName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrorFromErrno(errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  ProgramFile file(fd, static_cast<uint64_t>(st.st_size));

  unsigned char head[64];
  size_t cbHead = file.size() < sizeof head ? static_cast<size_t>(file.size()) : sizeof head;
  if (!file.Read(0, head, cbHead)) return ERROR_ACCESS_DENIED;

  FileKind kind = ClassifyContents(file, pszName, head, cbHead);
  // DOS programs run in the emulator, which needs no execute permission.
  if (kind == FileKind::Dos) {
    *pFlags = FAPPTYP_DOS;
    return NO_ERROR;
  }
  if (access(pszName, X_OK) != 0) return ERROR_ACCESS_DENIED;
  switch (kind) {
    case FileKind::Elf: {
      ElfDecoder elf(head[4] == 2, head[5] == 2);
      *pFlags = ElfLinksGuiLibrary(file, elf, head, cbHead) ? FAPPTYP_WINDOWAPI : FAPPTYP_WINDOWCOMPAT;
      return NO_ERROR;
    }
    case FileKind::Script:
      *pFlags = FAPPTYP_WINDOWCOMPAT;
      return NO_ERROR;
    default:
      // Windows and OS/2 programs, object files and anything else the system cannot run.
      return ERROR_BAD_EXE_FORMAT;
  }
}

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf) {
  if (!pszPathName || !*pszPathName || !pInfoBuf) return ERROR_INVALID_PARAMETER;
  if (ulInfoLevel != FIL_STANDARD || cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(pszPathName, &st) != 0) return ErrorFromErrno(errno);

  FILESTATUS3 fs;
  memset(&fs, 0, sizeof fs);
  // Linux keeps no creation time in stat; the last write stands in for it.
  PackDateTime(st.st_mtime, &fs.fdateCreation, &fs.ftimeCreation);
  PackDateTime(st.st_atime, &fs.fdateLastAccess, &fs.ftimeLastAccess);
  PackDateTime(st.st_mtime, &fs.fdateLastWrite, &fs.ftimeLastWrite);
  fs.cbFile = S_ISDIR(st.st_mode) ? 0 : ClampToUlong(static_cast<uint64_t>(st.st_size));
  fs.cbFileAlloc = ClampToUlong(static_cast<uint64_t>(st.st_blocks) * 512);
  fs.attrFile = FILE_NORMAL;
  if (S_ISDIR(st.st_mode)) fs.attrFile |= FILE_DIRECTORY;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) fs.attrFile |= FILE_READONLY;
  memcpy(pInfoBuf, &fs, sizeof fs);
  return NO_ERROR;
}

APIRET DosGetDateTime(PDATETIME pdt) {
  if (!pdt) return ERROR_INVALID_PARAMETER;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  if (!localtime_r(&now.tv_sec, &local)) return ERROR_INVALID_PARAMETER;
  pdt->hours = static_cast<UCHAR>(local.tm_hour);
  pdt->minutes = static_cast<UCHAR>(local.tm_min);
  pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
  pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000);
  pdt->day = static_cast<UCHAR>(local.tm_mday);
  pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
  pdt->year = static_cast<USHORT>(local.tm_year + 1900);
  // Minutes to add to the local time to get UTC.
  pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
  pdt->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}

namespace {
std::atomic<long long> childFileLimit{-1};
}

long long pm::ChildFileLimit() { return childFileLimit.load(); }

APIRET DosRaiseMaxFH(PULONG pcMaxFH) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return ERROR_INVALID_PARAMETER;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = {lim.rlim_max, lim.rlim_max};
    // Only the first raise remembers the limit the programs we start are to get.
    long long before = -1;
    childFileLimit.compare_exchange_strong(before, static_cast<long long>(lim.rlim_cur));
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = lim.rlim_max;
  }
  if (pcMaxFH) *pcMaxFH = lim.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(lim.rlim_cur);
  return NO_ERROR;
}

VOID DosOpenStdHandles(VOID) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number: fd itself, since the ones below are open now.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

APIRET DosCopy(PCSZ pszOld, PCSZ pszNew, ULONG ulOptions) {
  if (!pszOld || !pszNew || !*pszOld || !*pszNew) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (!(ulOptions & DCPY_EXISTING) && lstat(pszNew, &st) == 0) return ERROR_ACCESS_DENIED;
  int in = open(pszOld, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return ErrorFromErrno(errno);
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return ERROR_ACCESS_DENIED;
  }
  std::string tmp = std::string(pszNew) + ".XXXXXX";
  int out = mkostemp(&tmp[0], O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    close(in);
    return ErrorFromErrno(err);
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  close(in);
  ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
  int err = errno;
  close(out);
  if (ok && rename(tmp.c_str(), pszNew) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return ErrorFromErrno(err);
  }
  return NO_ERROR;
}
