#pragma once
// The device id this client is known by, the computer's hardware address,
// its local IPv4 addresses, random identifiers and SHA-1.
#include <cstdint>
#include <string>
#include <vector>

inline const char kDefaultMachineIdPath[] = "/etc/machine-id";

// One network interface as the system lists it.
struct NetInterface {
    std::string name;
    bool loopback = false;
    bool up = false;
    // Colon-separated hex pairs; empty when the interface has none.
    std::string hardwareAddress;
};

// The interfaces in the system's order, with their hardware addresses.
std::vector<NetInterface> ListNetInterfaces();

// The first up, non-loopback interface with a non-empty hardware address,
// colons removed; "FFFFFFFFFFFF" when there is none.
std::string ChooseMacAddress(const std::vector<NetInterface>& interfaces);

std::string GetMacAddress();

// "MachineId" from the settings, else the first word of the machine-id file,
// else 32 random hex digits; stored under "MachineId" when it was absent.
std::string GetMachineId(const std::string& machineIdPath = kDefaultMachineIdPath);

// Lower-case hex SHA-1 of "ZNB" + machine id + hardware address.
std::string DeriveDeviceUuid(const std::string& machineId, const std::string& macAddress);

// The stored "Uuid" unchanged, or a derived one that is stored on the way.
std::string GetDeviceUuid(const std::string& machineIdPath = kDefaultMachineIdPath);

// 32 lower-case hex digits from a random UUID.
std::string GenerateUuidString();

// Appends the IPv4 address of every up interface entry; always true.
bool ListLocalInterfaces(std::vector<std::string>& addresses);

struct Sha1Context {
    uint64_t bitCount = 0;
    uint32_t state[5] = {};
    uint8_t buffer[64] = {};
};

class Sha1 {
public:
    static void Init(Sha1Context& context);
    static void Update(Sha1Context& context, const char* data, unsigned length);
    // Pads, writes the 20-byte digest and clears the context.
    static void Finish(Sha1Context& context, uint8_t digest[20]);
    // The digest of a whole buffer in one call; a negative length counts as 0.
    static void Final(const char* data, int length, uint8_t digest[20]);

private:
    static void Transform(uint32_t state[5], const uint8_t block[64]);
};
