// Control program services provided by the platform: program file classification,
// path information, the date and time, file copies and the limit of open files.
#pragma once

#include "platform/os2def.h"

#define FAPPTYP_NOTSPEC 0x0000
#define FAPPTYP_NOTWINDOWCOMPAT 0x0001
#define FAPPTYP_WINDOWCOMPAT 0x0002
#define FAPPTYP_WINDOWAPI 0x0003
#define FAPPTYP_BOUND 0x0008
#define FAPPTYP_DLL 0x0010
#define FAPPTYP_DOS 0x0020
#define FAPPTYP_PHYSDRV 0x0040
#define FAPPTYP_VIRTDRV 0x0080
#define FAPPTYP_PROTDLL 0x0100
#define FAPPTYP_WINDOWSREAL 0x0200
#define FAPPTYP_WINDOWSPROT 0x0400
#define FAPPTYP_32BIT 0x4000
#define FAPPTYP_EXETYPE 0x0003

#define FIL_STANDARD 1

#define FILE_NORMAL 0x0000
#define FILE_READONLY 0x0001
#define FILE_HIDDEN 0x0002
#define FILE_SYSTEM 0x0004
#define FILE_DIRECTORY 0x0010
#define FILE_ARCHIVED 0x0020

typedef struct _FDATE {
  USHORT value;  // day 0-4, month 5-8, year since 1980 9-15
} FDATE;
typedef struct _FTIME {
  USHORT value;  // two seconds 0-4, minutes 5-10, hours 11-15
} FTIME;

typedef struct _FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
} FILESTATUS3, *PFILESTATUS3;

// Classifies a program file (see the layer's table of ELF, script and DOS files):
// NO_ERROR with *pFlags set, or an error for a missing, non-regular or non-executable file.
APIRET DosQueryAppType(PCSZ pszName, PULONG pFlags);
// Level FIL_STANDARD fills a FILESTATUS3; NO_ERROR for any existing path, directories too.
APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
#define DCPY_EXISTING 0x0001  // DosCopy may replace an existing target

// Copies a regular file, with its mode, to a new file that takes the target's name only
// when complete (a temporary file beside it, renamed); ERROR_ACCESS_DENIED when the
// target exists and DCPY_EXISTING is not given.
APIRET DosCopy(PCSZ pszOld, PCSZ pszNew, ULONG ulOptions);
// Raises the limit of open files of the process to the most it may have (the soft limit
// to the hard one); programs started later still get the limit the process had before.
// *pcMaxFH receives the limit now in force.
APIRET DosRaiseMaxFH(PULONG pcMaxFH);
// Opens /dev/null on each of the standard input, output and error that is closed, so that no
// file opened later takes their numbers (and gets the output of the programs started).
// Called first thing in main.
VOID DosOpenStdHandles(VOID);
// The local date and time.
APIRET DosGetDateTime(PDATETIME pdt);
