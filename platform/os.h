// The operating-system seam: the only functions whose bodies differ between
// systems. A port adds one os_<system>.cpp beside os_posix.cpp.
#pragma once

#include <sys/time.h>
#include <cstddef>

// Fills buf with len bytes from the system's random source; false when none
// could be read.
[[nodiscard]] bool ic_os_random_bytes(void *buf, size_t len);

// Reads the wall clock as seconds and microseconds since the Unix epoch.
void ic_os_gettimeofday(struct timeval *tv);
