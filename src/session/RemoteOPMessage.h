#pragma once
// Reading one RemoteOP message from the remote computer: its JSON part
// ("request", "hardwareID", "errorCode") and where its data part lies. No
// I/O; every length is checked against the bytes actually present.
#include <cstddef>
#include <cstdint>
#include <string>

namespace remoteopmsg {

struct Message {
    bool validJson = false;   // an object parsed from the JSON part
    std::string parseError;   // the parser's text when not valid
    bool hasRequest = false;
    std::string request;
    std::string hardwareId;
    int errorCode = 0;        // 0 when absent
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;  // 0 when the record holds fewer bytes than announced
};

// jsonLength and dataLength are the record's announced lengths; jsonAvail
// and dataAvail the bytes that follow json and data. A part announcing more
// than is present reads as empty (and an oversize JSON part as invalid).
Message Read(const uint8_t* json, uint32_t jsonLength, size_t jsonAvail, const uint8_t* data,
             uint32_t dataLength, size_t dataAvail);

}  // namespace remoteopmsg
