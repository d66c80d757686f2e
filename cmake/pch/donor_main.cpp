// The program that makes the test programs' shared precompiled headers: it compiles nothing else.
int main() { return 0; }
