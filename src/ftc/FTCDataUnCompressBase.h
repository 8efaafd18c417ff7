#pragma once
// A block decompressor.
#include <cstdint>

class FTCDataUnCompressBase {
public:
    virtual ~FTCDataUnCompressBase() = default;
    // Decompresses inLen bytes into out (outCap bytes). True with *outLen
    // set; false leaves *outLen untouched (out may hold partial output).
    virtual bool UnCompressData(int inLen, const char* in, int outCap, char* out, int* outLen) = 0;
    bool IsType(int type) const { return m_nType == type; }

protected:
    int32_t m_nType = 0;
};
