/* A library the run-time loader can open: one exported function. */
int dltest_answer(void) { return 42; }
