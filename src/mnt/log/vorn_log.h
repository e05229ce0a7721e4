/* Rotating file log: one text file named by VORN_LOG, shared by every thread. */
#ifndef VORN_LOG_H
#define VORN_LOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads VORN_LOG and prepares the logger; 0 on success, -1 when VORN_LOG is
 * unset, empty or 256 bytes or longer. Call once, before other threads log. */
int vorn_log_init(void);

/* Appends one line "<date time> [pid:..][tid:..][LEVEL]: <message>\n".
 * level is 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR, 4 EXCEPTION. */
void vorn_log_write(unsigned int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Writes out the buffered lines and closes the log file if it is open; argv
 * is a handle from vorn_log_get or NULL. Has the shape of a clean-up callback. */
void vorn_log_flush(void *argv);

/* The logger handle, to pass back to vorn_log_flush. */
void *vorn_log_get(void);

/* Internal steps of the logger, visible for the library's own use only. */
void _write_file(const char *msg, size_t len);
void _update_file(void);
void _backup_file(void);
uint64_t _get_file_size(const char *fullfilepath);

#ifdef __cplusplus
}
#endif

#endif /* VORN_LOG_H */
