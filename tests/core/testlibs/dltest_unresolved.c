/* A library with a function symbol that nothing defines. Linked lazily, it
 * opens with RTLD_LAZY and fails with RTLD_NOW. */
extern int dltest_symbol_nobody_defines(void);
int dltest_calls_missing(void) { return dltest_symbol_nobody_defines(); }
