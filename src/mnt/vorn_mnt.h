/* Maintenance start-up: the log, then the fatal-signal handler, then the
 * log's close registered as a clean-up callback. */
#ifndef VORN_MNT_H
#define VORN_MNT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every step succeeded, else the first non-zero status unchanged. */
int vorn_mnt_init(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_MNT_H */
