/* Counts the heap allocations of the process it is preloaded into, for
 * tests that hold the proxy's allocations per request to a figure. The
 * count lives in the file named by SLP_COUNT_ALLOCATIONS, mapped shared, so
 * that the test reads it while the process runs. glibc only: it forwards to
 * glibc's own allocator entry points. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static unsigned long long* counter;

__attribute__((constructor)) static void mapCounter(void) {
  const char* path = getenv("SLP_COUNT_ALLOCATIONS");
  if (path == NULL) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* page = ftruncate(fd, 4096) == 0 ? mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (page != MAP_FAILED) counter = page;
}

static void counted(void) {
  if (counter != NULL) __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
  counted();
  return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  counted();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
