// Start-up, main frame and shutdown.
int KelvrinMain(void) { return 1; }
