// Control program services over POSIX: the classification of Linux program files
// (ELF, scripts, DOS executables), path information and the local date and time.
#include "platform/doscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Turns the errno of a failed stat or open into a control program error. Anything not listed,
// ENOENT included, becomes ERROR_FILE_NOT_FOUND, so a caller cannot tell a missing file from a
// rarer failure.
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
  // Takes ownership of fd, which the destructor closes. The size is the one measured at opening
  // and is not refreshed later.
  explicit ProgramFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~ProgramFile() { close(fd_); }
  // A copy would close the same descriptor a second time.
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  uint64_t size() const { return size_; }
  bool Contains(uint64_t offset, uint64_t length) const {
    // Testing length first keeps size_ - length from wrapping, and no sum offset + length is
    // formed that could overflow. With a size of 100 and a length of 8, offset 92 passes and 93
    // fails.
    return length <= size_ && offset <= size_ - length;
  }
  // All or nothing: true means that the whole range was read. On failure the buffer may hold a
  // part of it, so callers must not use it. A length of 0 inside the file succeeds without a
  // system call.
  bool Read(uint64_t offset, void* buffer, size_t length) const {
    if (!Contains(offset, length)) return false;
    char* out = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file has become shorter since its size was taken; looping on would never
      // finish.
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

// Bounds on what a hostile file can make us read.
const uint32_t kMaxProgramHeaders = 4096;
const uint64_t kMaxDynamicEntries = 8192;
const size_t kMaxLibraryName = 256;

// Reads the integers of an ELF file of either class and byte order.
class ElfReader {
 public:
  ElfReader(const ProgramFile& file, bool is64, bool bigEndian)
      : file_(file), is64_(is64), bigEndian_(bigEndian) {}

  bool is64() const { return is64_; }
  // An unsigned integer of width bytes at offset.
  bool Uint(uint64_t offset, size_t width, uint64_t* value) const {
    unsigned char bytes[8];
    if (width > sizeof bytes || !file_.Read(offset, bytes, width)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      // The bytes 12 34 (hex) give 0x1234 in a big-endian file, with shifts 8 and 0, and 0x3412 in
      // a little-endian one, with shifts 0 and 8.
      size_t shift = bigEndian_ ? (width - 1 - i) * 8 : i * 8;
      v |= static_cast<uint64_t>(bytes[i]) << shift;
    }
    *value = v;
    return true;
  }
  // A word of the file's class: 4 bytes in 32-bit files, 8 in 64-bit ones.
  bool Word(uint64_t offset, uint64_t* value) const { return Uint(offset, is64_ ? 8 : 4, value); }
  size_t wordSize() const { return is64_ ? 8 : 4; }
  const ProgramFile& file() const { return file_; }

 private:
  const ProgramFile& file_;
  bool is64_;
  bool bigEndian_;
};

struct Segment {
  uint32_t type;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
};

// Reads the program header at file offset at. The two classes order the fields differently: 64-bit
// headers have the flags right after the type, which moves the file offset to byte 8 instead of 4.
// On false, *seg may be partly filled.
bool ReadSegment(const ElfReader& elf, uint64_t at, Segment* seg) {
  uint64_t type = 0;
  if (!elf.Uint(at, 4, &type)) return false;
  seg->type = static_cast<uint32_t>(type);
  if (elf.is64()) {
    return elf.Uint(at + 8, 8, &seg->offset) && elf.Uint(at + 16, 8, &seg->vaddr) &&
           elf.Uint(at + 32, 8, &seg->filesz);
  }
  return elf.Uint(at + 4, 4, &seg->offset) && elf.Uint(at + 8, 4, &seg->vaddr) &&
         elf.Uint(at + 16, 4, &seg->filesz);
}

// Matches by prefix, so that version suffixes do not matter. A final dot ends the library's name:
// "libX11." accepts libX11.so.6 but not libX11foo.so. Prefixes without one, such as "libSDL", also
// accept names that go on, like libSDL2-2.0.so.0.
bool IsGuiLibrary(const std::string& name) {
  static const char* const prefixes[] = {
      "libX11.", "libX11-xcb.", "libxcb.", "libxcb-", "libwayland-client.", "libgtk-", "libgtk.",
      "libgdk-", "libgdk.", "libSDL", "libQtGui.", "libQtWidgets.", "libfltk", "libwx_gtk",
      "libglfw.", "libtk8."};
  for (const char* prefix : prefixes)
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  // libQt5Gui, libQt6Widgets, ...
  if (name.size() > 6 && name.compare(0, 5, "libQt") == 0 && name[5] >= '0' && name[5] <= '9') {
    // For libQt5Gui.so.5 the rest is "Gui.so.5". The size test above makes both name[5] and this
    // substr valid.
    std::string rest = name.substr(6);
    return rest.compare(0, 4, "Gui.") == 0 || rest.compare(0, 8, "Widgets.") == 0;
  }
  return false;
}

// True when the dynamic section names a GUI library among the libraries it needs. A file
// whose tables do not make sense simply needs nothing we can tell.
bool ElfLinksGuiLibrary(const ElfReader& elf) {
  const bool is64 = elf.is64();
  uint64_t phoff = 0, phentsize = 0, phnum = 0;
  if (!elf.Word(is64 ? 32 : 28, &phoff) || !elf.Uint(is64 ? 54 : 42, 2, &phentsize) ||
      !elf.Uint(is64 ? 56 : 44, 2, &phnum))
    return false;
  // An entry may be larger than the fields read here, since phentsize is the stride of the loop,
  // but not smaller, or entries would overlap.
  if (phnum > kMaxProgramHeaders || phentsize < (is64 ? 56u : 32u)) return false;

  Segment loads[64];
  size_t cLoads = 0;
  Segment dynamic{};
  bool haveDynamic = false;
  for (uint64_t i = 0; i < phnum; ++i) {
    Segment seg;
    if (!ReadSegment(elf, phoff + i * phentsize, &seg)) return false;
    // Loadable segments past the 64th are dropped. If the string table lies in one of those, the
    // address is not found below and the answer is false.
    if (seg.type == kPtLoad && cLoads < sizeof loads / sizeof loads[0]) loads[cLoads++] = seg;
    if (seg.type == kPtDynamic && !haveDynamic) {
      dynamic = seg;
      haveDynamic = true;
    }
  }
  if (!haveDynamic || !elf.file().Contains(dynamic.offset, dynamic.filesz)) return false;

  // The string table is named by its address in memory; find where that lies in the file.
  const uint64_t entrySize = 2 * elf.wordSize();
  // An entry is a tag and a value, 16 bytes in 64-bit files and 8 in 32-bit ones; 500 bytes in a
  // 64-bit file make 31 entries and the remainder is ignored.
  uint64_t cEntries = dynamic.filesz / entrySize;
  if (cEntries > kMaxDynamicEntries) cEntries = kMaxDynamicEntries;
  uint64_t strtabAddr = 0, strsz = 0;
  bool haveStrtab = false;
  // The first pass only locates the string table. Needed libraries may be listed before it, so
  // their names have to wait for a second pass.
  for (uint64_t i = 0; i < cEntries; ++i) {
    uint64_t tag = 0, value = 0;
    uint64_t at = dynamic.offset + i * entrySize;
    if (!elf.Word(at, &tag) || !elf.Word(at + elf.wordSize(), &value)) return false;
    if (static_cast<int64_t>(tag) == kDtNull) break;
    if (static_cast<int64_t>(tag) == kDtStrtab) {
      strtabAddr = value;
      haveStrtab = true;
    }
    if (static_cast<int64_t>(tag) == kDtStrsz) strsz = value;
  }
  if (!haveStrtab) return false;
  uint64_t strtabOffset = 0;
  bool mapped = false;
  for (size_t k = 0; k < cLoads && !mapped; ++k) {
    const Segment& seg = loads[k];
    // Compares with filesz because only that part of a segment has bytes in the file.
    if (strtabAddr >= seg.vaddr && strtabAddr - seg.vaddr < seg.filesz) {
      // With a segment at address 0x1000 and file offset 0x400, a table at address 0x1230 lies at
      // file offset 0x630.
      strtabOffset = seg.offset + (strtabAddr - seg.vaddr);
      // A missing or too large table size is cut to what remains of the segment.
      if (strsz == 0 || strsz > seg.filesz - (strtabAddr - seg.vaddr))
        strsz = seg.filesz - (strtabAddr - seg.vaddr);
      mapped = true;
    }
  }
  if (!mapped) return false;
  // This must come before the next line, whose subtraction would wrap for an offset past the end.
  if (strtabOffset >= elf.file().size()) return false;
  if (strsz > elf.file().size() - strtabOffset) strsz = elf.file().size() - strtabOffset;

  for (uint64_t i = 0; i < cEntries; ++i) {
    uint64_t tag = 0, value = 0;
    uint64_t at = dynamic.offset + i * entrySize;
    if (!elf.Word(at, &tag) || !elf.Word(at + elf.wordSize(), &value)) return false;
    if (static_cast<int64_t>(tag) == kDtNull) break;
    // The value is an offset into the string table; skipping those outside it keeps strsz - value
    // below from wrapping.
    if (static_cast<int64_t>(tag) != kDtNeeded || value >= strsz) continue;
    char name[kMaxLibraryName];
    uint64_t cb = strsz - value < sizeof name ? strsz - value : sizeof name;
    if (!elf.file().Read(strtabOffset + value, name, static_cast<size_t>(cb))) continue;
    size_t len = strnlen(name, static_cast<size_t>(cb));
    if (len == cb) continue;  // no terminator within reach: not a name we know
    if (IsGuiLibrary(std::string(name, len))) return true;
  }
  return false;
}

// ---- Classification ----------------------------------------------------------------

enum class FileKind { Elf, ElfOther, Script, Dos, NewExe, Unknown };

// Judges by content first and by name last, so an ELF file called x.com is still ELF. Only the
// first cbHead bytes of head are filled, so each test checks cbHead before it looks.
FileKind ClassifyContents(const ProgramFile& file, const char* path, const unsigned char* head,
                          size_t cbHead) {
  if (cbHead >= 20 && memcmp(head, "\x7f" "ELF", 4) == 0) {
    // Only executables and position-independent executables (shared objects) run.
    bool bigEndian = head[5] == 2;
    // The type is the two bytes at offset 16, in the file's own byte order: 02 00 in a
    // little-endian file gives 2, an executable. Relocatable objects have type 1 and end up as
    // ElfOther.
    uint64_t type = bigEndian ? (head[16] << 8 | head[17]) : (head[17] << 8 | head[16]);
    bool knownLayout = (head[4] == 1 || head[4] == 2) && (head[5] == 1 || head[5] == 2);
    return knownLayout && (type == 2 || type == 3) ? FileKind::Elf : FileKind::ElfOther;
  }
  if (cbHead >= 2 && head[0] == '#' && head[1] == '!') return FileKind::Script;
  if (cbHead >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) {
    // Too short to hold the four-byte offset of a newer header at 0x3C.
    if (cbHead < 0x40) return FileKind::Dos;
    // The top byte is widened to unsigned before the shift, as shifting it by 24 as an int could
    // reach the sign bit.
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
  // Looks for the extension in the last path component only, so a folder named a.com does not make
  // its files DOS programs.
  name = name ? name + 1 : path;
  const char* ext = strrchr(name, '.');
  if (ext && strcasecmp(ext, ".com") == 0) return FileKind::Dos;
  return FileKind::Unknown;
}

// Packs local time into the bit fields of FDATE and FTIME. 2024-03-15 14:30:20 gives 15 | 3 << 5 |
// 44 << 9 = 22639 and 10 | 30 << 5 | 14 << 11 = 29642. Both are zeroed first, so an early return
// leaves zeros.
void PackDateTime(time_t t, FDATE* date, FTIME* tm) {
  struct tm local;
  date->value = 0;
  tm->value = 0;
  if (!localtime_r(&t, &local)) return;
  int year = local.tm_year + 1900 - 1980;
  if (year < 0) return;  // before the earliest date the format holds
  // Seven bits hold the year, up to 2107. Later years are held there while month, day and time
  // stay as they are.
  if (year > 127) year = 127;
  date->value = static_cast<USHORT>(local.tm_mday | (local.tm_mon + 1) << 5 | year << 9);
  tm->value = static_cast<USHORT>(local.tm_sec / 2 | local.tm_min << 5 | local.tm_hour << 11);
}

// Saturates, because a plain cast would report a file of exactly 4 GiB as empty.
ULONG ClampToUlong(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

}  // namespace

// Writes *pFlags only together with NO_ERROR.
APIRET DosQueryAppType(PCSZ pszName, PULONG pFlags) {
  if (!pszName || !pFlags || !*pszName) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(pszName, &st) != 0) return ErrorFromErrno(errno);
  // Directories, devices, FIFOs and sockets are no program files; never open them.
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;

  // The path may name something else by now than it did at stat: O_NONBLOCK keeps a FIFO from
  // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = open(pszName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrorFromErrno(errno);
  // Asks the descriptor, so that type and size belong to the file really opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  // From here on the object closes fd on every return.
  ProgramFile file(fd, static_cast<uint64_t>(st.st_size));

  unsigned char head[64];
  // An empty file gives 0 here; the read then succeeds and only the file's name can still classify
  // it.
  size_t cbHead = file.size() < sizeof head ? static_cast<size_t>(file.size()) : sizeof head;
  if (!file.Read(0, head, cbHead)) return ERROR_ACCESS_DENIED;

  FileKind kind = ClassifyContents(file, pszName, head, cbHead);
  // DOS programs run in the emulator, which needs no execute permission.
  if (kind == FileKind::Dos) {
    *pFlags = FAPPTYP_DOS;
    return NO_ERROR;
  }
  // Comes before the switch, so a file without execute permission reports access denied even when
  // its format would be refused as well.
  if (access(pszName, X_OK) != 0) return ERROR_ACCESS_DENIED;
  switch (kind) {
    case FileKind::Elf: {
      // Both bytes are known to be 1 or 2, since the kind Elf is given only for such files.
      ElfReader elf(file, head[4] == 2, head[5] == 2);
      *pFlags = ElfLinksGuiLibrary(elf) ? FAPPTYP_WINDOWAPI : FAPPTYP_WINDOWCOMPAT;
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
  // Clears padding too, as the whole structure is copied to the caller.
  memset(&fs, 0, sizeof fs);
  // Linux keeps no creation time in stat; the last write stands in for it.
  PackDateTime(st.st_mtime, &fs.fdateCreation, &fs.ftimeCreation);
  PackDateTime(st.st_atime, &fs.fdateLastAccess, &fs.ftimeLastAccess);
  PackDateTime(st.st_mtime, &fs.fdateLastWrite, &fs.ftimeLastWrite);
  fs.cbFile = S_ISDIR(st.st_mode) ? 0 : ClampToUlong(static_cast<uint64_t>(st.st_size));
  // st_blocks counts units of 512 bytes whatever the file system's block size; a sparse file can
  // show less here than in cbFile.
  fs.cbFileAlloc = ClampToUlong(static_cast<uint64_t>(st.st_blocks) * 512);
  fs.attrFile = FILE_NORMAL;
  if (S_ISDIR(st.st_mode)) fs.attrFile |= FILE_DIRECTORY;
  // Read-only means that no one has a write bit, not that this process may not write.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) fs.attrFile |= FILE_READONLY;
  memcpy(pInfoBuf, &fs, sizeof fs);
  return NO_ERROR;
}

APIRET DosGetDateTime(PDATETIME pdt) {
  if (!pdt) return ERROR_INVALID_PARAMETER;
  struct timespec now;
  // One reading serves both the seconds and the hundredths, so they cannot come from different
  // moments.
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  if (!localtime_r(&now.tv_sec, &local)) return ERROR_INVALID_PARAMETER;
  pdt->hours = static_cast<UCHAR>(local.tm_hour);
  pdt->minutes = static_cast<UCHAR>(local.tm_min);
  // tm_sec can be 60 in a leap second.
  pdt->seconds = static_cast<UCHAR>(local.tm_sec > 59 ? 59 : local.tm_sec);
  // Cuts off without rounding: 987654321 ns gives 98, so the result stays within 0 to 99.
  pdt->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000);
  pdt->day = static_cast<UCHAR>(local.tm_mday);
  pdt->month = static_cast<UCHAR>(local.tm_mon + 1);
  pdt->year = static_cast<USHORT>(local.tm_year + 1900);
  // Minutes to add to the local time to get UTC.
  pdt->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
  // Counts from 0 for Sunday.
  pdt->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}
