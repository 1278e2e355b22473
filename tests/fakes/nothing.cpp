// Starts, loads the C and C++ standard libraries and exits.
int main() { return 0; }
