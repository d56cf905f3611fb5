/* An entry point that leaves by a tail jump to kernel32 when the DLL is loaded: it puts
   HeapFree's arguments (the process heap, 0, NULL) where its own three were, and jumps, so
   that HeapFree returns TRUE straight to the loader. The call's return address is the
   loader's, outside the DLL's image, but the call is the entry point's doing: the DLL check
   must refuse it. The heap comes from the process block (fs:0x30, +0x18), so that the jump is
   the one call. */
__asm__(
    ".globl _DllMain@12\n"
    "_DllMain@12:\n\t"
    "cmpl $1, 8(%esp)\n\t" /* DLL_PROCESS_ATTACH */
    "jne 1f\n\t"
    "movl %fs:0x30, %eax\n\t"
    "movl 0x18(%eax), %eax\n\t"
    "movl %eax, 4(%esp)\n\t"
    "movl $0, 8(%esp)\n\t"
    "movl $0, 12(%esp)\n\t"
    "jmp *__imp__HeapFree@12\n"
    "1:\n\t"
    "movl $1, %eax\n\t"
    "ret $12");
