/* The smallest host: bring the layer up, log one line, close the log. */
/* Apart from vorn-host: built outside the tree, against the installed package. */
#include <stdarg.h>

#include <vorn_frame.h>
#include <vorn_log.h>

/* A wrapper of the host's own, as C code often has one: its values go on
 * through vorn_log_vwrite, at a level named by the header. */
static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vorn_log_vwrite(VORN_LOG_INFO, format, args);
    va_end(args);
}

int main(int argc, char **argv)
{
    if (argc < 2 || vorn_frame_main() != 0)
        return 1;
    say("consumer %s", argv[1]);
    vorn_log_flush(vorn_log_get());
    return 0;
}
