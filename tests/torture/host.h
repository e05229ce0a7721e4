// The processes a scenario runs: the host, and the short processes it starts.
#ifndef VORN_TORTURE_HOST_H
#define VORN_TORTURE_HOST_H

namespace torture {

// Each is main's body for its role; shm names the shared record's descriptor.
int host_main(const char *self, const char *seed, const char *dir, const char *shm);
int writer_main(const char *self, const char *slot, const char *shm);
int child_main(const char *self, const char *shm);

}  // namespace torture

#endif  // VORN_TORTURE_HOST_H
