// Container control in details view: messages, records, columns and their flags. The
// container owns the records and column descriptions it allocates; the program fills them
// and hands them back for insertion.
#pragma once

#include "platform/os2def.h"

// ---- Messages ----------------------------------------------------------------------
#define CM_ALLOCDETAILFIELDINFO 0x0330  // mp1 number of columns; returns the first of a chain
#define CM_ALLOCRECORD 0x0331           // mp1 extra bytes behind RECORDCORE, mp2 number of rows
#define CM_FREEDETAILFIELDINFO 0x0335
#define CM_FREERECORD 0x0336
#define CM_QUERYCNRINFO 0x0337
#define CM_INSERTDETAILFIELDINFO 0x0338  // mp1 first FIELDINFO, mp2 FIELDINFOINSERT
#define CM_INSERTRECORD 0x0339           // mp1 first RECORDCORE of a chain, mp2 RECORDINSERT
#define CM_INVALIDATEDETAILFIELDINFO 0x033A
#define CM_INVALIDATERECORD 0x033B       // mp1 array of rows, mp2 MPFROM2SHORT(count, CMA_*)
#define CM_QUERYRECORD 0x0340            // mp1 row or NULL, mp2 MPFROM2SHORT(CMA_* which, CMA_* order)
#define CM_QUERYRECORDEMPHASIS 0x0341    // mp1 CMA_FIRST or a row to search after, mp2 CRA_*
#define CM_REMOVEDETAILFIELDINFO 0x0345
#define CM_REMOVERECORD 0x0346           // mp1 array of rows or NULL (all), mp2 MPFROM2SHORT(count, CMA_*)
#define CM_SETCNRINFO 0x0349             // mp1 CNRINFO, mp2 CMA_* mask of the fields to take
#define CM_SETRECORDEMPHASIS 0x034A      // mp1 row, mp2 MPFROM2SHORT(on, CRA_*)

// Notifications (WM_CONTROL, SHORT2FROMMP(mp1)). CN_EMPHASIS and CN_ENTER carry a
// NOTIFYRECORDEMPHASIS or NOTIFYRECORDENTER in mp2, CN_HELP the cursored row or NULL.
#define CN_EMPHASIS 110
#define CN_ENTER 112
#define CN_HELP 118

// ---- Flags -------------------------------------------------------------------------
#define CMA_TOP 0x0001
#define CMA_BOTTOM 0x0002
#define CMA_FIRST 0x0010
#define CMA_LAST 0x0020
#define CMA_END 0x0040
#define CMA_PREV 0x0080
#define CMA_NEXT 0x0100

#define CMA_ITEMORDER 0x0001
#define CMA_WINDOW 0x0002
#define CMA_WORKSPACE 0x0004
#define CMA_ZORDER 0x0008

#define CMA_FREE 0x0001
#define CMA_INVALIDATE 0x0002

#define CMA_ERASE 0x0010
#define CMA_REPOSITION 0x0001
#define CMA_NOREPOSITION 0x0002
#define CMA_TEXTCHANGED 0x0004

// CM_SETCNRINFO: which fields of the CNRINFO to take.
#define CMA_PSORTRECORD 0x0001
#define CMA_PFIELDINFOLAST 0x0002
#define CMA_PFIELDINFOOBJECT 0x0004
#define CMA_CNRTITLE 0x0008
#define CMA_FLWINDOWATTR 0x0010
#define CMA_PTLORIGIN 0x0020
#define CMA_DELTA 0x0040
#define CMA_LINESPACING 0x0800
#define CMA_XVERTSPLITBAR 0x10000

// Record emphasis.
#define CRA_SELECTED 0x0001
#define CRA_TARGET 0x0002
#define CRA_CURSORED 0x0004
#define CRA_INUSE 0x0008

// Views and window attributes (CNRINFO.flWindowAttr).
#define CV_TEXT 0x0001
#define CV_NAME 0x0002
#define CV_ICON 0x0004
#define CV_DETAIL 0x0008
#define CV_FLOW 0x0010
#define CA_CONTAINERTITLE 0x0200
#define CA_TITLESEPARATOR 0x0400
#define CA_DETAILSVIEWTITLES 0x8000

// Column data and title attributes (FIELDINFO.flData, flTitle).
#define CFA_LEFT 0x0001
#define CFA_RIGHT 0x0002
#define CFA_CENTER 0x0004
#define CFA_TOP 0x0008
#define CFA_VCENTER 0x0010
#define CFA_BOTTOM 0x0020
#define CFA_INVISIBLE 0x0040
#define CFA_BITMAPORICON 0x0100
#define CFA_SEPARATOR 0x0200
#define CFA_HORZSEPARATOR 0x0400
#define CFA_STRING 0x0800
#define CFA_OWNER 0x1000
#define CFA_DATE 0x2000
#define CFA_TIME 0x4000
#define CFA_FIREADONLY 0x8000
#define CFA_FITITLEREADONLY 0x00010000
#define CFA_ULONG 0x00020000

// ---- Structures --------------------------------------------------------------------
// The head of every row; the program's own fields follow it in the same allocation.
typedef struct _RECORDCORE {
  ULONG cb;                               // size of this header
  ULONG flRecordAttr;                     // CRA_*
  POINTL ptlIcon;
  struct _RECORDCORE* preccNextRecord;    // next row of an allocated chain
  PSZ pszIcon;
  LHANDLE hptrIcon;
  LHANDLE hptrMiniIcon;
  LHANDLE hbmBitmap;
  LHANDLE hbmMiniBitmap;
  PVOID pTreeItemDesc;
  PSZ pszText;                            // details view: the row's tooltip (NULL or "": none)
  PSZ pszName;
  PSZ pszTree;
} RECORDCORE, *PRECORDCORE;

// One column of the details view: its cell comes from the row at offStruct, read as flData says.
typedef struct _FIELDINFO {
  ULONG cb;
  ULONG flData;                        // CFA_* type and attributes of the cells
  ULONG flTitle;                       // CFA_* attributes of the title
  PVOID pTitleData;                    // the title text
  ULONG offStruct;                     // byte offset of the cell's field in the row
  PVOID pUserData;
  struct _FIELDINFO* pNextFieldInfo;   // next column of an allocated chain
  ULONG cxWidth;                       // 0: the container sizes the column
} FIELDINFO, *PFIELDINFO;

typedef struct _FIELDINFOINSERT {
  ULONG cb;
  PFIELDINFO pFieldInfoOrder;  // insert behind this column, or (PFIELDINFO)CMA_FIRST / CMA_END
  ULONG fInvalidateFieldInfo;
  ULONG cFieldInfoInsert;
} FIELDINFOINSERT, *PFIELDINFOINSERT;

typedef struct _RECORDINSERT {
  ULONG cb;
  PRECORDCORE pRecordOrder;   // insert behind this row, or (PRECORDCORE)CMA_FIRST / CMA_END
  PRECORDCORE pRecordParent;  // NULL: top level
  ULONG fInvalidateRecord;
  ULONG zOrder;               // CMA_TOP or CMA_BOTTOM
  ULONG cRecordsInsert;
} RECORDINSERT, *PRECORDINSERT;

typedef struct _CNRINFO {
  ULONG cb;
  PVOID pSortRecord;
  PFIELDINFO pFieldInfoLast;
  PFIELDINFO pFieldInfoObject;
  PSZ pszCnrTitle;
  ULONG flWindowAttr;   // CV_* | CA_*
  POINTL ptlOrigin;
  ULONG cDelta;
  ULONG cRecords;
  LONG cyLineSpacing;
  ULONG cFields;
  LONG xVertSplitbar;
} CNRINFO, *PCNRINFO;

typedef struct _NOTIFYRECORDEMPHASIS {
  HWND hwndCnr;
  PRECORDCORE pRecord;  // the row whose emphasis changed
  ULONG fEmphasisMask;  // CRA_*
} NOTIFYRECORDEMPHASIS, *PNOTIFYRECORDEMPHASIS;

typedef struct _NOTIFYRECORDENTER {
  HWND hwndCnr;
  ULONG fKey;           // TRUE when Enter was pressed, FALSE for a double click
  PRECORDCORE pRecord;  // the row, or NULL
} NOTIFYRECORDENTER, *PNOTIFYRECORDENTER;
