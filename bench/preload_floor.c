/* The floor of a preload's cost: a library that does nothing, loaded the
 * same way. Its extra start-up time is the loader's alone. */
int vorn_preload_floor;
