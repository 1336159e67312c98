/* A heap allocation counter, loaded into the unmodified zembrad binary with
 * LD_PRELOAD (ahead of the virtual controller) to show that the run loop does not
 * allocate in steady state.
 *
 * It counts, per thread, every call of the malloc family (malloc, calloc, realloc,
 * reallocarray, the aligned forms; operator new reaches malloc too) and hands each
 * one to glibc's own allocator. It also counts the calls of hid_read_timeout (one per
 * session pass) and hid_write (the writer thread's) before passing them on to the
 * next library (the virtual controller or hidapi), so allocations can be put per
 * pass, and what the HID library allocates inside those calls is told apart from
 * what the driver allocates.
 *
 * With ZEMBRAD_ALLOC_COUNTS=<file> a thread of its own rewrites that file every
 * ZEMBRAD_ALLOC_INTERVAL_MS milliseconds (100 by default) and once at exit:
 *
 *   pid <pid>
 *   thread <tid> <allocations> <bytes> <frees> <reads> <reports> <writes> <hid allocations> <name>
 *   ...
 *
 * one line per thread that ever allocated, read or wrote. <allocations> and <bytes>
 * leave out what was allocated inside hid_read_timeout and hid_write, which
 * <hid allocations> counts; <reads> counts hid_read_timeout calls, <reports> those
 * that returned bytes, <writes> hid_write calls. The file is replaced atomically
 * (written beside it, then renamed). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* glibc's allocator under its exported internal names: no dlsym needed, so no
 * allocation while the counter itself is being set up. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);
extern void __libc_free(void* pointer);

#define EXPORT __attribute__((visibility("default")))
#define MAX_THREADS 256

struct thread_counts {
    atomic_int tid; /* 0: slot free */
    atomic_ulong allocations;
    atomic_ulong bytes;
    atomic_ulong frees;
    atomic_ulong reads;
    atomic_ulong reports;
    atomic_ulong writes;
    atomic_ulong hid_allocations;
    char name[16]; /* last name seen, kept for threads that have ended */
};

static struct thread_counts threads[MAX_THREADS];
static atomic_int used_slots;
static struct thread_counts overflow; /* threads beyond MAX_THREADS share this one */

static __thread struct thread_counts* mine __attribute__((tls_model("initial-exec")));
static __thread int not_counted __attribute__((tls_model("initial-exec")));
static __thread int inside_hid_call __attribute__((tls_model("initial-exec")));

static const char* counts_path;
static long interval_ms = 100;

static struct thread_counts* counts_of_this_thread(void) {
    if (mine == NULL) {
        const int slot = atomic_fetch_add(&used_slots, 1);
        mine = slot < MAX_THREADS ? &threads[slot] : &overflow;
        atomic_store(&mine->tid, (int)syscall(SYS_gettid));
    }
    return mine;
}

static void count_allocation(size_t size) {
    if (not_counted) return;
    struct thread_counts* counts = counts_of_this_thread();
    if (inside_hid_call) {
        atomic_fetch_add_explicit(&counts->hid_allocations, 1, memory_order_relaxed);
        return;
    }
    atomic_fetch_add_explicit(&counts->allocations, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&counts->bytes, size, memory_order_relaxed);
}

EXPORT void* malloc(size_t size) {
    count_allocation(size);
    return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
    count_allocation(count * size);
    return __libc_calloc(count, size);
}

EXPORT void* realloc(void* pointer, size_t size) {
    count_allocation(size);
    return __libc_realloc(pointer, size);
}

EXPORT void* reallocarray(void* pointer, size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    count_allocation(total);
    return __libc_realloc(pointer, total);
}

EXPORT void free(void* pointer) {
    if (pointer != NULL && !not_counted) {
        atomic_fetch_add_explicit(&counts_of_this_thread()->frees, 1, memory_order_relaxed);
    }
    __libc_free(pointer);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count_allocation(size);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == NULL) return ENOMEM;
    *out = pointer;
    return 0;
}

EXPORT void* valloc(size_t size) {
    count_allocation(size);
    return __libc_valloc(size);
}

EXPORT void* pvalloc(size_t size) {
    count_allocation(size);
    return __libc_pvalloc(size);
}

/* The next library's function of that name (the virtual controller or hidapi). */
static void* next_function(const char* name) {
    not_counted = 1; /* dlsym may allocate; that is the counter's doing, not the driver's */
    void* function = dlsym(RTLD_NEXT, name);
    not_counted = 0;
    return function;
}

/* hidapi's read and write, counted and passed on, with hidapi's signatures; the
 * device is opaque here. */
typedef int (*read_function)(void*, unsigned char*, size_t, int);
typedef int (*write_function)(void*, const unsigned char*, size_t);

EXPORT int hid_read_timeout(void* device, unsigned char* data, size_t length, int milliseconds) {
    static _Atomic(read_function) next;
    read_function call = atomic_load(&next);
    if (call == NULL) {
        call = (read_function)next_function("hid_read_timeout");
        if (call == NULL) return -1;
        atomic_store(&next, call);
    }
    inside_hid_call = 1;
    const int result = call(device, data, length, milliseconds);
    inside_hid_call = 0;
    struct thread_counts* counts = counts_of_this_thread();
    atomic_fetch_add_explicit(&counts->reads, 1, memory_order_relaxed);
    if (result > 0) atomic_fetch_add_explicit(&counts->reports, 1, memory_order_relaxed);
    return result;
}

EXPORT int hid_write(void* device, const unsigned char* data, size_t length) {
    static _Atomic(write_function) next;
    write_function call = atomic_load(&next);
    if (call == NULL) {
        call = (write_function)next_function("hid_write");
        if (call == NULL) return -1;
        atomic_store(&next, call);
    }
    inside_hid_call = 1;
    const int result = call(device, data, length);
    inside_hid_call = 0;
    atomic_fetch_add_explicit(&counts_of_this_thread()->writes, 1, memory_order_relaxed);
    return result;
}

static void read_thread_name(struct thread_counts* counts, int tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return; /* ended: keep the last name seen */
    char name[sizeof counts->name];
    const ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n <= 0) return;
    name[n] = '\0';
    name[strcspn(name, "\n")] = '\0';
    memcpy(counts->name, name, sizeof name);
}

static void write_counts(void) {
    if (counts_path == NULL) return;
    char temporary[4096];
    if ((size_t)snprintf(temporary, sizeof temporary, "%s.tmp", counts_path) >= sizeof temporary) return;
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[256];
    int length = snprintf(line, sizeof line, "pid %d\n", (int)getpid());
    ssize_t written = write(fd, line, (size_t)length);
    int slots = atomic_load(&used_slots);
    if (slots > MAX_THREADS) slots = MAX_THREADS;
    for (int i = 0; i <= slots && written >= 0; ++i) {
        struct thread_counts* counts = i < slots ? &threads[i] : &overflow;
        const int tid = atomic_load(&counts->tid);
        if (tid == 0) continue;
        read_thread_name(counts, tid);
        length = snprintf(
            line, sizeof line, "thread %d %lu %lu %lu %lu %lu %lu %lu %s\n", tid,
            atomic_load(&counts->allocations), atomic_load(&counts->bytes), atomic_load(&counts->frees),
            atomic_load(&counts->reads), atomic_load(&counts->reports), atomic_load(&counts->writes),
            atomic_load(&counts->hid_allocations), counts->name[0] != '\0' ? counts->name : "?");
        written = write(fd, line, (size_t)length);
    }
    close(fd);
    if (written >= 0) rename(temporary, counts_path);
}

static void* writer_thread(void* unused) {
    (void)unused;
    not_counted = 1;
    /* Stop signals are the driver's business; this thread never takes one. */
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    const struct timespec pause = {interval_ms / 1000, (interval_ms % 1000) * 1000000L};
    for (;;) {
        write_counts();
        nanosleep(&pause, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start_counter(void) {
    not_counted = 1;
    counts_path = getenv("ZEMBRAD_ALLOC_COUNTS");
    const char* interval = getenv("ZEMBRAD_ALLOC_INTERVAL_MS");
    if (interval != NULL && atol(interval) > 0) interval_ms = atol(interval);
    if (counts_path != NULL && *counts_path != '\0') {
        pthread_t thread;
        if (pthread_create(&thread, NULL, writer_thread, NULL) == 0) pthread_detach(thread);
    } else {
        counts_path = NULL;
    }
    not_counted = 0;
}

__attribute__((destructor)) static void final_counts(void) {
    not_counted = 1;
    write_counts();
}
