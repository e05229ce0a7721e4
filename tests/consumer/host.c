/* The smallest host: bring the layer up, log one line, close the log. */
/* Apart from vorn-host: built outside the tree, against the installed package. */
#include <vorn_frame.h>
#include <vorn_log.h>

int main(int argc, char **argv)
{
    if (argc < 2 || vorn_frame_main() != 0)
        return 1;
    vorn_log_write(1, "consumer %s", argv[1]);
    vorn_log_flush(vorn_log_get());
    return 0;
}
