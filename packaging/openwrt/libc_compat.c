/* The glibc symbols that Debian's libstdc++.a and libgcc_eh.a, built for glibc, name when
 * the OpenWrt build links them with musl. Each keeps the meaning the library relies on. */
#include <errno.h>
#include <stdint.h>
#include <sys/random.h>

/* 0: "not known to be single-threaded", so libstdc++ keeps its atomic reference counts. */
char __libc_single_threaded = 0;

/* The unwinder asks for the object of an address and falls back to dl_iterate_phdr when
 * the answer is -1, which is what a static program without this lookup gives. */
int _dl_find_object(void* address, void* result) {
  (void)address;
  (void)result;
  return -1;
}

/* std::random_device's source: the kernel's random numbers, asked again only when a
 * signal cut the call short (four bytes never come back partly). */
uint32_t arc4random(void) {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) < 0 && errno == EINTR) {
  }
  return value;
}
