#include "platform/os.h"

#include <sys/random.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

bool ic_os_random_bytes(void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  // getrandom never returns short for requests of 256 bytes or less once the
  // pool is ready, but a signal may still interrupt it.
  for (int tries = 0; got < len && tries < 8; tries++) {
    ssize_t r = getrandom(p + got, len - got, 0);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  if (got == len)
    return true;

  // Kernels without getrandom: fall back to the device.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  for (int tries = 0; got < len && tries < 8; tries++) {
    ssize_t r = read(fd, p + got, len - got);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  close(fd);
  return got == len;
}

void ic_os_gettimeofday(struct timeval *tv) {
  gettimeofday(tv, nullptr);
}
