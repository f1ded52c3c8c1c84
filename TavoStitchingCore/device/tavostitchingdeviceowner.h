// The library's own hold on a device image or table: the buffer is released when its
// owner goes out of scope, so that no return path inside the library can leak
// one. Internal, not installed; callers get the plain records of
// tavostitchingblend.h and release them with freeDeviceImage.
#ifndef TAVOSTITCHINGDEVICEOWNER_H
#define TAVOSTITCHINGDEVICEOWNER_H

#include "tavostitchingblend.h"

#include <type_traits>
#include <utility>

template <typename Record>
bool holdsImage(const Record &record)
{
    return record.width > 0 && record.height > 0 && record.data != nullptr;
}

// Move-only owner of one DeviceImage or DeviceImage16.
template <typename Record>
class OwnedDeviceImage
{
    static_assert(std::is_same_v<Record, DeviceImage> || std::is_same_v<Record, DeviceImage16>);

public:
    OwnedDeviceImage() = default;
    // Allocates width x height; holds no image when that fails.
    OwnedDeviceImage(int width, int height)
    {
        if constexpr (std::is_same_v<Record, DeviceImage>) {
            m_image = allocDeviceImage(width, height);
        } else {
            m_image = allocDeviceImage16(width, height);
        }
    }
    // Takes over a buffer allocated elsewhere, such as a warp's output.
    explicit OwnedDeviceImage(Record adopted)
        : m_image(adopted)
    {
    }
    ~OwnedDeviceImage() { freeDeviceImage(m_image); }

    OwnedDeviceImage(const OwnedDeviceImage &) = delete;
    OwnedDeviceImage &operator=(const OwnedDeviceImage &) = delete;
    OwnedDeviceImage(OwnedDeviceImage &&other) noexcept
        : m_image(other.m_image)
    {
        other.m_image = Record{0, 0, nullptr};
    }
    OwnedDeviceImage &operator=(OwnedDeviceImage &&other) noexcept
    {
        // The image held so far leaves with taken, at once, through the one
        // release in the destructor.
        OwnedDeviceImage taken(std::move(other));
        std::swap(m_image, taken.m_image);
        return *this;
    }

    // The record, still owned here: for kernel launches and copies.
    const Record &get() const { return m_image; }
    int width() const { return m_image.width; }
    int height() const { return m_image.height; }
    explicit operator bool() const { return holdsImage(m_image); }

    // Hands the buffer to the caller, who releases it with freeDeviceImage.
    Record release()
    {
        const Record image = m_image;
        m_image = Record{0, 0, nullptr};
        return image;
    }

private:
    Record m_image{0, 0, nullptr};
};

using OwnedImage = OwnedDeviceImage<DeviceImage>;
using OwnedImage16 = OwnedDeviceImage<DeviceImage16>;

// The owner of one DeviceTable, filled from the host when made.
class OwnedTable
{
public:
    // Allocates count doubles and copies values into them; holds no table
    // when either fails.
    OwnedTable(const double *values, int count)
        : m_table(allocDeviceTable(count))
    {
        if (m_table.data && !copyToDevice(m_table, values)) {
            freeDeviceTable(m_table);
            m_table = DeviceTable{0, nullptr};
        }
    }
    ~OwnedTable() { freeDeviceTable(m_table); }

    OwnedTable(const OwnedTable &) = delete;
    OwnedTable &operator=(const OwnedTable &) = delete;

    const DeviceTable &get() const { return m_table; }
    explicit operator bool() const { return m_table.count > 0 && m_table.data != nullptr; }

private:
    DeviceTable m_table{0, nullptr};
};

#endif
