/* Address-space reservation for 32-bit wine under qemu-i386.
 *
 * Debian's wine has no wine-preloader, so 32-bit ntdll finds its reserved
 * ranges by trial and error, which under qemu costs most of a minute of CPU
 * per process. Loaded through LD_PRELOAD, this library does what the
 * preloader would: before main, it maps PROT_NONE over the free parts of the
 * ranges the preloader reserves on i386 and hands the list to wine through
 * the loader's exported wine_main_preload_info.
 *
 * Freestanding: raw int $0x80 system calls, no libc (none is needed for
 * i386 to build it).
 */

struct wine_preload_info {
  void* addr;
  unsigned long size;
};

/* Defined, and exported, by the wine loader binary. Weak, so that any other
 * 32-bit program started with the library still loads. */
extern struct wine_preload_info* wine_main_preload_info __attribute__((weak));

enum {
  SYS_READ = 3,
  SYS_OPEN = 5,
  SYS_CLOSE = 6,
  SYS_OLD_MMAP = 90,
  PROT_NONE = 0,
  MAP_PRIVATE = 0x02,
  MAP_FIXED = 0x10,
  MAP_ANONYMOUS = 0x20,
  MAP_NORESERVE = 0x4000,
  MAX_AREAS = 126,
};

static const struct {
  unsigned long start, end;
} ranges[] = {
    {0x00110000UL, 0x68000000UL}, /* low memory area */
    {0x7f000000UL, 0x82000000UL}, /* top-down allocations, shared and virtual heap */
};

static struct wine_preload_info areas[MAX_AREAS + 1]; /* ends with a zero entry */
static char maps[256 * 1024];

static long syscall3(long number, long a, long b, long c) {
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "0"(number), "b"(a), "c"(b), "d"(c) : "memory");
  return result;
}

static long map_none(unsigned long start, unsigned long size) {
  /* The old mmap takes its six arguments in a block, so ebp stays free. */
  unsigned long args[6] = {start,
                           size,
                           PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                           (unsigned long)-1,
                           0};
  return syscall3(SYS_OLD_MMAP, (long)args, 0, 0);
}

static unsigned long parse_hex(const char** text) {
  unsigned long value = 0;
  for (;; ++*text) {
    const char c = **text;
    if (c >= '0' && c <= '9')
      value = value * 16 + (unsigned long)(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = value * 16 + (unsigned long)(c - 'a' + 10);
    else
      return value;
  }
}

static void reserve(unsigned long start, unsigned long end, int* count) {
  if (start >= end || *count >= MAX_AREAS) return;
  if ((unsigned long)map_none(start, end - start) != start) return;
  areas[*count].addr = (void*)start;
  areas[*count].size = end - start;
  ++*count;
}

__attribute__((constructor)) static void reserve_wine_areas(void) {
  if (&wine_main_preload_info == 0) return; /* not the wine loader */
  const long fd = syscall3(SYS_OPEN, (long)"/proc/self/maps", 0, 0);
  if (fd < 0) return;
  unsigned long length = 0;
  for (;;) {
    const long got =
        syscall3(SYS_READ, fd, (long)(maps + length), (long)(sizeof(maps) - 1 - length));
    if (got <= 0) break;
    length += (unsigned long)got;
    if (length >= sizeof(maps) - 1) {
      syscall3(SYS_CLOSE, fd, 0, 0);
      return; /* a partial map could hide a mapping: reserve nothing */
    }
  }
  syscall3(SYS_CLOSE, fd, 0, 0);
  maps[length] = '\0';

  int count = 0;
  for (unsigned r = 0; r < sizeof(ranges) / sizeof(ranges[0]); ++r) {
    unsigned long cursor = ranges[r].start;
    const char* line = maps;
    while (*line) {
      const char* p = line;
      const unsigned long start = parse_hex(&p);
      if (*p == '-') ++p;
      const unsigned long end = parse_hex(&p);
      if (start >= ranges[r].end) break; /* the maps are in address order */
      if (end > cursor) {
        reserve(cursor, start, &count);
        cursor = end;
      }
      while (*line && *line != '\n') ++line;
      if (*line) ++line;
    }
    reserve(cursor, ranges[r].end, &count);
  }
  if (count > 0) wine_main_preload_info = areas;
}
