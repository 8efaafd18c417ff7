/*
 * Declares the zlib decompressor, whose type 1 is what callers test through IsType.
 */
#pragma once
// zlib decompression of blocks (type 1).
#include "ftc/FTCDataUnCompressBase.h"

class FTCDataUnCompressZlib : public FTCDataUnCompressBase {
public:
    FTCDataUnCompressZlib() { m_nType = 1; }
    bool UnCompressData(int inLen, const char* in, int outCap, char* out, int* outLen) override;
};
