/* Rotating file log: one text file named by VORN_LOG, shared by every thread. */
#ifndef VORN_LOG_H
#define VORN_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads VORN_LOG and prepares the logger; 0 on success, -1 when VORN_LOG is
 * unset, empty or 256 bytes or longer. Call once, before other threads log. */
int vorn_log_init(void);

/* The levels a line carries, by the name the line shows. These are not
 * syslog's numbers: LOG_WARNING (4) or LOG_INFO (6) passed as a level would
 * show as EXCEPTION or as no level at all. */
enum vorn_log_level {
  VORN_LOG_DEBUG = 0,
  VORN_LOG_INFO = 1,
  VORN_LOG_WARN = 2,
  VORN_LOG_ERROR = 3,
  VORN_LOG_EXCEPTION = 4
};

/* Appends one line "<date time> [pid:..][tid:..][LEVEL]: <message>\n".
 * level is one of vorn_log_level: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR, 4 EXCEPTION. */
void vorn_log_write(unsigned int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The same with the values in a va_list, for a wrapper that passes its own
 * on. args is read as vprintf reads it: the caller ends it with va_end. */
void vorn_log_vwrite(unsigned int level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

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
