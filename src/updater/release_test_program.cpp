// A small program with the same release records as movra (built with movra_release_sections),
// for the checks that copy, sign and verify a program many times: copies of the real program run
// to hundreds of megabytes in the sanitizer builds.
int main() { return 0; }
