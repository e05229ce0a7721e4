/* A host that loads the frame library by its path at run time, as a plugin
 * host would, brings the layer up, unloads the library again and waits for
 * a signal. Reports go to standard output, one line each. Apart from
 * vorn-host, which links the layer: this one must reach it through dlopen alone. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: dl_host LIBVORNFRAME\n");
        return 2;
    }
    void *frame = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (frame == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    int (*frame_main)(void) = (int (*)(void))dlsym(frame, "vorn_frame_main");
    if (frame_main == NULL) {
        fprintf(stderr, "dlsym: %s\n", dlerror());
        return 2;
    }
    printf("frame %d\n", frame_main());
    dlclose(frame);
    printf("unloaded\nwaiting\n");
    fflush(stdout);
    for (;;)
        pause();
}
