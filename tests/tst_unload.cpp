// The shipped library loaded at run time, used and unloaded at once, as an
// editor may treat a plugin: the threads of its work team, still spinning
// after the call, must not be left running code that is no longer mapped.
// This test links no library of the project; it takes the records from the
// header and the calls by their symbols.
#include <tavostitchingblend.h>

#include <QtTest>

#include <dlfcn.h>

#include <chrono>
#include <thread>
#include <vector>

class tst_Unload : public QObject
{
    Q_OBJECT

private slots:
    void unload_rightAfterParallelWork();
};

void tst_Unload::unload_rightAfterParallelWork()
{
    // Several rounds, each unloading within the workers' spin after a call.
    for (int round = 0; round < 10; ++round) {
        void *library = dlopen(TAVO_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(library, dlerror());
        const auto allocate = reinterpret_cast<DeviceImage (*)(int, int)>(dlsym(library, "_Z16allocDeviceImageii"));
        const auto upload =
            reinterpret_cast<bool (*)(DeviceImage, const void *)>(dlsym(library, "_Z12copyToDevice11DeviceImagePKv"));
        const auto release = reinterpret_cast<void (*)(DeviceImage)>(dlsym(library, "_Z15freeDeviceImage11DeviceImage"));
        QVERIFY(allocate && upload && release);
        // 8 MiB: a copy that the whole team shares.
        constexpr int width = 2048;
        constexpr int height = 1024;
        const std::vector<unsigned char> pixels(std::size_t(width) * height * 4, 7);
        const DeviceImage image = allocate(width, height);
        if (!image.data) {
            dlclose(library);
            QSKIP("the library has no device to copy to here");
        }
        QVERIFY(upload(image, pixels.data()));
        release(image);
        QCOMPARE(dlclose(library), 0);
    }
    // Longer than the workers spin: one that ran unmapped code would have
    // brought the process down by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

QTEST_APPLESS_MAIN(tst_Unload)
#include "tst_unload.moc"
