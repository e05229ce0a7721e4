/* Frame entry: the one call through which a host brings the layer up. */
#ifndef VORN_FRAME_H
#define VORN_FRAME_H

#ifdef __cplusplus
extern "C" {
#endif

/* Call once, early, before other threads log. 0 when the layer is up;
 * otherwise the start-up's non-zero status (-1: VORN_LOG unusable). */
int vorn_frame_main(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_FRAME_H */
