// Lets the agent built on a newer glibc run on glibc 2.31 (Debian 11) and later: every
// reference that the build's glibc would bind to a symbol version newer than 2.31 is routed
// (ld --wrap, see CMakeLists.txt) to the version that older systems have, which newer ones
// still keep for old programs. The pthread and semaphore functions move back to their
// first versions (in libpthread.so.0 before 2.34, hence that library on the link), stat
// and lstat to the __xstat calls that stood behind them before 2.33, the program start to
// the __libc_start_main that runs the program's constructors only when handed a function
// for them, and the two newer helpers the static C++ runtime asks for get stand-ins.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#if defined(__x86_64__)
#define TM_BASE "GLIBC_2.2.5"
#define TM_SETNAME "GLIBC_2.12"
#define TM_STAT_VER 1
#elif defined(__aarch64__)
#define TM_BASE "GLIBC_2.17"
#define TM_SETNAME "GLIBC_2.17"
#define TM_STAT_VER 0
#elif defined(__arm__)
#define TM_BASE "GLIBC_2.4"
#define TM_SETNAME "GLIBC_2.12"
#define TM_STAT_VER 3
#else
#error "no symbol versions known for this architecture"
#endif

#define TM_OLD(ret, name, version, params, args)          \
  extern ret tm_old_##name params;                        \
  __asm__(".symver tm_old_" #name "," #name "@" version); \
  ret __wrap_##name params;                               \
  ret __wrap_##name params { return tm_old_##name args; }

TM_OLD(int, pthread_create, TM_BASE,
       (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg), (t, a, f, arg))
TM_OLD(int, pthread_detach, TM_BASE, (pthread_t t), (t))
TM_OLD(int, pthread_once, TM_BASE, (pthread_once_t * o, void (*f)(void)), (o, f))
TM_OLD(int, pthread_mutexattr_init, TM_BASE, (pthread_mutexattr_t * a), (a))
TM_OLD(int, pthread_mutexattr_settype, TM_BASE, (pthread_mutexattr_t * a, int k), (a, k))
TM_OLD(int, pthread_setname_np, TM_SETNAME, (pthread_t t, const char* n), (t, n))
TM_OLD(int, pthread_cond_clockwait, "GLIBC_2.30",
       (pthread_cond_t * c, pthread_mutex_t* m, clockid_t id, const struct timespec* at),
       (c, m, id, at))
TM_OLD(int, __pthread_key_create, TM_BASE, (pthread_key_t * k, void (*d)(void*)), (k, d))
TM_OLD(int, sem_init, TM_BASE, (sem_t * s, int shared, unsigned v), (s, shared, v))
TM_OLD(int, sem_destroy, TM_BASE, (sem_t * s), (s))
TM_OLD(int, sem_getvalue, TM_BASE, (sem_t * s, int* v), (s, v))
TM_OLD(int, sem_post, TM_BASE, (sem_t * s), (s))
TM_OLD(int, sem_trywait, TM_BASE, (sem_t * s), (s))

extern int tm_old_xstat(int ver, const char* path, struct stat* st);
__asm__(".symver tm_old_xstat,__xstat@" TM_BASE);
extern int tm_old_lxstat(int ver, const char* path, struct stat* st);
__asm__(".symver tm_old_lxstat,__lxstat@" TM_BASE);
int __wrap_stat(const char* path, struct stat* st);
int __wrap_stat(const char* path, struct stat* st) { return tm_old_xstat(TM_STAT_VER, path, st); }
int __wrap_lstat(const char* path, struct stat* st);
int __wrap_lstat(const char* path, struct stat* st) { return tm_old_lxstat(TM_STAT_VER, path, st); }

// The C++ runtime's hint that no second thread exists yet: "never" is always true.
char __wrap___libc_single_threaded = 0;

// The program's constructors and destructors, which a __libc_start_main before 2.34 leaves
// to the function it is handed (and 2.34 and later run that function instead of their own).
extern void (*__preinit_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__preinit_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_start[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__init_array_end[])(int, char**, char**) __attribute__((visibility("hidden")));
extern void (*__fini_array_start[])(void) __attribute__((visibility("hidden")));
extern void (*__fini_array_end[])(void) __attribute__((visibility("hidden")));
extern void _init(void);
extern void _fini(void);

static int runConstructors(int argc, char** argv, char** env) {
  for (size_t i = 0; i < (size_t)(__preinit_array_end - __preinit_array_start); ++i) {
    __preinit_array_start[i](argc, argv, env);
  }
  _init();
  for (size_t i = 0; i < (size_t)(__init_array_end - __init_array_start); ++i) {
    __init_array_start[i](argc, argv, env);
  }
  return 0;
}

static void runDestructors(void) {
  for (size_t i = (size_t)(__fini_array_end - __fini_array_start); i-- > 0;) {
    __fini_array_start[i]();
  }
  _fini();
}

typedef int (*tm_main_fn)(int, char**, char**);
extern int tm_old_start(tm_main_fn main, int argc, char** argv, tm_main_fn init, void (*fini)(void),
                        void (*rtldFini)(void), void* stackEnd);
__asm__(".symver tm_old_start,__libc_start_main@" TM_BASE);
int __wrap___libc_start_main(tm_main_fn main, int argc, char** argv, tm_main_fn init,
                             void (*fini)(void), void (*rtldFini)(void), void* stackEnd);
int __wrap___libc_start_main(tm_main_fn main, int argc, char** argv, tm_main_fn init,
                             void (*fini)(void), void (*rtldFini)(void), void* stackEnd) {
  (void)init;
  (void)fini;
  return tm_old_start(main, argc, argv, runConstructors, runDestructors, rtldFini, stackEnd);
}

#if !defined(__arm__)
// The unwinder's lookup of the object holding an address (glibc 2.35), answered from
// dl_iterate_phdr as the unwinder did before: the object's mapping and its
// PT_GNU_EH_FRAME table.
struct findArg {
  uintptr_t pc;
  struct dl_find_object* out;
  int found;
};

static int findObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct findArg* arg = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int inside = 0;
  void* ehFrame = NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      uintptr_t end = start + ph->p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (arg->pc >= start && arg->pc < end) inside = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (void*)start;
    }
  }
  if (!inside) return 0;
  arg->out->dlfo_flags = 0;
  arg->out->dlfo_map_start = (void*)lo;
  arg->out->dlfo_map_end = (void*)hi;
  arg->out->dlfo_link_map = NULL;
  arg->out->dlfo_eh_frame = ehFrame;
  arg->found = 1;
  return 1;
}

int __wrap__dl_find_object(void* pc, struct dl_find_object* out);
int __wrap__dl_find_object(void* pc, struct dl_find_object* out) {
  struct findArg arg = {(uintptr_t)pc, out, 0};
  dl_iterate_phdr(findObject, &arg);
  return arg.found ? 0 : -1;
}
#endif
