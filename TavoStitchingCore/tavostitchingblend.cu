// All kernels of the library, their launch wrappers and the device memory
// operations. The same source is compiled by nvcc for the cuda backend and
// by the C++ compiler for the host backend (tavostitchingblendhost.cpp), so
// every pixel computes the same bits on both; neither compiler may contract a
// multiply and an add. Each compilation keeps its functions to itself and
// publishes them in one table (devicebackend.h).
#include "device/devicebackend.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Pixel addressing shared by every kernel
// ---------------------------------------------------------------------------

__host__ __device__ inline std::size_t pixelIndex(int x, int y, int width)
{
    return (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
}

// Positions are 64-bit wherever a sum of coordinates could pass the int
// range; within it they give the same bits as int arithmetic.
__host__ __device__ inline int clampIndex(long long p, int n)
{
    return p < 0 ? 0 : (p > n - 1 ? n - 1 : int(p));
}

__host__ __device__ inline int smallerOf(int a, int b)
{
    return a < b ? a : b;
}

__host__ __device__ inline unsigned char clampToByte(float value)
{
    // Clamp first, then truncate toward zero: no rounding anywhere. NaN
    // fails the first test and becomes 0.
    const float low = value > 0.0f ? value : 0.0f;
    const float clamped = low < 255.0f ? low : 255.0f;
    return (unsigned char)(int)clamped;
}

// The low 16 bits of a value, read as a signed 16-bit sample.
__host__ __device__ inline std::int16_t low16(int value)
{
    return (std::int16_t)(std::uint16_t)(unsigned int)value;
}

// ---------------------------------------------------------------------------
// Warp: inverse mapping and bilinear sampling
// ---------------------------------------------------------------------------

// Bilinear sample of src at (u, v), written to out; transparent black where
// the position lies outside the pixel centres of src (NaN included).
__host__ __device__ inline void sampleBilinear(unsigned char *out, const DeviceImage &src, float u, float v)
{
    if (!(u >= 0.0f && u <= float(src.width - 1) && v >= 0.0f && v <= float(src.height - 1))) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const int ix = int(u);
    const int iy = int(v);
    const float fx = u - float(ix);
    const float fy = v - float(iy);
    const int ix1 = smallerOf(ix + 1, src.width - 1);
    const int iy1 = smallerOf(iy + 1, src.height - 1);
    const unsigned char *p00 = src.data + pixelIndex(ix, iy, src.width);
    const unsigned char *p10 = src.data + pixelIndex(ix1, iy, src.width);
    const unsigned char *p01 = src.data + pixelIndex(ix, iy1, src.width);
    const unsigned char *p11 = src.data + pixelIndex(ix1, iy1, src.width);
    // Two linear interpolations, a + f * (b - a): equal neighbours give back
    // their value exactly, so an opaque image stays opaque. The four channels
    // run side by side without branches, which a CPU does four lanes wide.
    float value[4];
    for (int k = 0; k < 4; ++k) {
        const float a = float(p00[k]);
        const float b = float(p10[k]);
        const float c = float(p01[k]);
        const float d = float(p11[k]);
        const float upper = a + fx * (b - a);
        const float lower = c + fx * (d - c);
        value[k] = upper + fy * (lower - upper);
    }
    for (int k = 0; k < 4; ++k) {
        out[k] = clampToByte(value[k]);
    }
}

__global__ void transformCudaKernel(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const double (*m)[3] = inversedMatrix.m;
    const float X = float((long long)left + x);
    const float Y = float((long long)top + y);
    // Projected in double precision, then everything in single precision.
    float u = float(m[0][0] * X + m[0][1] * Y + m[0][2]);
    float v = float(m[1][0] * X + m[1][1] * Y + m[1][2]);
    const float w = float(m[2][0] * X + m[2][1] * Y + m[2][2]);
    if (w != 0.0f) {
        u = u / w;
        v = v / w;
    }
    sampleBilinear(dst.data + pixelIndex(x, y, dst.width), src, u, v);
}

// ---------------------------------------------------------------------------
// Projection warp: canvas rays through a camera onto its photo
// ---------------------------------------------------------------------------

// The ray of destination pixel (x, y) is (columns[x] rows[h + y], rows[y],
// columns[w + x] rows[h + y]) for a w x h destination: the host takes the
// sines and cosines once per column and row, so that the kernel needs only
// the four basic operations, which both backends round alike. Everything up
// to the photo position is in double precision, the sampling in single.
__global__ void projectCudaKernel(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows,
                                  CudaCamera camera)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const double scale = rows.data[std::size_t(dst.height) + std::size_t(y)];
    const double X = columns.data[x] * scale;
    const double Y = rows.data[y];
    const double Z = columns.data[std::size_t(dst.width) + std::size_t(x)] * scale;
    const double (*r)[3] = camera.rotation;
    const double cx = r[0][0] * X + r[0][1] * Y + r[0][2] * Z;
    const double cy = r[1][0] * X + r[1][1] * Y + r[1][2] * Z;
    const double cz = r[2][0] * X + r[2][1] * Y + r[2][2] * Z;
    unsigned char *out = dst.data + pixelIndex(x, y, dst.width);
    // Behind the camera; or so far out that the distortion, no longer
    // growing with the radius, would fold the ray back onto the photo.
    const double px = cx / cz;
    const double py = cy / cz;
    const double r2 = px * px + py * py;
    if (!(cz > 0.0) || !(1.0 + 3.0 * camera.k1 * r2 > 0.0)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const double distortion = 1.0 + camera.k1 * r2;
    const float u = float(camera.principalX + camera.focalPx * (px * distortion));
    const float v = float(camera.principalY + camera.focalPx * (py * distortion));
    sampleBilinear(out, src, u, v);
}

// ---------------------------------------------------------------------------
// Sub-images: 8-bit windows into 16-bit working images and back
// ---------------------------------------------------------------------------

__global__ void extractSubImageCudaKernel(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= image16.width || y >= image16.height) {
        return;
    }
    std::int16_t *out = image16.data + pixelIndex(x, y, image16.width);
    // 64-bit positions: an offset near the int limits must not wrap around.
    const long long sx = (long long)offsetX + x;
    const long long sy = (long long)offsetY + y;
    if (sx >= 0 && sx < ucharImage.width && sy >= 0 && sy < ucharImage.height) {
        const unsigned char *in = ucharImage.data + pixelIndex(int(sx), int(sy), ucharImage.width);
        for (int k = 0; k < 4; ++k) {
            out[k] = std::int16_t(in[k]);
        }
    } else {
        out[0] = out[1] = out[2] = out[3] = 0;
    }
}

__global__ void embedSubImageCudaKernel(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY,
                                        int padding)
{
    const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    // A negative padding excludes every pixel; the far borders in 64 bits,
    // where a negative padding would pass the int range.
    if (!(padding >= 0 && x >= unsigned(padding) && (long long)x < (long long)image16.width - padding
          && y >= unsigned(padding) && (long long)y < (long long)image16.height - padding)) {
        return;
    }
    const long long sx = (long long)offsetX + x;
    const long long sy = (long long)offsetY + y;
    if (!(sx >= 0 && sx < ucharImage.width && sy >= 0 && sy < ucharImage.height)) {
        return;
    }
    unsigned char *out = ucharImage.data + pixelIndex(int(sx), int(sy), ucharImage.width);
    if (out[3] != 255) {
        return;
    }
    const std::int16_t *in = image16.data + pixelIndex(int(x), int(y), image16.width);
    // At alpha 0 and 255 the mix below is exact: it gives back D, and S
    // clamped and truncated. Those are nearly all pixels of a blend.
    if (in[3] == 0) {
        return;
    }
    if (in[3] == 255) {
        for (int k = 0; k < 3; ++k) {
            out[k] = clampToByte(float(in[k]));
        }
        return;
    }
    const float a = float(in[3]) / 255.0f;
    for (int k = 0; k < 3; ++k) {
        // S * a in single precision, the sum with D * (1 - a) in double.
        const float sourcePart = float(in[k]) * a;
        const float value = float(double(sourcePart) + double(out[k]) * (1.0 - double(a)));
        out[k] = clampToByte(value);
    }
}

// ---------------------------------------------------------------------------
// Pyramids: reduce, expand, and the band arithmetic (colour channels only;
// channel 3 of a destination is never written)
// ---------------------------------------------------------------------------

__global__ void gaussianAndReduceCudaKernel(DeviceImage16 dst, DeviceImage16 src)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const float w[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    std::int16_t *out = dst.data + pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        // Every product and partial sum is exact in single precision.
        float acc = 0.0f;
        for (int i = -2; i <= 2; ++i) {
            const int sy = clampIndex(2LL * y + i, src.height);
            for (int j = -2; j <= 2; ++j) {
                const int sx = clampIndex(2LL * x + j, src.width);
                acc += float(src.data[pixelIndex(sx, sy, src.width) + k]) * w[i + 2] * w[j + 2];
            }
        }
        out[k] = low16(int(acc));
    }
}

// Channel k of the expansion of src at destination pixel (x, y).
__host__ __device__ inline std::int16_t expandedSample(const DeviceImage16 &src, int x, int y, int k)
{
    const float w[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    float acc = 0.0f;
    for (int i = -2; i <= 2; ++i) {
        const long long row = (long long)y + i;
        if (row % 2 != 0) {
            continue;
        }
        const int sy = clampIndex(row / 2, src.height);
        for (int j = -2; j <= 2; ++j) {
            const long long column = (long long)x + j;
            if (column % 2 != 0) {
                continue;
            }
            const int sx = clampIndex(column / 2, src.width);
            acc += float(src.data[pixelIndex(sx, sy, src.width) + k]) * 4.0f * w[i + 2] * w[j + 2];
        }
    }
    // Truncation toward zero: collapse sums can be negative.
    return low16(int(acc));
}

__global__ void expandCudaKernel(DeviceImage16 dst, DeviceImage16 src)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    std::int16_t *out = dst.data + pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        out[k] = expandedSample(src, x, y, k);
    }
}

// A level's band and a collapse's partial sum in one pass each, as
// substractCuda and addCuda give them from an expanded image, without it.
__global__ void subtractExpandedCudaKernel(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        dst.data[p + k] = low16(int(fine.data[p + k]) - int(expandedSample(coarse, x, y, k)));
    }
}

__global__ void addExpandedCudaKernel(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        dst.data[p + k] = low16(int(level.data[p + k]) + int(expandedSample(coarse, x, y, k)));
    }
}

__global__ void substractCudaKernel(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        dst.data[p + k] = low16(int(img1.data[p + k]) - int(img2.data[p + k]));
    }
}

__global__ void addCudaKernel(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        dst.data[p + k] = low16(int(img1.data[p + k]) + int(img2.data[p + k]));
    }
}

// ---------------------------------------------------------------------------
// Band blending: two levels joined at the middle column
// ---------------------------------------------------------------------------

__global__ void laplacianBlendCudaGradientKernel(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const int seam = dst.width / 2;
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 4; ++k) {
        if (x < seam) {
            dst.data[p + k] = img1.data[p + k];
        } else if (x > seam) {
            dst.data[p + k] = img2.data[p + k];
        } else {
            // 32-bit sum, halved toward zero.
            dst.data[p + k] = low16((int(img1.data[p + k]) + int(img2.data[p + k])) / 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Band blending along any seam: two levels mixed by a level of a mask's
// Gaussian pyramid
// ---------------------------------------------------------------------------

// Each colour channel of img2 weighs the mask's same channel (0 ... 255,
// clamped), img1 the rest; rounded half away from zero, in integers, so that
// a weight of 0 or 255 gives one level back exactly and two equal levels give
// themselves. Channel 3 is never written.
__global__ void blendByMaskCudaKernel(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst.width || y >= dst.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, dst.width);
    for (int k = 0; k < 3; ++k) {
        const int raw = mask.data[p + k];
        const int weight = raw < 0 ? 0 : (raw > 255 ? 255 : raw);
        const int sum = int(img1.data[p + k]) * (255 - weight) + int(img2.data[p + k]) * weight;
        const int rounded = sum >= 0 ? (sum + 127) / 255 : -((127 - sum) / 255);
        dst.data[p + k] = low16(rounded);
    }
}

// Where only one of the two working images is opaque, the other takes its
// colour; alpha stays as extracted.
__global__ void fillUncoveredCudaKernel(DeviceImage16 image1, DeviceImage16 image2)
{
    const int x = int(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= image1.width || y >= image1.height) {
        return;
    }
    const std::size_t p = pixelIndex(x, y, image1.width);
    std::int16_t *a = image1.data + p;
    std::int16_t *b = image2.data + p;
    const bool aOpaque = a[3] == 255;
    const bool bOpaque = b[3] == 255;
    if (aOpaque == bOpaque) {
        return;
    }
    std::int16_t *to = aOpaque ? b : a;
    const std::int16_t *from = aOpaque ? a : b;
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

} // namespace

// ---------------------------------------------------------------------------
// The backend: how a grid runs, and which kernels have a host row form
// ---------------------------------------------------------------------------

#ifdef __CUDACC__

// Whether the NVIDIA driver is installed: its library loads, and is released
// again at once. The runtime itself resolves the driver when first called, so
// a machine without it simply has no device.
#ifdef _WIN32
#include <windows.h>

namespace {
bool driverPresent()
{
    HMODULE driver = LoadLibraryW(L"nvcuda.dll");
    if (!driver) {
        return false;
    }
    FreeLibrary(driver);
    return true;
}
} // namespace
#else
#include <dlfcn.h>

namespace {
bool driverPresent()
{
    void *driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!driver) {
        return false;
    }
    dlclose(driver);
    return true;
}
} // namespace
#endif

namespace {

constexpr const char backendName[] = "cuda";

// The CUDA runtime queues the kernel on the default stream.
template <auto kernel, typename... Args>
void launchKernel(dim3 grid, dim3 block, Args... args)
{
    void *arguments[] = {&args...};
    cudaLaunchKernel(kernel, grid, block, arguments, 0, 0);
}

// On the device every kernel runs per pixel.
template <auto kernel, typename... Args>
bool runAsRows(Args...)
{
    return false;
}

} // namespace

#else

#include "hostrows.h"

#include <type_traits>

namespace {

constexpr const char backendName[] = "host";

// The stand-in runtime plays the driver.
using hostcuda::driverPresent;

// The host stand-in runs the grid on the CPU cores before it returns.
using hostcuda::launchKernel;

// The kernels that have a row form on the host, and the form; it gives the
// kernel's bits and is faster per pixel. Every other kernel, and a row form
// that cannot get its scratch memory, runs as the per-pixel kernel.
template <auto kernel>
struct RowForm {
    static constexpr std::nullptr_t rows = nullptr;
};
template <>
struct RowForm<transformCudaKernel> {
    static constexpr auto rows = hostrows::transformRows;
};
template <>
struct RowForm<projectCudaKernel> {
    static constexpr auto rows = hostrows::projectRows;
};
template <>
struct RowForm<blendByMaskCudaKernel> {
    static constexpr auto rows = hostrows::blendByMaskRows;
};
template <>
struct RowForm<extractSubImageCudaKernel> {
    static constexpr auto rows = hostrows::extractSubImageRows;
};
template <>
struct RowForm<gaussianAndReduceCudaKernel> {
    static constexpr auto rows = hostrows::gaussianAndReduceRows;
};
template <>
struct RowForm<expandCudaKernel> {
    static constexpr auto rows = hostrows::expandRows;
};
template <>
struct RowForm<subtractExpandedCudaKernel> {
    static constexpr auto rows = hostrows::subtractExpandedRows;
};
template <>
struct RowForm<addExpandedCudaKernel> {
    static constexpr auto rows = hostrows::addExpandedRows;
};

template <auto kernel, typename... Args>
bool runAsRows(Args... args)
{
    if constexpr (std::is_null_pointer_v<decltype(RowForm<kernel>::rows)>) {
        return false;
    } else {
        return hostrows::rowPathsEnabled && RowForm<kernel>::rows(args...);
    }
}

} // namespace

#endif

namespace {

// ---------------------------------------------------------------------------
// The one launch point: 8 x 8 blocks over the first argument
// ---------------------------------------------------------------------------

template <typename Record>
bool holdsImage(const Record &record)
{
    return record.width > 0 && record.height > 0 && record.data != nullptr;
}

// A record that claims pixels must have a buffer behind them; records without
// pixels are fine, kernels read nothing of them.
template <typename T>
bool safeToPass(const T &)
{
    return true;
}
bool safeToPass(const DeviceImage &record)
{
    return record.data != nullptr || record.width <= 0 || record.height <= 0;
}
bool safeToPass(const DeviceImage16 &record)
{
    return record.data != nullptr || record.width <= 0 || record.height <= 0;
}
bool safeToPass(const DeviceTable &record)
{
    return record.data != nullptr || record.count <= 0;
}

template <typename Record>
bool sameSize(const Record &a, const Record &b)
{
    return a.width == b.width && a.height == b.height;
}

// The filters read their source around every destination pixel, so the
// source must hold pixels; sizes outside the halving contract only clamp.
bool filterInputsHold(const DeviceImage16 &dst, const DeviceImage16 &src)
{
    return holdsImage(dst) && holdsImage(src);
}

// The warp compares single-precision positions with the source's last column
// and row, which are exact only up to 2^24 pixels.
bool warpSourceFits(const DeviceImage &src)
{
    return src.width <= (1 << 24) && src.height <= (1 << 24);
}

// The per-pixel kernels address all three images with the destination's
// geometry, so the other two must have exactly that size.
bool pixelwiseInputsMatch(const DeviceImage16 &dst, const DeviceImage16 &img1, const DeviceImage16 &img2)
{
    return holdsImage(dst) && holdsImage(img1) && holdsImage(img2) && sameSize(dst, img1) && sameSize(dst, img2);
}

template <auto kernel, typename First, typename... Rest>
void launchOverImage(First first, Rest... rest)
{
    if (!holdsImage(first) || !(safeToPass(rest) && ...)) {
        return;
    }
    if (runAsRows<kernel>(first, rest...)) {
        return;
    }
    const dim3 block(8, 8, 1);
    const dim3 grid((unsigned(first.width) + 7) / 8, (unsigned(first.height) + 7) / 8, 1);
    launchKernel<kernel>(grid, block, first, rest...);
}

template <typename Record>
Record allocRecord(int width, int height, std::size_t bytesPerPixel)
{
    Record record{width, height, nullptr};
    if (width <= 0 || height <= 0) {
        return record;
    }
    const std::uint64_t bytes = std::uint64_t(width) * std::uint64_t(height) * bytesPerPixel;
    void *pointer = nullptr;
    if (cudaMalloc(&pointer, std::size_t(bytes)) == cudaSuccess) {
        record.data = static_cast<decltype(record.data)>(pointer);
    }
    return record;
}

template <typename Record>
std::size_t recordBytes(const Record &record)
{
    return std::size_t(record.width) * std::size_t(record.height) * 4 * sizeof(*record.data);
}

// ---------------------------------------------------------------------------
// Device memory
// ---------------------------------------------------------------------------

DeviceImage allocDeviceImage(int width, int height)
{
    DeviceImage image = allocRecord<DeviceImage>(width, height, 4);
    cudaDeviceSynchronize();
    return image;
}

DeviceImage16 allocDeviceImage16(int width, int height)
{
    cudaDeviceSynchronize();
    DeviceImage16 image = allocRecord<DeviceImage16>(width, height, 8);
    cudaDeviceSynchronize();
    return image;
}

void freeDeviceImage(DeviceImage image)
{
    if (image.data) {
        cudaFree(image.data);
    }
}

void freeDeviceImage16(DeviceImage16 image)
{
    if (image.data) {
        cudaFree(image.data);
    }
}

bool copyToDevice(DeviceImage dst, const void *hostPixels)
{
    return holdsImage(dst) && hostPixels
        && cudaMemcpy(dst.data, hostPixels, recordBytes(dst), cudaMemcpyHostToDevice) == cudaSuccess;
}

bool copyToDevice16(DeviceImage16 dst, const void *hostSamples)
{
    return holdsImage(dst) && hostSamples
        && cudaMemcpy(dst.data, hostSamples, recordBytes(dst), cudaMemcpyHostToDevice) == cudaSuccess;
}

bool copyFromDevice(void *hostPixels, DeviceImage src)
{
    return holdsImage(src) && hostPixels
        && cudaMemcpy(hostPixels, src.data, recordBytes(src), cudaMemcpyDeviceToHost) == cudaSuccess;
}

bool copyFromDevice16(void *hostSamples, DeviceImage16 src)
{
    return holdsImage(src) && hostSamples
        && cudaMemcpy(hostSamples, src.data, recordBytes(src), cudaMemcpyDeviceToHost) == cudaSuccess;
}

bool fillDeviceImage(DeviceImage image, int byteValue)
{
    return holdsImage(image) && cudaMemset(image.data, byteValue, recordBytes(image)) == cudaSuccess;
}

DeviceTable allocDeviceTable(int count)
{
    DeviceTable table{count, nullptr};
    if (count <= 0) {
        return table;
    }
    void *pointer = nullptr;
    if (cudaMalloc(&pointer, std::size_t(count) * sizeof(double)) == cudaSuccess) {
        table.data = static_cast<double *>(pointer);
    }
    cudaDeviceSynchronize();
    return table;
}

void freeDeviceTable(DeviceTable table)
{
    if (table.data) {
        cudaFree(table.data);
    }
}

bool copyTableToDevice(DeviceTable dst, const double *hostValues)
{
    return dst.count > 0 && dst.data && hostValues
        && cudaMemcpy(dst.data, hostValues, std::size_t(dst.count) * sizeof(double), cudaMemcpyHostToDevice)
        == cudaSuccess;
}

void waitForDevice()
{
    cudaDeviceSynchronize();
}

bool memoryInfo(std::uint64_t &freeBytes, std::uint64_t &totalBytes)
{
    std::size_t free = 0;
    std::size_t total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
        return false;
    }
    freeBytes = free;
    totalBytes = total;
    return true;
}

// ---------------------------------------------------------------------------
// Device queries for detection, and the choice of the device
// ---------------------------------------------------------------------------

bool deviceCount(int &count)
{
    count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess;
}

DeviceDescription deviceDescription(int device)
{
    DeviceDescription description{};
    cudaDeviceProp properties{};
    if (cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
        return description;
    }
    std::memcpy(description.name, properties.name, sizeof description.name - 1);
    description.totalGlobalMem = properties.totalGlobalMem;
    description.major = properties.major;
    description.minor = properties.minor;
    description.multiProcessorCount = properties.multiProcessorCount;
    return description;
}

// Freeing nothing creates the device's context: a device that cannot take
// one fails here, before any image work.
bool useDevice(int device)
{
    return cudaSetDevice(device) == cudaSuccess && cudaFree(nullptr) == cudaSuccess;
}

// ---------------------------------------------------------------------------
// Launch wrappers
// ---------------------------------------------------------------------------

void extractSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY)
{
    launchOverImage<extractSubImageCudaKernel>(image16, ucharImage, offsetX, offsetY);
}

void embedSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY, int padding)
{
    launchOverImage<embedSubImageCudaKernel>(image16, ucharImage, offsetX, offsetY, padding);
}

void laplacianBlendCudaGradient(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (pixelwiseInputsMatch(dst, img1, img2)) {
        launchOverImage<laplacianBlendCudaGradientKernel>(dst, img1, img2);
    }
}

void blendByMaskCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask)
{
    if (pixelwiseInputsMatch(dst, img1, img2) && holdsImage(mask) && sameSize(dst, mask)) {
        launchOverImage<blendByMaskCudaKernel>(dst, img1, img2, mask);
    }
}

void fillUncoveredCuda(DeviceImage16 image1, DeviceImage16 image2)
{
    if (holdsImage(image2) && sameSize(image1, image2)) {
        launchOverImage<fillUncoveredCudaKernel>(image1, image2);
    }
}

void transformCuda(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
    if (warpSourceFits(src)) {
        launchOverImage<transformCudaKernel>(dst, src, inversedMatrix, left, top);
    }
}

// The tables must hold two values per column and per row of dst, and the
// source the pixels that the sampling addresses.
void projectCuda(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows, CudaCamera camera)
{
    if (warpSourceFits(src) && columns.data && rows.data && columns.count == 2LL * dst.width
        && rows.count == 2LL * dst.height) {
        launchOverImage<projectCudaKernel>(dst, src, columns, rows, camera);
    }
}

void gaussianAndReduceCuda(DeviceImage16 dst, DeviceImage16 src)
{
    if (filterInputsHold(dst, src)) {
        launchOverImage<gaussianAndReduceCudaKernel>(dst, src);
    }
}

void expandCuda(DeviceImage16 dst, DeviceImage16 src)
{
    if (filterInputsHold(dst, src)) {
        launchOverImage<expandCudaKernel>(dst, src);
    }
}

// The fine image (or level) is read at every destination pixel, so it must
// have dst's size; coarse is read clamped, as expandCuda reads its source.
void subtractExpandedCuda(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse)
{
    if (filterInputsHold(dst, coarse) && holdsImage(fine) && sameSize(dst, fine)) {
        launchOverImage<subtractExpandedCudaKernel>(dst, fine, coarse);
    }
}

void addExpandedCuda(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse)
{
    if (filterInputsHold(dst, coarse) && holdsImage(level) && sameSize(dst, level)) {
        launchOverImage<addExpandedCudaKernel>(dst, level, coarse);
    }
}

void substractCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (pixelwiseInputsMatch(dst, img1, img2)) {
        launchOverImage<substractCudaKernel>(dst, img1, img2);
    }
}

void addCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (pixelwiseInputsMatch(dst, img1, img2)) {
        launchOverImage<addCudaKernel>(dst, img1, img2);
    }
}

constexpr DeviceBackend thisBackend = {
    backendName,
    {driverPresent, deviceCount, deviceDescription},
    useDevice,
    memoryInfo,
    allocDeviceImage,
    allocDeviceImage16,
    freeDeviceImage,
    freeDeviceImage16,
    copyToDevice,
    copyToDevice16,
    copyFromDevice,
    copyFromDevice16,
    fillDeviceImage,
    allocDeviceTable,
    freeDeviceTable,
    copyTableToDevice,
    waitForDevice,
    transformCuda,
    projectCuda,
    extractSubImageCuda,
    embedSubImageCuda,
    gaussianAndReduceCuda,
    expandCuda,
    subtractExpandedCuda,
    addExpandedCuda,
    substractCuda,
    addCuda,
    laplacianBlendCudaGradient,
    fillUncoveredCuda,
    blendByMaskCuda,
};

} // namespace

// The dispatch reaches this compilation through its table alone.
#ifdef __CUDACC__
extern const DeviceBackend cudaDeviceBackend = thisBackend;
#else
extern const DeviceBackend hostDeviceBackend = thisBackend;
#endif
