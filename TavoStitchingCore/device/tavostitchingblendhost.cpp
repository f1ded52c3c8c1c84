// The host backend: the kernel source compiled by the C++ compiler against
// the stand-in runtime (hostcuda/), with the host's row forms (hostrows/).
#include "tavostitchingblend.cu"
