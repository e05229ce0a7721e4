/* A host whose worker thread writes through a null pointer: the crash that
 * the README reads back with vorn-crash. scripts/sample_output.sh runs it. */
#include <pthread.h>
#include <stddef.h>

#include <vorn_frame.h>
#include <vorn_log.h>

struct request {
    const char *path;
    int *hits; /* never set: the fault */
};

static void count_hit(struct request *r)
{
    *r->hits += 1;
}

static void handle(struct request *r)
{
    vorn_log_write(1, "serving %s", r->path);
    count_hit(r);
}

static void *serve(void *arg)
{
    handle(arg);
    return NULL;
}

int main(void)
{
    if (vorn_frame_main() != 0)
        return 1;
    vorn_log_write(1, "host up, serving on port %d", 8080);
    struct request r = {"/index.html", NULL};
    pthread_t worker;
    pthread_create(&worker, NULL, serve, &r);
    pthread_join(worker, NULL);
    return 0;
}
