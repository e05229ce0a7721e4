/* BENCH_SYMBOLS local functions of one byte each: a symbol table of that
 * size that the loader exports nothing of. */
        .text
        .altmacro
        .macro one_symbol i
        .type bench_local_\i, @function
bench_local_\i:
        ret
        .size bench_local_\i, 1
        .endm
        .set count, 0
        .rept BENCH_SYMBOLS
        one_symbol %count
        .set count, count + 1
        .endr
        .section .note.GNU-stack, "", @progbits
