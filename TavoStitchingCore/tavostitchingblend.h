// Device images, device memory and the kernel launch wrappers. Host code
// includes this header only; it never needs a CUDA header.
#ifndef TAVOSTITCHINGBLEND_H
#define TAVOSTITCHINGBLEND_H

#include "tavostitchingcore_export.h"

#include <cstdint>

// An 8-bit four-channel image in device memory: rows tightly packed, the
// bytes of a pixel in the order of a 32-bit QImage pixel, channel 3 alpha.
// The record does not own its buffer; release it once with freeDeviceImage.
// A non-positive size or a null data pointer means: no image.
struct DeviceImage {
    int width;
    int height;
    unsigned char *data;
};

// The signed 16-bit working image of the blending pipeline: four channels per
// pixel on the same 0 ... 255 scale as DeviceImage, negative values allowed.
struct DeviceImage16 {
    int width;
    int height;
    std::int16_t *data;
};

// 3 x 3 matrix, row by row, mapping (X, Y, 1) as a column vector.
struct CudaMatrix {
    double m[3][3];
};

// Doubles in device memory: the small tables that a kernel reads beside its
// images. The record does not own its buffer; release it once with
// freeDeviceTable. A non-positive count or a null data pointer means: no
// table.
struct DeviceTable {
    int count;
    double *data;
};

// A camera as the projection warp reads it (see TavoStitchingCamera): the
// rotation world to camera, row by row, the focal length and principal point
// in pixels, and the radial term.
struct CudaCamera {
    double rotation[3][3];
    double focalPx;
    double principalX;
    double principalY;
    double k1;
};

// Allocates width x height x 4 bytes; data is null when the size is not
// positive or the allocation fails.
TAVOSTITCHINGCORE_EXPORT DeviceImage allocDeviceImage(int width, int height);
// Allocates width x height x 8 bytes; data is null when the size is not
// positive or the allocation fails.
TAVOSTITCHINGCORE_EXPORT DeviceImage16 allocDeviceImage16(int width, int height);
// Releases the buffer; a record with null data is ignored.
TAVOSTITCHINGCORE_EXPORT void freeDeviceImage(DeviceImage image);
TAVOSTITCHINGCORE_EXPORT void freeDeviceImage(DeviceImage16 image);

// Whole-image copies between host memory and a device image (width x height
// pixels, tightly packed); they return false and copy nothing when the record
// holds no image or the host pointer is null.
TAVOSTITCHINGCORE_EXPORT bool copyToDevice(DeviceImage dst, const void *hostPixels);
TAVOSTITCHINGCORE_EXPORT bool copyToDevice(DeviceImage16 dst, const void *hostSamples);
TAVOSTITCHINGCORE_EXPORT bool copyFromDevice(void *hostPixels, DeviceImage src);
TAVOSTITCHINGCORE_EXPORT bool copyFromDevice(void *hostSamples, DeviceImage16 src);
// Allocates count doubles; data is null when count is not positive or the
// allocation fails.
TAVOSTITCHINGCORE_EXPORT DeviceTable allocDeviceTable(int count);
// Releases the buffer; a record with null data is ignored.
TAVOSTITCHINGCORE_EXPORT void freeDeviceTable(DeviceTable table);
// Copies count doubles from host memory; false, copying nothing, when the
// record holds no table or the host pointer is null.
TAVOSTITCHINGCORE_EXPORT bool copyToDevice(DeviceTable dst, const double *hostValues);
// Sets every byte of the image to byteValue.
TAVOSTITCHINGCORE_EXPORT bool fillDeviceImage(DeviceImage image, int byteValue);
// Waits until all device work queued so far has finished.
TAVOSTITCHINGCORE_EXPORT void waitForDevice();

// The backend that runs the image operations in this process: "host" (every
// CPU core) or "cuda", chosen at the first image operation (see
// tavostitchingdevice.h); "none" when the environment variable TAVO_DEVICE
// names neither. Callers ask this at run time; no build setting of the
// library reaches them.
TAVOSTITCHINGCORE_EXPORT const char *deviceBackendName();

// True when the backend in use can give a buffer of this many bytes now: the
// CUDA device's free memory, or on the host backend the host's available
// memory. False when no backend can run; lastDeviceMemoryRefusal() gives the
// figures of a refusal.
TAVOSTITCHINGCORE_EXPORT bool deviceCanHold(std::uint64_t bytes);

// Launch wrappers: one per kernel, the grid in 8 x 8 blocks over the first
// argument. A launch whose records hold no usable buffer does nothing.
TAVOSTITCHINGCORE_EXPORT void transformCuda(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left,
                                            int top);
// Projects src, seen by camera, onto dst: dst pixel (x, y) shows the world
// ray (columns[x] rows[h + y], rows[y], columns[w + x] rows[h + y]) of a
// w x h dst, so columns holds 2 w values and rows 2 h. Transparent where the
// ray is behind the camera, beyond where the distortion folds back
// (1 + 3 k1 |p|^2 <= 0) or outside the photo; sampled as transformCuda
// samples. A launch whose tables have other lengths does nothing.
TAVOSTITCHINGCORE_EXPORT void projectCuda(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows,
                                          CudaCamera camera);
TAVOSTITCHINGCORE_EXPORT void extractSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX,
                                                  int offsetY);
TAVOSTITCHINGCORE_EXPORT void embedSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX,
                                                int offsetY, int padding);
TAVOSTITCHINGCORE_EXPORT void gaussianAndReduceCuda(DeviceImage16 dst, DeviceImage16 src);
TAVOSTITCHINGCORE_EXPORT void expandCuda(DeviceImage16 dst, DeviceImage16 src);
// The colour channels of dst: fine less, or level plus, the expansion of
// coarse, in one pass; the same bits as expandCuda into an image of dst's
// size followed by substractCuda or addCuda. dst may be fine or level
// itself, never coarse. Nothing happens unless fine or level has dst's size.
TAVOSTITCHINGCORE_EXPORT void subtractExpandedCuda(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse);
TAVOSTITCHINGCORE_EXPORT void addExpandedCuda(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse);
TAVOSTITCHINGCORE_EXPORT void substractCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
TAVOSTITCHINGCORE_EXPORT void addCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
TAVOSTITCHINGCORE_EXPORT void laplacianBlendCudaGradient(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
// Where one working image is not opaque and the other is, gives the first
// the colour of the second, so that uncovered zeros stay out of the bands.
TAVOSTITCHINGCORE_EXPORT void fillUncoveredCuda(DeviceImage16 image1, DeviceImage16 image2);
// Mixes img1 and img2 into the colour channels of dst, each channel of img2
// weighing the same channel of mask (0 ... 255) and img1 the rest, rounded to
// the nearest: a level of a multi-band blend along any seam, with a level of
// the Gaussian pyramid of the seam's mask. All four have one size.
TAVOSTITCHINGCORE_EXPORT void blendByMaskCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2,
                                              DeviceImage16 mask);

#endif
