// The definition list: columns, rows filled from the definition tables, refreshed one at a
// time, and the selected row.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/globals.h"
#include "ui/semlist.h"
#include "watch/runs.h"

// Both the length of aColumns and the number of column descriptors that InitContainer allocates
// and inserts, so a new column needs a new table entry and a higher count together.
#define SEMLIST_COLUMNS 7
// Cells are read-only because their texts point at constants and into the expanded definitions,
// which in-place editing must not touch.
#define CELL_ATTRS (CFA_LEFT | CFA_VCENTER | CFA_SEPARATOR | CFA_HORZSEPARATOR | CFA_FIREADONLY)
#define TITLE_ATTRS (CFA_STRING | CFA_LEFT | CFA_VCENTER | CFA_FITITLEREADONLY)

// Offsets count from the start of SEMRECORD, header included, and flType must fit the field there:
// CFA_STRING reads a PSZ, CFA_ULONG a number, CFA_TIME a CTIME.
static const struct {
  const char* pszTitle;
  ULONG flType;
  ULONG offStruct;
} aColumns[SEMLIST_COLUMNS] = {
    {"Semaphore", CFA_STRING, offsetof(SEMRECORD, pszSemFile)},
    {"Programm", CFA_STRING, offsetof(SEMRECORD, pszProgram)},
    {"#aktiv", CFA_ULONG, offsetof(SEMRECORD, ulActivations)},
    {"zuletzt", CFA_TIME, offsetof(SEMRECORD, ctimeLast)},
    {"löschen", CFA_STRING, offsetof(SEMRECORD, pszAutoDelete)},
    {"Prog.typ", CFA_STRING, offsetof(SEMRECORD, pszProgType)},
    {"Task", CFA_STRING, offsetof(SEMRECORD, pszTask)},
};

// Sets the view, then the columns, then the rows. A second call on the same container would insert
// the columns again; FillContainer alone renews the rows.
void InitContainer(HWND hwndDlg) {
  HWND hwndCnr = WinWindowFromID(hwndDlg, IDC_SEMLIST);
  CNRINFO cnri;
  FIELDINFOINSERT fii;
  PFIELDINFO pfiFirst, pfi;
  int i;

  if (!hwndCnr) return;
  memset(&cnri, 0, sizeof cnri);
  cnri.cb = sizeof cnri;
  cnri.flWindowAttr = CV_DETAIL | CA_DETAILSVIEWTITLES;
  // CMA_FLWINDOWATTR makes the container take only the view flags, so the zeroed rest of cnri
  // changes nothing.
  WinSendMsg(hwndCnr, CM_SETCNRINFO, MPFROMP(&cnri), MPFROMLONG(CMA_FLWINDOWATTR));

  pfiFirst = (PFIELDINFO)PVOIDFROMMR(WinSendMsg(hwndCnr, CM_ALLOCDETAILFIELDINFO, MPFROMLONG(SEMLIST_COLUMNS), 0));
  for (pfi = pfiFirst, i = 0; pfi && i < SEMLIST_COLUMNS; pfi = pfi->pNextFieldInfo, ++i) {
    pfi->flData = aColumns[i].flType | CELL_ATTRS;
    pfi->flTitle = TITLE_ATTRS;
    pfi->pTitleData = (PVOID)aColumns[i].pszTitle;
    pfi->offStruct = aColumns[i].offStruct;
  }

  memset(&fii, 0, sizeof fii);
  fii.cb = sizeof fii;
  fii.pFieldInfoOrder = (PFIELDINFO)CMA_FIRST;
  fii.fInvalidateFieldInfo = TRUE;
  fii.cFieldInfoInsert = SEMLIST_COLUMNS;
  WinSendMsg(hwndCnr, CM_INSERTDETAILFIELDINFO, MPFROMP(pfiFirst), MPFROMP(&fii));

  FillContainer(hwndDlg);
}

// Rebuilds the list in table order, so row n shows definition n; UpdateContainerRecord relies on
// this. Record pointers obtained earlier are invalid afterwards.
void FillContainer(HWND hwndDlg) {
  HWND hwndCnr = WinWindowFromID(hwndDlg, IDC_SEMLIST);
  RECORDINSERT ri;
  PSEMRECORD pFirst, pRecord;
  LONG i;

  if (!hwndCnr) return;
  // A count of 0 removes every record. This comes before the test of cSemDefs so that an emptied
  // table also empties the list.
  WinSendMsg(hwndCnr, CM_REMOVERECORD, NULL, MPFROM2SHORT(0, CMA_FREE));
  if (cSemDefs <= 0) return;

  // The message wants only the bytes beyond RECORDCORE, and returns the records as a linked chain.
  pFirst = (PSEMRECORD)PVOIDFROMMR(WinSendMsg(hwndCnr, CM_ALLOCRECORD,
                                              MPFROMLONG(sizeof(SEMRECORD) - sizeof(RECORDCORE)),
                                              MPFROMLONG(cSemDefs)));
  if (!pFirst) return;  // no memory: the list stays empty
  for (pRecord = pFirst, i = 0; pRecord && i < cSemDefs; pRecord = (PSEMRECORD)pRecord->core.preccNextRecord, ++i)
    FillSemRecord(pRecord, i);

  memset(&ri, 0, sizeof ri);
  ri.cb = sizeof ri;
  ri.pRecordOrder = (PRECORDCORE)CMA_END;
  ri.pRecordParent = NULL;
  ri.fInvalidateRecord = TRUE;
  ri.zOrder = CMA_TOP;
  ri.cRecordsInsert = cSemDefs;
  WinSendMsg(hwndCnr, CM_INSERTRECORD, MPFROMP(pFirst), MPFROMP(&ri));
}

// An index out of range or an empty slot leaves the row untouched. Counts and times are copied, so
// they need a refill to change; the paths are pointers, valid only while apSemDefExp[i] stays in
// place.
void FillSemRecord(PSEMRECORD pRecord, ULONG i) {
  PSEMDEF pDef, pExp;

  if (i >= MAX_SEMDEFS || !apSemDef[i] || !apSemDefExp[i]) return;
  pDef = apSemDef[i];
  pExp = apSemDefExp[i];
  pRecord->ulSemIndex = i;
  pRecord->pszSemFile = pExp->szSemFile;
  pRecord->pszProgram = pExp->szProgram;
  pRecord->ulActivations = pDef->cActivations;
  pRecord->ctimeLast = pDef->timeLast;
  pRecord->pszAutoDelete = (PSZ)(pDef->fAutoDelete ? "Ja" : "Nein");
  pRecord->pszProgType = (PSZ)ProgTypeName(pDef->progType);
  pRecord->pszTask = (PSZ)(pDef->fWaitForEnd ? "warten" : "parallel");
  // Copied because the returned string dies with this statement; longer text is cut to 639 bytes.
  snprintf(pRecord->szToolTip, sizeof pRecord->szToolTip, "%s", LastRunToolTip((LONG)i).c_str());
  pRecord->core.pszText = pRecord->szToolTip;
}

void UpdateContainerRecord(HWND hwndDlg, ULONG i) {
  HWND hwndCnr = WinWindowFromID(hwndDlg, IDC_SEMLIST);
  PRECORDCORE pRecord;
  ULONG n;

  if (!hwndCnr || (LONG)i >= cSemDefs) return;
  pRecord = (PRECORDCORE)PVOIDFROMMR(WinSendMsg(hwndCnr, CM_QUERYRECORD, NULL, MPFROM2SHORT(CMA_FIRST, CMA_ITEMORDER)));
  // For i = 2 this takes two steps from the first row; a list with too few rows ends in NULL.
  for (n = 0; pRecord && n < i; ++n) pRecord = pRecord->preccNextRecord;
  if (!pRecord) return;
  FillSemRecord((PSEMRECORD)pRecord, i);
  // The message expects an array of record pointers, hence the address of pRecord with a count of
  // 1.
  WinSendMsg(hwndCnr, CM_INVALIDATERECORD, MPFROMP(&pRecord), MPFROM2SHORT(1, CMA_TEXTCHANGED));
}

// Frees the record, so pRecord must not be used afterwards. Later rows keep their old ulSemIndex
// until they are refilled.
void RemoveContainerRecord(PSEMRECORD pRecord) {
  HWND hwndCnr = WinWindowFromID(hwndMainDlg, IDC_SEMLIST);
  if (!hwndCnr || !pRecord) return;
  WinSendMsg(hwndCnr, CM_REMOVERECORD, MPFROMP(&pRecord), MPFROM2SHORT(1, CMA_FREE | CMA_INVALIDATE));
}

// The container still owns the returned record.
PSEMRECORD QuerySelectedSemRecord(void) {
  HWND hwndCnr = WinWindowFromID(hwndMainDlg, IDC_SEMLIST);
  if (!hwndCnr) return NULL;
  return (PSEMRECORD)PVOIDFROMMR(WinSendMsg(hwndCnr, CM_QUERYRECORDEMPHASIS, MPFROMLONG(CMA_FIRST),
                                            MPFROMSHORT(CRA_SELECTED)));
}
