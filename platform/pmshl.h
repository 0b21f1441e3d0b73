// Shell services: the profile (INI) functions, starting programs as sessions, and the
// shell's proposal for the size and place of a new task window.
#pragma once

#include "platform/os2def.h"

// ---- Profile -----------------------------------------------------------------------
// Opens (creating it when missing) a profile file; 0 when it cannot be read or written,
// and WinGetLastError then tells why (PMERR_INI_...). Writes are kept in memory and reach
// the file, atomically, at PrfCloseProfile.
HINI PrfOpenProfile(HAB hab, PCSZ pszFileName);
#define PMERR_INI_ACCESS_DENIED 0x1650    // the file may not be read or written
#define PMERR_INI_FOLDER_DENIED 0x1651    // its folder may not be written (saves rename into it)
#define PMERR_INI_IS_DIRECTORY 0x1652     // the name is a directory
#define PMERR_INI_NOT_A_FILE 0x1653       // a FIFO, socket or device
#define PMERR_INI_DANGLING_LINK 0x1654    // a symbolic link to nothing
#define PMERR_INI_READ_ONLY_FS 0x1655     // the file system is mounted read-only
#define PMERR_INI_NO_FOLDER 0x1656        // the folder on the way does not exist
#define PMERR_INI_READ_ERROR 0x1657       // reading failed
// After PrfQueryProfileData, PrfQueryProfileString or PrfQueryProfileInt: the stored value
// is damaged (a bad hex digit, an odd number of them, a text without its closing quote) and
// only what could be read of it was returned.
#define PMERR_INI_DAMAGED_VALUE 0x1658
// Writes the changes (temporary file, fsync, rename) and closes; FALSE when the changes
// could not be written.
BOOL PrfCloseProfile(HINI hini);
// The stored text as an integer (leading blanks, sign and digits; 0 when it is no number,
// held at the ends of the LONG range); the default when the key is missing.
LONG PrfQueryProfileInt(HINI hini, PCSZ pszApp, PCSZ pszKey, LONG sDefault);
// Copies at most *pulBufferMax bytes of the value and sets *pulBufferMax to the number
// copied; FALSE and the buffer untouched when the key is missing.
BOOL PrfQueryProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pBuffer, PULONG pulBufferMax);
// Copies the value as a NUL-terminated text (at most cchBufferMax - 1 bytes), or the
// default when the key is missing; returns the length including the NUL.
ULONG PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer,
                            ULONG cchBufferMax);
// The size of the stored value in bytes (a text counts its NUL); FALSE when the key is missing.
BOOL PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen);
// A NULL text deletes the key.
BOOL PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData);
// A NULL buffer deletes the key.
BOOL PrfWriteProfileData(HINI hini, PCSZ pszApp, PCSZ pszKey, PVOID pData, ULONG cchDataLen);
// Claims a profile file for this process until PrfReleaseProfile or the end of the process
// (a lock on a file beside it, ".NAME.lock", that goes with the process, so a crash leaves
// no claim behind). FALSE when another process holds the claim; TRUE otherwise, also where
// no lock can be taken at all.
BOOL PrfClaimProfile(HAB hab, PCSZ pszFileName);
BOOL PrfReleaseProfile(HAB hab, PCSZ pszFileName);

// ---- Sessions ----------------------------------------------------------------------
#define PROG_DEFAULT 0
#define PROG_FULLSCREEN 1
#define PROG_WINDOWABLEVIO 2
#define PROG_PM 3
#define PROG_VDM 4
#define PROG_WINDOWEDVDM 7

#define SHE_VISIBLE 0x00
#define SHE_INVISIBLE 0x01

typedef ULONG PROGCATEGORY;

typedef struct _PROGTYPE {
  PROGCATEGORY progc;
  ULONG fbVisible;
} PROGTYPE, *PPROGTYPE;

typedef struct _PROGDETAILS {
  ULONG Length;
  PROGTYPE progt;
  PSZ pszTitle;
  PSZ pszExecutable;
  PSZ pszParameters;
  PSZ pszStartupDir;
  PSZ pszIcon;
  PSZ pszEnvironment;
  SWP swpInitial;
} PROGDETAILS, *PPROGDETAILS;

#define SAF_INSTALLEDCMDLINE 0x0001
#define SAF_STARTCHILDAPP 0x0002
#define SAF_MAXIMIZED 0x0004
#define SAF_MINIMIZED 0x0008
#define SAF_BACKGROUND 0x0010

// Starts the program of pDetails with the parameter string pszParams. Returns the
// application handle, or 0 when the start failed (WinGetLastError tells why:
// PMERR_DOS_ERROR when the program cannot be executed). With a notify window the end
// of the program posts WM_APPTERMINATENOTIFY (mp1 the handle, mp2 the exit code).
// pDetails->pszEnvironment, when not null, changes the environment the program gets from
// ours: a list of "NAME=VALUE" strings, each ended by a NUL, the list by one more; an
// entry without "=" removes NAME.
HAPP WinStartApp(HWND hwndNotify, PPROGDETAILS pDetails, PCSZ pszParams, PVOID Reserved, ULONG fbOptions);

// Called on the reaping thread for the end of every program that WinStartApp started,
// waited for or not, before WM_APPTERMINATENOTIFY is posted: its exit code, or the signal
// that ended it (lSignal not 0, lExitCode 0). lExitCode is -1 when the end was reaped
// elsewhere and its status is unknown. NULL stops the calls.
typedef VOID (*PFNAPPEND)(HAPP happ, LONG lExitCode, LONG lSignal);
VOID WinSetAppEndHook(PFNAPPEND pfnHook);

// The shell's proposal for a new task window (position and size in fl, x, y, cx, cy).
ULONG WinQueryTaskSizePos(HAB hab, ULONG ulReserved, PSWP pswp);
