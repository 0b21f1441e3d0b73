// Entry point of Kelvrin.
int KelvrinMain(void);

int main() { return KelvrinMain(); }
