#pragma once
// A block compressor. The work buffer is kept between blocks (it only
// grows), so a transfer allocates it once per block size.
#include <cstdint>

class FTCDataCompressBase {
public:
    FTCDataCompressBase() = default;
    virtual ~FTCDataCompressBase();
    FTCDataCompressBase(const FTCDataCompressBase&) = delete;
    FTCDataCompressBase& operator=(const FTCDataCompressBase&) = delete;

    // Compresses inLen bytes into out (outCap bytes). True with *outLen set
    // when the compressed form fits and is no longer than the input; false
    // leaves out and *outLen untouched.
    virtual bool CompressData(int inLen, const char* in, int outCap, char* out, int* outLen) = 0;
    // Makes the work buffer hold at least size zeroed bytes; always true.
    bool PrepareBuffer(int size);
    int Type() const { return m_nType; }

protected:
    char* m_pBuffer = nullptr;
    uint32_t m_nBufferSize = 0;
    int32_t m_nType = 0;
};
