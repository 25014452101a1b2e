/* Stands in for libcurl.so.4 in the test of a server whose libcurl is unusable: a library of
   that name without any of libcurl's functions. */
int tallowmarch_not_curl(void) { return 0; }
