#pragma once
// Scenario files of the simulated-bus library: which devices the simulated
// bus holds and how their endpoints answer. Parsing is pure (no I/O) so
// that a broken file is reported with its line number.
//
//   # comment
//   device 1-1                 starts a device (its sysfs name)
//   parent usb1                parent hub ("usb<n>" for a root port)
//   devnum 2
//   speed 480
//   manufacturer Sim Maker     texts run to the end of the line
//   product Sim Composite
//   serial SIM0001
//   drivers usbhid sim-vendor  kernel driver per interface of configuration 1
//   descriptors 12 01 00 02 …  hexadecimal bytes; lines add up
//   endpoint 82 loopback       kinds: default loopback stall never; "delay <ms>"
//   endpoint 81 default delay 2
//   present no                 not on the bus at start ("plug" adds it)
#include <map>
#include <string>
#include <vector>

#include "UsbSim.h"

namespace usbsimlib {

struct ScenarioDevice {
    usbsim::DevicePlan plan;
    std::map<unsigned, usbsim::EndpointScript> endpoints;
    bool present = true;
};

struct Scenario {
    std::vector<ScenarioDevice> devices;
};

// Fills `out`; false with `error` naming the line on a malformed file.
bool ParseScenario(const std::string& text, Scenario* out, std::string* error);

// What a GET_DESCRIPTOR for configuration or string descriptors returns for
// this device: the first configuration (everything behind the device
// descriptor), language 0x0409 for string 0, and the manufacturer, product
// and serial texts (as UTF-16LE) at the indexes the device descriptor names.
// Empty when the device has no such descriptor.
std::vector<uint8_t> DescriptorFor(const usbsim::DevicePlan& plan, uint8_t type, uint8_t index);

}  // namespace usbsimlib
