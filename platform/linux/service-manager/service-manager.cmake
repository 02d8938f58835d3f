# The host service manager needs nothing beyond the C library and threads.
