// The definition list: columns, rows filled from the definition tables, refreshed one at a
// time, and the selected row.
#include "ui/semlist.h"

void InitContainer(HWND hwndDlg) {}
void FillContainer(HWND hwndDlg) {}
void FillSemRecord(PSEMRECORD pRecord, ULONG i) {}
void UpdateContainerRecord(HWND hwndDlg, ULONG i) {}
void RemoveContainerRecord(PSEMRECORD pRecord) {}
PSEMRECORD QuerySelectedSemRecord(void) { return NULL; }
