#!/usr/bin/env bash
# Prepares this Debian 12 host to run the Windows test programs under Wine: 64-bit ones
# natively, 32-bit ones through qemu-user, since the kernel has no IA-32 support.
# Safe to run again: every step skips what is already in place. Needs root.
# The last line printed names the mode that works: wine32, wine64 or none.
# Exit status is 0 when at least one works.
set -euo pipefail

readonly CACHE_DIR=${PINNIX_WINE_CACHE:-/var/cache/pinnix}
readonly PACKAGES=(wine wine64 wine32:i386 qemu-user-static gcc
                   g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix zip unzip)
readonly BINFMT_DIR=/proc/sys/fs/binfmt_misc
readonly QEMU_I386=/usr/bin/qemu-i386-static
# 32-bit x86 ELF executables and shared objects (PIE), as the kernel sees them.
readonly I386_ELF_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
readonly I386_ELF_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SCRIPT_DIR

log() { echo "setup-wine: $*" >&2; }

is_installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

install_missing_packages() {
    local missing=() package
    for package in "${PACKAGES[@]}"; do
        is_installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    log "installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Returns 0 when some binfmt_misc entry already hands 32-bit ELF programs to qemu.
qemu_i386_registered() {
    local entry
    for entry in "$BINFMT_DIR"/*; do
        case ${entry##*/} in register | status) continue ;; esac
        grep -q "^interpreter .*qemu-i386" "$entry" 2>/dev/null || continue
        # update-binfmts may have left it disabled.
        grep -qx enabled "$entry" || echo 1 >"$entry"
        return 0
    done
    return 1
}

register_qemu_i386() {
    if [ ! -e "$BINFMT_DIR/register" ]; then
        mount -t binfmt_misc binfmt_misc "$BINFMT_DIR" || return 1
    fi
    qemu_i386_registered && return 0
    log "registering $QEMU_I386 for 32-bit x86 programs"
    # F: the kernel opens the interpreter now, so it works in other mount namespaces too.
    printf '%s' ":qemu-i386:M::$I386_ELF_MAGIC:$I386_ELF_MASK:$QEMU_I386:F" >"$BINFMT_DIR/register"
}

# Wine's i386 build misbehaves under qemu-user 7.2 (Debian 12): every process spends about
# a minute probing the address space (and may then fail to start), programs that start
# threads crash, and every fault is reported as an illegal instruction. The preload library
# below corrects the three emulator gaps behind that. wine-run.sh loads it into every Wine
# process through LD_PRELOAD="$CACHE_DIR/\$LIB/libpinnix-qemufix.so", hence a do-nothing
# 64-bit twin for the native processes (wineserver, wine64).
write_qemu_fix_source() {
    cat <<'EOF'
/* Preloaded into 32-bit Wine processes running under qemu-user 7.2. Built without libc
   headers because the 64-bit toolchain has no i386 ones. */
typedef __SIZE_TYPE__ size_t;
typedef long long off64_t;
typedef unsigned long pthread_t;
typedef unsigned int pthread_key_t;
typedef void *(*thread_start_fn)(void *);
typedef void *(*mmap64_fn)(void *, size_t, int, int, int, off64_t);
typedef int (*pthread_create_fn)(pthread_t *, const void *, thread_start_fn, void *);

extern void *dlsym(void *handle, const char *name);
extern int munmap(void *addr, size_t length);
extern int *__errno_location(void);
extern void *malloc(size_t size);
extern void free(void *ptr);
extern int sched_yield(void);
extern int pthread_key_create(pthread_key_t *key, void (*destructor)(void *));
extern int pthread_setspecific(pthread_key_t key, const void *value);
long syscall(long number, ...);

#define RTLD_NEXT ((void *)-1l)
#define MAP_FAILED ((void *)-1)
#define MAP_FIXED_NOREPLACE 0x100000
#define EAGAIN 11
#define EEXIST 17
#define ENOSYS 38
#define SYS_modify_ldt 123
#define SYS_set_thread_area 243

/* 1. qemu treats MAP_FIXED_NOREPLACE as a plain hint and returns some other address when
   the range is taken. Wine then keeps those stray mappings as reservations, probes the
   whole upper 2 GiB in 64 KiB steps (about a minute per process) and can lose the page at
   0x7ffe0000. Answer like the kernel: the exact address or EEXIST. */
void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    static mmap64_fn real_mmap64;
    if (!real_mmap64) real_mmap64 = (mmap64_fn)dlsym(RTLD_NEXT, "mmap64");
    if (!(flags & MAP_FIXED_NOREPLACE)) return real_mmap64(addr, length, prot, flags, fd, offset);

    void *mapped = real_mmap64(addr, length, prot, flags & ~MAP_FIXED_NOREPLACE, fd, offset);
    if (mapped != MAP_FAILED && mapped != addr)
    {
        munmap(mapped, length);
        *__errno_location() = EEXIST;
        return MAP_FAILED;
    }
    return mapped;
}

/* 2. qemu keeps one GDT for all threads, so each new thread overwrites the shared
   descriptors behind %gs (glibc's TLS) and %fs (Wine's TEB). Wine reloads both on every
   syscall and signal and then runs on another thread's TLS and TEB: programs that start
   threads in quick succession crash. Give each thread a private LDT descriptor for %gs, and
   refuse Wine's "try a GDT slot first" for %fs so it takes its per-thread LDT path. Seeing
   an LDT %gs, Wine keeps its own LDT entries at 512 and up. */
#define FIRST_GS_ENTRY 1
#define GS_ENTRY_LIMIT 512

struct user_desc
{
    unsigned int entry_number, base_addr, limit;
    unsigned int seg_32bit : 1, contents : 2, read_exec_only : 1, limit_in_pages : 1,
        seg_not_present : 1, useable : 1;
};

static volatile char gs_entry_used[GS_ENTRY_LIMIT];
static volatile unsigned int last_gs_entry;
static pthread_key_t gs_entry_key;
static unsigned short shared_tls_selector; /* glibc's GDT slot; 0 while inactive */
static volatile int thread_creation_lock;

static void release_gs_entry(void *entry)
{
    __sync_lock_release(&gs_entry_used[(unsigned int)(size_t)entry]);
}

/* Round-robin, so a just-released entry, maybe still loaded by its exiting thread, is
   reused last. */
static unsigned int claim_gs_entry(void)
{
    for (unsigned int tries = 0; tries < GS_ENTRY_LIMIT - FIRST_GS_ENTRY; ++tries)
    {
        unsigned int entry = FIRST_GS_ENTRY + __sync_fetch_and_add(&last_gs_entry, 1) %
                                                  (GS_ENTRY_LIMIT - FIRST_GS_ENTRY);
        if (!__sync_lock_test_and_set(&gs_entry_used[entry], 1)) return entry;
    }
    return 0;
}

static unsigned short current_gs(void)
{
    unsigned short selector;
    __asm__ volatile("movw %%gs, %0" : "=r"(selector));
    return selector;
}

static void load_gs(unsigned short selector)
{
    __asm__ volatile("movw %0, %%gs" : : "r"(selector) : "memory");
}

static unsigned int current_tls_base(void)
{
    unsigned int base;
    __asm__ volatile("movl %%gs:0, %0" : "=r"(base)); /* glibc's TCB points at itself */
    return base;
}

static int move_tls_to_private_ldt_entry(void)
{
    unsigned int entry = claim_gs_entry();
    if (!entry) return 0; /* keep the shared slot: better than failing outright */

    struct user_desc desc = {entry, current_tls_base(), 0xfffff, 1, 0, 0, 1, 0, 1};
    if (syscall(SYS_modify_ldt, 0x11, &desc, sizeof desc) != 0)
    {
        release_gs_entry((void *)(size_t)entry);
        return 0;
    }
    load_gs((unsigned short)((entry << 3) | 7)); /* LDT, ring 3 */
    pthread_setspecific(gs_entry_key, (void *)(size_t)entry);
    return 1;
}

long syscall(long number, ...)
{
    static long (*real_syscall)(long, ...);
    if (!real_syscall) real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");

    __builtin_va_list args;
    __builtin_va_start(args, number);
    long arg[6];
    for (int i = 0; i < 6; ++i) arg[i] = __builtin_va_arg(args, long);
    __builtin_va_end(args);

    if (shared_tls_selector && number == SYS_set_thread_area &&
        ((struct user_desc *)arg[0])->entry_number == (unsigned int)-1)
    {
        *__errno_location() = ENOSYS;
        return -1;
    }
    return real_syscall(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}

struct thread_start
{
    thread_start_fn start;
    void *arg;
    volatile int moved;
};

static void *start_with_private_gs(void *param)
{
    struct thread_start *launch = param;
    thread_start_fn start = launch->start;
    void *arg = launch->arg;
    load_gs(current_gs()); /* the shared slot holds this thread's TLS right now */
    move_tls_to_private_ldt_entry();
    __sync_lock_test_and_set(&launch->moved, 1); /* the creator frees launch after this */
    return start(arg);
}

/* glibc gives the child the TLS slot number found in %gs, and only GDT slots are accepted
   there. So the creator briefly points the shared slot at its own TLS for the clone, and
   holds other creators off until the child has moved to its own LDT entry. */
int pthread_create(pthread_t *thread, const void *attr, thread_start_fn start, void *arg)
{
    static pthread_create_fn real_pthread_create;
    if (!real_pthread_create)
        real_pthread_create = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (!shared_tls_selector) return real_pthread_create(thread, attr, start, arg);

    struct thread_start *launch = malloc(sizeof *launch);
    if (!launch) return EAGAIN;
    launch->start = start;
    launch->arg = arg;
    launch->moved = 0;

    while (__sync_lock_test_and_set(&thread_creation_lock, 1)) sched_yield();
    unsigned short own_selector = current_gs();
    struct user_desc shared = {shared_tls_selector >> 3, current_tls_base(), 0xfffff, 1, 0, 0, 1, 0, 1};
    int status = EAGAIN;
    if (syscall(SYS_set_thread_area, &shared) == 0)
    {
        load_gs(shared_tls_selector);
        status = real_pthread_create(thread, attr, start_with_private_gs, launch);
        load_gs(own_selector);
        if (status == 0)
            while (!launch->moved) sched_yield();
    }
    __sync_lock_release(&thread_creation_lock);
    free(launch);
    return status;
}

/* 3. qemu leaves the trap number in the signal context at -1. Wine's handlers dispatch on
   it, so every fault became an illegal instruction: no access violations, guard pages or
   integer division by zero. Fill in the trap the signal implies before Wine looks. */
#define SIGFPE 8
#define SIGSEGV 11
#define SA_SIGINFO 4
#define SI_KERNEL 0x80
#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define TRAP_DIVIDE 0
#define TRAP_OVERFLOW 4
#define TRAP_PROTECTION_FAULT 13
#define TRAP_PAGE_FAULT 14
#define TRAP_X87_FAULT 16
#define UCONTEXT_GREGS_OFFSET 20 /* uc_flags, uc_link, uc_stack */
#define REG_TRAPNO 12

typedef void (*signal_handler_fn)(int, void *, void *);
struct libc_sigaction /* glibc's struct sigaction on i386 */
{
    signal_handler_fn handler;
    unsigned int mask[32];
    int flags;
    void (*restorer)(void);
};
struct siginfo_prefix
{
    int signo, error_number, code;
};

static signal_handler_fn wine_segv_handler, wine_fpe_handler;

static int trap_for(int signal, int code)
{
    if (signal == SIGSEGV) return code == SI_KERNEL ? TRAP_PROTECTION_FAULT : TRAP_PAGE_FAULT;
    if (code == FPE_INTDIV) return TRAP_DIVIDE;
    if (code == FPE_INTOVF) return TRAP_OVERFLOW;
    return TRAP_X87_FAULT;
}

static void handle_with_trap_number(int signal, void *info, void *ucontext)
{
    int *gregs = (int *)((char *)ucontext + UCONTEXT_GREGS_OFFSET);
    if (gregs[REG_TRAPNO] == -1) gregs[REG_TRAPNO] = trap_for(signal, ((struct siginfo_prefix *)info)->code);
    (signal == SIGSEGV ? wine_segv_handler : wine_fpe_handler)(signal, info, ucontext);
}

int sigaction(int signal, const struct libc_sigaction *action, struct libc_sigaction *old)
{
    static int (*real_sigaction)(int, const struct libc_sigaction *, struct libc_sigaction *);
    if (!real_sigaction) real_sigaction = (int (*)(int, const struct libc_sigaction *,
                                                   struct libc_sigaction *))dlsym(RTLD_NEXT, "sigaction");
    if (!action || !(action->flags & SA_SIGINFO) || (signal != SIGSEGV && signal != SIGFPE))
        return real_sigaction(signal, action, old);

    struct libc_sigaction wrapped = *action;
    *(signal == SIGSEGV ? &wine_segv_handler : &wine_fpe_handler) = action->handler;
    wrapped.handler = handle_with_trap_number;
    return real_sigaction(signal, &wrapped, old);
}

__attribute__((constructor)) static void move_main_thread_tls(void)
{
    unsigned short selector = current_gs();
    pthread_key_create(&gs_entry_key, release_gs_entry);
    if (move_tls_to_private_ldt_entry()) shared_tls_selector = selector;
}
EOF
}

build_qemu_fix_library() {
    local source=$CACHE_DIR/src/qemufix.c
    local lib32=$CACHE_DIR/lib/i386-linux-gnu/libpinnix-qemufix.so
    local lib64=$CACHE_DIR/lib/x86_64-linux-gnu/libpinnix-qemufix.so
    local fresh
    fresh=$(write_qemu_fix_source)
    if [ -f "$lib32" ] && [ -f "$lib64" ] && [ "$(cat "$source" 2>/dev/null)" = "$fresh" ]; then
        return 0
    fi

    log "building the qemu preload library"
    mkdir -p "${source%/*}" "${lib32%/*}" "${lib64%/*}"
    printf '%s\n' "$fresh" >"$source"
    # No i386 libc headers or crt files here: link straight against the i386 libc that
    # wine32 pulled in.
    gcc -m32 -O2 -Wall -Wextra -Werror -fPIC -shared -nostdlib -o "$lib32" "$source" \
        /usr/lib/i386-linux-gnu/libc.so.6
    echo 'void pinnix_qemufix_unused(void) {}' |
        gcc -O2 -fPIC -shared -nostdlib -x c -o "$lib64" -
}

# Environment of every Wine process started here; wine-run.sh sets the same.
wine_env() {
    local prefix=$1
    echo "WINEPREFIX=$prefix"
    echo "WINEDEBUG=-all"
    echo "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
    echo "LD_PRELOAD=$CACHE_DIR/\$LIB/libpinnix-qemufix.so"
}

prefix_is_current() {
    local prefix=$1
    [ -f "$prefix/system.reg" ] &&
        [ "$(tr -d '\r\n' <"$prefix/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y /usr/share/wine/wine.inf)" ]
}

# Creates (or brings up to date) the prefix for one architecture: win32 or win64.
prepare_prefix() {
    local arch=$1 prefix=$CACHE_DIR/wine${1#win} loader
    case $arch in
    win32) loader=/usr/lib/wine/wine ;;
    win64) loader=/usr/lib/wine/wine64 ;;
    esac
    prefix_is_current "$prefix" && return 0

    log "creating $prefix (log: $CACHE_DIR/$arch-boot.log)"
    mkdir -p "$CACHE_DIR"
    local started=$SECONDS
    # A prefix without system.reg is a leftover of an interrupted boot.
    [ -f "$prefix/system.reg" ] || rm -rf "$prefix"
    local -a environment
    mapfile -t environment < <(wine_env "$prefix")
    env "${environment[@]}" WINEARCH="$arch" "$loader" wineboot --init \
        </dev/null >"$CACHE_DIR/$arch-boot.log" 2>&1 || true
    env "${environment[@]}" wineserver -w
    if prefix_is_current "$prefix"; then
        log "$prefix ready after $((SECONDS - started)) s"
    else
        log "$prefix could not be created"
        return 1
    fi
}

# Builds a tiny program for the given mingw target and runs it once through wine-run.sh.
check_mode() {
    local target=$1 workdir=$2
    local program=$workdir/check-$target.exe
    printf '#include <stdio.h>\nint main(void) { puts("pinnix wine check"); return 42; }\n' \
        >"$workdir/check.c"
    "$target-gcc-posix" -O2 -o "$program" "$workdir/check.c" || return 1
    local output status=0
    output=$(cd "$workdir" && timeout 300 "$SCRIPT_DIR/wine-run.sh" "$program" </dev/null) || status=$?
    # The Windows C runtime ends lines with CR LF.
    [ "$status" -eq 42 ] && [ "$output" = $'pinnix wine check\r' ]
}

main() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup-wine: run as root" >&2
        exit 1
    fi
    install_missing_packages
    register_qemu_i386 || log "cannot register qemu for 32-bit programs; only wine64 can work"
    build_qemu_fix_library || log "cannot build the qemu preload library; 32-bit Wine will crawl"
    prepare_prefix win32 || true
    prepare_prefix win64 || true

    local mode=none
    workdir=$(mktemp -d)
    trap 'rm -rf "$workdir"' EXIT
    if check_mode i686-w64-mingw32 "$workdir"; then
        mode=wine32
    elif check_mode x86_64-w64-mingw32 "$workdir"; then
        mode=wine64
    fi
    echo "$mode"
    [ "$mode" != none ]
}

main "$@"
