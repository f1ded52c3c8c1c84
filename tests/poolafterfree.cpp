// Writes into a device buffer after freeing it. The host backend keeps the
// freed block in its pool for the next allocation; under AddressSanitizer
// the write must still be reported as a use after free (the pool poisons
// what it keeps), so the test passes when ASan's report appears.
#include <tavostitchingblend.h>

#include <cstdio>

int main()
{
    // 256 KiB: large enough for the pool to keep the block.
    DeviceImage image = allocDeviceImage(256, 256);
    if (!image.data) {
        std::fprintf(stderr, "poolafterfree: allocation failed\n");
        return 1;
    }
    freeDeviceImage(image);
    volatile unsigned char *freed = image.data;
    freed[1000] = 1;
    std::printf("poolafterfree: the write after free went unreported\n");
    return 1;
}
