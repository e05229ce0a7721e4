#include <vorn_frame.h>
#include <vorn_log.h>

int main(void)
{
    if (vorn_frame_main() != 0)        /* -1: VORN_LOG unset, empty or 256 bytes or longer */
        return 1;
    vorn_log_write(VORN_LOG_INFO, "host up, serving on port %d", 8080);
    /* ... the host's own work; any thread may log ... */
    return 0;                          /* the log is written out at exit */
}
