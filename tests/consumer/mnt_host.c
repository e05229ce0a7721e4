/* A host that links the maintenance library alone and starts it directly. */
/* Apart from vorn-host: built outside the tree, against the installed package. */
#include <vorn_log.h>
#include <vorn_mnt.h>

int main(int argc, char **argv)
{
    if (argc < 2 || vorn_mnt_init() != 0)
        return 1;
    vorn_log_write(1, "consumer %s", argv[1]);
    vorn_log_flush(vorn_log_get());
    return 0;
}
