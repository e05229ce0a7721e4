/* Fatal-signal handling: clean-up callbacks, a stack trace in the log, and an
 * end that tells a crash from a requested stop. */
#ifndef VORN_EXCEPTION_H
#define VORN_EXCEPTION_H

#ifdef __cplusplus
extern "C" {
#endif

/* A clean-up callback: one untyped argument, no result. */
typedef void vorn_exception_cb(void *argv);

/* Installs the handler for the eleven fatal signals; always returns 0. */
int vorn_exception_init(void);

/* Registers a callback and its argument; up to five, later ones are dropped.
 * Must not be called from a callback. */
void vorn_exception_handle_add(vorn_exception_cb *cb, void *argv);

/* The signal handler: runs the callbacks, writes the trace, then ends the
 * process by the same signal after a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
 * SIGTRAP, SIGABRT) and with exit status 0 after any other. */
void vorn_exception_proc(int signal_type) __attribute__((noreturn));

/* Writes the calling thread's stack trace into the log and closes the log. */
void vorn_exception_trace(int signal_type);

#ifdef __cplusplus
}
#endif

#endif /* VORN_EXCEPTION_H */
