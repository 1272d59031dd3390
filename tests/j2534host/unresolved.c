/* A library the loader refuses: it needs a symbol nothing defines. */
extern int movra_host_test_missing_symbol(void);
int movra_host_test_entry(void) { return movra_host_test_missing_symbol(); }
