// The definition list: the container of the main dialog, one row per definition in table
// order, seven columns.
#pragma once

#include "platform/os2.h"

// A row: the container's header, then the definition's index and what the columns show.
// The two paths point into the expanded record; the other texts are constants.
typedef struct _SEMRECORD {
  RECORDCORE core;
  ULONG ulSemIndex;
  PSZ pszSemFile;
  PSZ pszProgram;
  ULONG ulActivations;
  CTIME ctimeLast;
  PSZ pszAutoDelete;
  PSZ pszProgType;
  PSZ pszTask;
  char szToolTip[640];  // last start, last file, last end and run time; core.pszText points here
} SEMRECORD, *PSEMRECORD;

void InitContainer(HWND hwndDlg);
void FillContainer(HWND hwndDlg);
void FillSemRecord(PSEMRECORD pRecord, ULONG i);
void UpdateContainerRecord(HWND hwndDlg, ULONG i);
void RemoveContainerRecord(PSEMRECORD pRecord);
// The selected row of the main dialog's list, or NULL.
PSEMRECORD QuerySelectedSemRecord(void);
