// Preloaded behind the ThreadSanitizer runtime into an uninstrumented
// interpreter: once the runtime is in, the interpreter's own environment
// no longer names it, so that the shells and programs it starts run
// without it (the shells crash under it).
#include <cstdlib>

__attribute__((constructor)) static void ForgetThePreload() { unsetenv("LD_PRELOAD"); }
