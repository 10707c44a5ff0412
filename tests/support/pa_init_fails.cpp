// Preloaded into the program by a start-up test: an audio library that cannot be initialised.
#include <portaudio.h>

extern "C" PaError Pa_Initialize(void) {
  return paInternalError;
}
