// Device records for the host stand-in's detection table.
#ifndef FAKEDEVICE_H
#define FAKEDEVICE_H

#include <testcontrols.h>

#include <QMetaType>
#include <QtGlobal>

#include <cstring>
#include <vector>

using Devices = std::vector<cudaDeviceProp>;
Q_DECLARE_METATYPE(Devices)

namespace TavoTest {

// A device named "test device" of this compute capability and memory.
inline cudaDeviceProp fakeDevice(int major, int minor, quint64 bytes)
{
    cudaDeviceProp properties{};
    std::strncpy(properties.name, "test device", sizeof properties.name - 1);
    properties.major = major;
    properties.minor = minor;
    properties.totalGlobalMem = bytes;
    properties.multiProcessorCount = 1;
    return properties;
}

} // namespace TavoTest

#endif
