// Which facilities of the platform the build uses. Linux gets its own faster or safer calls; every other POSIX
// system (macOS among them), and Linux built with QARC_PORTABLE_POSIX, takes the portable road for each of them.
// Only base/ includes this: the rest of qarc never names the platform.
#pragma once

#if defined(__linux__) && !defined(QARC_PORTABLE_POSIX)
#define QARC_LINUX_CALLS 1
#else
#define QARC_LINUX_CALLS 0
#endif

// copy_file_range(2): copies between files inside the kernel; otherwise a read/write loop.
#define QARC_HAVE_COPY_FILE_RANGE QARC_LINUX_CALLS
// fallocate(FALLOC_FL_PUNCH_HOLE): gives a finished scratch range's disk space back early; otherwise kept.
#define QARC_HAVE_PUNCH_HOLE QARC_LINUX_CALLS
// /proc/self/fd/N/name reaches a file through an open directory's descriptor (the interrupt handler removes files
// made in an open directory by that name); otherwise the directory's path as it was opened is used.
#define QARC_HAVE_PROC_FD QARC_LINUX_CALLS
// glibc's mallopt(M_MMAP_THRESHOLD), malloc_trim and madvise(MADV_DONTNEED); otherwise the allocator's defaults.
#define QARC_HAVE_MALLOC_TUNING QARC_LINUX_CALLS
// sched_getaffinity(2): the CPUs the process may run on (taskset, cgroups' cpusets); otherwise the machine's.
#define QARC_HAVE_CPU_AFFINITY QARC_LINUX_CALLS
// explicit_bzero(3); otherwise a wipe through a volatile pointer.
#define QARC_HAVE_EXPLICIT_BZERO QARC_LINUX_CALLS
// Extended attributes (llistxattr, lgetxattr, fsetxattr) and SEEK_HOLE: Linux's; otherwise none are kept.
#define QARC_HAVE_XATTR QARC_LINUX_CALLS
#define QARC_HAVE_SEEK_HOLE QARC_LINUX_CALLS
