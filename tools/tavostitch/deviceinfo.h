// --gpu-info: what the library's device detection finds.
#ifndef DEVICEINFO_H
#define DEVICEINFO_H

// Prints the backend and the device the library would use; returns the
// exit status.
int reportDeviceInfo();

#endif
