// An executable that carries the 14 PassThru exports: a loader must refuse it for being a
// program, not a library, although every export name is there.
int main() { return 0; }
