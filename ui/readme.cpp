// ShowReadme: the README viewer of the first run.
#include "platform/os2.h"
#include "ui/readme.h"

void ShowReadme(PSWP pswpTask) {}
