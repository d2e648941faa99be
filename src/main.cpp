// Process start-up and exit status; everything else lives in the modules.
int main() { return 0; }
