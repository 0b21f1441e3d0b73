// The run log's events as journal entries with fields of their own, when kelvrind's
// standard error is the journal.
#pragma once

// Checks JOURNAL_STREAM against the standard error; when they match, every run event goes
// to the journal too (MESSAGE, PRIORITY, KELVRIN_SEM, KELVRIN_SEMAPHORE, KELVRIN_PROGRAM,
// KELVRIN_EXIT or KELVRIN_SIGNAL, KELVRIN_PID).
void JournalOpen(void);
