/*
 * Declares the calls through which the rest of the program starts the backend, adds and removes
 * devices, moves data and operates hubs. Nearly all of them name a device by its 32-bit address;
 * deviceAddImpl takes the DEVICE itself, and the hub descriptor readers work on open descriptors.
 * Transfer calls return nothing and take a completion with a context pointer, while the device
 * control calls mostly return an int.
 */
#pragma once
// The usbfs backend of the device manager: device control and the transfer
// engine. Device operations run on the device's operation worker.
#include <cstdint>

#include "devicemanager.h"

// Transfers and the backend's shared threads.
char deviceManagerStartImpl();
void deviceManagerStopImpl();
void deviceAddImpl(DEVICE* device);
void deviceRemoveImpl(uint32_t deviceAddress);
// The five values from bmRequestType to wLength are the fields of a USB setup packet.
void ctrlTransferImpl(uint32_t deviceAddress, uint8_t ep, uint32_t flags, uint8_t bmRequestType,
                      uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                      void* txBuffer, void* rxBuffer, void* context, uint16_t connectionId,
                      TRANSFER_COMPLETION completion);
void bulkInterruptTransferImpl(uint32_t deviceAddress, uint8_t ep, uint32_t flags, uint8_t type,
                               int32_t length, void* txBuffer, void* rxBuffer, uint32_t streamId,
                               void* context, uint16_t connectionId,
                               TRANSFER_COMPLETION completion);
// Packet descriptors are passed apart from the data, with one array for each direction.
void isoTransferImpl(uint32_t deviceAddress, uint8_t ep, uint16_t numberOfPackets,
                     int32_t transferBufferLength, void* txBuffer, void* rxBuffer,
                     ISO_PACKET_DESCRIPTOR* rxIsoFrames, ISO_PACKET_DESCRIPTOR* txIsoFrames,
                     void* context, uint16_t connectionId, TRANSFER_COMPLETION completion);
int abortEndpointImpl(uint32_t deviceAddress, int ep);
void discardURB(uint32_t deviceAddress, void* urb, const char* reason);

// Device control.
int captureDeviceImpl(uint32_t deviceAddress, uint16_t connectionId);
void uncaptureDeviceImpl(uint32_t deviceAddress);
// The event manager calls this for hubs and ignored devices on an add event when
// AutoAttachToKernel is off. An ignored device never becomes a DEVICE, so the ids and the sysfs
// path come along with the address.
void Devicemanager_passDeviceToKernel(uint32_t address, uint16_t idVendor, uint16_t idProduct,
                                      const char* devPath);
int resetPortImpl(uint32_t deviceAddress);
int setConfigurationImpl(uint32_t deviceAddress, int config);
int Devicemanager_syncSetConfig(uint32_t deviceAddress, int config);
int setInterfaceImpl(uint32_t deviceAddress, int interface, int altSetting);
int clearHaltImpl(uint32_t deviceAddress, int ep);
int resetEpImpl(uint32_t deviceAddress, int ep);
int allocateStreamsImpl(uint32_t deviceAddress, int num_streams, int num_eps, uint8_t* eps);
int freeStreamsImpl(uint32_t deviceAddress, int num_eps, uint8_t* eps);

// Hub and port operations; the first three run on workers of their own.
void Devicemanager_powerPort(uint32_t deviceAddress, char power, OP_COMPLETION completion,
                             void* context);
void Devicemanager_hubRequest(uint32_t deviceAddress, uint8_t bRequestType, uint8_t bRequest,
                              uint16_t wValue, uint16_t wIndex, uint16_t wLength, char* dataToSend,
                              char* rxBuffer, OP_COMPLETION completion, void* context);
void Devicemanager_getPortStatus(uint32_t deviceAddress, uint16_t* status, OP_COMPLETION completion,
                                 void* context);
int Devicemanager_claimPort(uint32_t deviceAddress);
int Devicemanager_releasePort(uint32_t deviceAddress);

// Hub descriptors.
bool getNumPortsPPPS(int fd, uint8_t* numPorts, char* ppps);
// The event manager passes an open hub node and a 16-byte buffer.
bool getHubContainerId(int hubFd, uint8_t* containerId);
bool findCompanionHub(int thisHubFd, uint8_t* thisContainerId, int* companionHubFd);
// The event manager takes null as a missing key and releases any other result with std::free.
char* getUeventValue(const char* uevent, const char* key);
